// Test support: scratch folders and child processes (the driver host, tools).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/ScratchDir.h"

#ifndef QM_VIRTUALMIC_EXE
#error QM_VIRTUALMIC_EXE must name the driver host
#endif

namespace qm::vmic::test {

using qm::testkit::ScratchDir;

using Clock = std::chrono::steady_clock;


// One driver host with a private runtime folder; `openFiles` above 0 is its
// open-file limit.
class Host {
 public:
  Host(const std::string& runtimeDir, std::vector<std::string> args = {},
       std::vector<std::pair<std::string, std::string>> env = {}, rlim_t openFiles = 0) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the copy that dup2 makes on
    // descriptor 1 does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const rlimit limit{openFiles, openFiles};
      // Exit code 126 marks a failed limit and 127 a failed exec. _exit skips the exit handlers
      // and stream buffers copied from the parent.
      if (openFiles && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string exe = QM_VIRTUALMIC_EXE;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    // The parent must drop its write end, or read would never report end of file after the host
    // exits.
    close(out[1]);
    out_ = out[0];
  }
  ~Host() {
    // A reaped process is left alone because the system may have reused its id.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const noexcept { return pid_; }

  // The socket path from the "ready" line; empty when the host ended first.
  std::string WaitReady(int timeoutMs = 5000) {
    std::string text;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      // Waits in slices of at most 50 ms so that the deadline is checked even when the host prints
      // nothing.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::string();
      text.append(buf, static_cast<std::size_t>(n));
      auto nl = text.find('\n');
      if (nl != std::string::npos) {
        const std::string line = text.substr(0, nl);
        // Only the first line counts: "ready /run/x" gives "/run/x", and any other text gives an
        // empty result at once.
        return line.rfind("ready ", 0) == 0 ? line.substr(6) : std::string();
      }
    }
    return std::string();
  }

  // Exit code after a signal (or after it ended by itself); -1 on timeout.
  int Stop(int sig = SIGTERM, int timeoutMs = 5000) {
    // Signal 0 sends nothing and just waits.
    if (sig) kill(pid_, sig);
    return Wait(timeoutMs);
  }
  int Wait(int timeoutMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (Clock::now() < end) {
      // WNOHANG returns 0 while the host still runs, so the loop can honour the timeout.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        // Death by signal is reported as 128 plus its number, for example 137 for SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};


// Runs argv (no shell) and returns its standard output; *exitCode gets its
// exit code.
inline std::string RunCapture(std::vector<std::string> argv, int* exitCode = nullptr,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::string();
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is captured; standard error stays that of the parent.
    dup2(out[1], 1);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Looks the program up in PATH, so argv must hold at least its name.
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  // Output is read to its end before waitpid; waiting first would deadlock once the child fills
  // the pipe.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Unlike Host::Wait, any death by signal gives a flat 128.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return text;
}

}  // namespace qm::vmic::test
