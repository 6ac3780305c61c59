// A private sound server (tools/test-sound-server.sh) for one test binary,
// with pactl against it; the process's sound-server clients are pointed at
// it while it lives.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/testing/Env.h"
#include "testkit/ScratchDir.h"

#ifndef QM_TEST_SOUND_SERVER_SCRIPT
#error QM_TEST_SOUND_SERVER_SCRIPT must name the test sound-server script
#endif

extern char** environ;

namespace qm::shell::devices::test {

// Runs `argv` (no shell) and returns its standard output; `code` gets the
// exit status.
inline std::string RunCapture(const std::vector<std::string>& argv, int* code = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  close(out[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  if (code) *code = spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return text;
}

class SoundServer {
 public:
  SoundServer() {
    env_.Set("PULSE_SERVER", "unix:" + Dir() + "/native");
    env_.Set("PULSE_RUNTIME_PATH", Dir() + "/runtime");
    Start();
  }
  ~SoundServer() { Stop(); }
  // Starts the daemon again after Stop, with the same socket.
  bool Start() {
    int code = 1;
    RunCapture({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "start", Dir()}, &code);
    return ok_ = code == 0;
  }
  void Stop() { RunCapture({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "stop", Dir()}); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ok() const { return ok_; }
  std::string Dir() const { return dir_.path() + "/pa"; }
  std::string Pactl(std::vector<std::string> args, int* code = nullptr) const {
    args.insert(args.begin(), {"bash", QM_TEST_SOUND_SERVER_SCRIPT, "run", Dir(), "pactl"});
    return RunCapture(args, code);
  }

 private:
  qm::testkit::ScratchDir dir_{"qm-shell-devices"};
  qm::shell::testing::EnvGuard env_;
  bool ok_ = false;
};

}  // namespace qm::shell::devices::test
