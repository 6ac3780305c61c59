// Child program of the process tests. Modes:
//   args A B...   prints each argument on a line
//   env NAME      prints the variable's value, or "<unset>"
//   pwd           prints the working folder
//   cat           copies standard input to standard output
//   fds           prints the open descriptors, one a line
//   pgid          prints "<pid> <pgid>"
//   exit N        exits with N
//   stderr TEXT   writes TEXT to standard error
//   sleep         sleeps until killed
//   spawn         starts "sleep" through the platform layer, prints its pid, sleeps
//   tree          forks a sleeper in its group and one in a new session with a
//                 child of its own; prints the three pids, sleeps
#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (mode == "env" && argc > 2) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s\n", v ? v : "<unset>");
  } else if (mode == "pwd") {
    char buf[4096];
    std::printf("%s\n", getcwd(buf, sizeof buf) ? buf : "?");
  } else if (mode == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) (void)!write(1, buf, static_cast<size_t>(n));
  } else if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 3;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      std::printf("%s\n", e->d_name);
    }
    closedir(dir);
  } else if (mode == "pgid") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgid(0)));
  } else if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (mode == "stderr" && argc > 2) {
    std::fprintf(stderr, "%s", argv[2]);
  } else if (mode == "sleep") {
    SleepForever();
  } else if (mode == "spawn") {
    qm::platform::Process child;
    qm::platform::SpawnOptions o;
    o.argv = {argv[0], "sleep"};
    if (!child.Start(o)) return 4;
    std::printf("%d\n", static_cast<int>(child.Pid()));
    std::fflush(stdout);
    SleepForever();
  } else if (mode == "tree") {
    const pid_t a = fork();
    if (a == 0) SleepForever();
    int fds[2];
    if (pipe(fds) != 0) return 5;
    const pid_t b = fork();
    if (b == 0) {
      setsid();
      const pid_t c = fork();
      if (c == 0) SleepForever();
      (void)!write(fds[1], &c, sizeof c);
      SleepForever();
    }
    pid_t c = -1;
    if (read(fds[0], &c, sizeof c) != sizeof c) return 6;
    std::printf("%d %d %d\n", static_cast<int>(a), static_cast<int>(b), static_cast<int>(c));
    std::fflush(stdout);
    SleepForever();
  } else {
    return 2;
  }
  return 0;
}
