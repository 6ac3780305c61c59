// Stands in for the shell in the relaunch test: writes what it was started
// with to $QM_RELAUNCH_REPORT (whole, through a rename) and exits.
//   arg <argument>          one line per argument after argv[0]
//   pid <pid>
//   ppid <parent pid>
//   own-session <0|1>       whether it leads a session of its own
//   death-signal <n>        its parent-death signal (0: none)
//   fd <n>                  one line per open descriptor
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("QM_RELAUNCH_REPORT");
  if (!report) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  text += "pid " + std::to_string(getpid()) + "\n";
  text += "ppid " + std::to_string(getppid()) + "\n";
  text += std::string("own-session ") + (getsid(0) == getpid() ? "1" : "0") + "\n";
  int death_signal = -1;
  prctl(PR_GET_PDEATHSIG, &death_signal);
  text += "death-signal " + std::to_string(death_signal) + "\n";
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
      text += std::string("fd ") + e->d_name + "\n";
    }
    closedir(dir);
  }
  const std::string tmp = std::string(report) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), report) == 0 ? 0 : 4;
}
