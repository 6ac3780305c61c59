// Test support: a private sound server for one test, recording clients on
// it, and MicClient loaded as the engine loads it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "IoControls.h"
#include "ProcessHelpers.h"
#include "interfaces/AudioDrive.h"
#include "platform/DynamicLibrary.h"
#include "port/DeviceInterface.h"

#ifndef QM_TEST_SOUND_SERVER_SCRIPT
#error QM_TEST_SOUND_SERVER_SCRIPT must name the test sound-server script
#endif
#ifndef QM_MICCLIENT_LIBRARY
#error QM_MICCLIENT_LIBRARY must name libMicClient.so
#endif

namespace qm::vmic::test {

using namespace qm::vmic::port;

// Gives a test its own PulseAudio server, clients that record from it or query it, and the
// MicClient library loaded into the test process. A test builds a SoundServer first and checks
// ok(); Recorder and the lookup helpers then send their commands through Client(), which directs
// them to that server. Each lookup reads pactl's text afresh, so a state that takes time to arrive
// is awaited by wrapping the lookup in Eventually().
inline constexpr const char* kSource = kSourceName;

// A private PulseAudio for the duration of one test.
class SoundServer {
 public:
  SoundServer() {
    // Starting from 1 keeps ok_ false unless a zero exit code is reported.
    int code = 1;
    RunCapture({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "start", Dir()}, &code);
    ok_ = code == 0;
    env_ = {{"PULSE_SERVER", "unix:" + Dir() + "/native"}, {"HOME", Dir() + "/home"}};
  }
  // The destructor's body runs before dir_ is destroyed, so the script still finds its folder when
  // it stops the server.
  ~SoundServer() { RunCapture({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "stop", Dir()}); }
  bool ok() const { return ok_; }
  std::string Dir() const { return dir_.path() + "/pa"; }
  std::string Log() const { return RunCapture({"cat", Dir() + "/pulse.log", Dir() + "/pulse.out"}); }
  // What the host needs to reach the server.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  // A client command run against the server.
  std::vector<std::string> Client(std::vector<std::string> args) const {
    args.insert(args.begin(), {"bash", QM_TEST_SOUND_SERVER_SCRIPT, "run", Dir()});
    return args;
  }
  std::string Pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return RunCapture(Client(args));
  }

 private:
  ScratchDir dir_;
  bool ok_ = false;
  std::vector<std::pair<std::string, std::string>> env_;
};

// A recording client: parec writing raw 48 kHz stereo 16-bit to a pipe.
class Recorder {
 public:
  Recorder(const SoundServer& server, const std::string& source) {
    int out[2];
    // On failure pid_ and fd_ stay -1: End() then does nothing, and Read() times out with no
    // samples because poll ignores a negative descriptor.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const auto argv = server.Client({"parec", "-d", source, "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=2", "--latency-msec=20"});
    pid_ = fork();
    if (pid_ == 0) {
      // The copy made by dup2 lacks the close-on-exec flag, so standard output survives execvp
      // while both original pipe ends close.
      dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // _exit keeps the forked child from running the test process's exit handlers or flushing its
      // buffers.
      _exit(127);
    }
    // With the parent's write end left open, read would never report end of file after the client
    // ends.
    close(out[1]);
    fd_ = out[0];
  }
  ~Recorder() { End(); }
  pid_t Pid() const { return pid_; }
  // May be called early and again by the destructor, since both members return to -1; waitpid
  // leaves no zombie behind.
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Left channel samples recorded during the next `ms` milliseconds.
  std::vector<std::int16_t> Read(int ms) {
    std::vector<std::uint8_t> bytes;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t buf[8192];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    // A frame is 4 bytes, left sample first: 10 bytes give 2 samples, and the incomplete frame is
    // dropped.
    std::vector<std::int16_t> left(bytes.size() / 4);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], &bytes[i * 4], 2);
    return left;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

inline std::uint32_t Occupy(InterfaceClient& c) {
  InterfaceClient::Answer a;
  // 0xFFFFFFFF marks a failed request or an answer of the wrong size, which keeps it apart from a
  // count of 0.
  if (!c.Control(IOCTL_GET_OCCUPY, nullptr, 0, 4, &a) || a.output.size() != 4) return 0xFFFFFFFF;
  std::uint32_t n;
  std::memcpy(&n, a.output.data(), 4);
  return n;
}

inline bool Eventually(const std::function<bool()>& check, int timeoutMs = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The source's block in `pactl list sources`, or empty.
inline std::string SourceBlock(const SoundServer& server, const std::string& name) {
  const std::string all = server.Pactl({"list", "sources"});
  // The newline makes the name match whole, so a longer name with the same beginning is passed
  // over.
  const auto at = all.find("Name: " + name + "\n");
  if (at == std::string::npos) return std::string();
  const auto next = all.find("\nSource #", at);
  return all.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

inline int LinesWith(const std::string& text, const std::string& fragment) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos;
  return n;
}

inline int ModulesNamed(const SoundServer& server, const std::string& fragment) {
  return LinesWith(server.Pactl({"list", "modules", "short"}), fragment);
}

inline bool Published(const SoundServer& server) {
  return SourceBlock(server, kSource).find("Description: Microphone (Quillmere Virtual Device)") != std::string::npos;
}

// MicClient of this process, opening the driver host of `runtimeDir`.
class MicClient {
 public:
  explicit MicClient(const std::string& runtimeDir, const std::string& scratch) {
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    for (const char* v : {"XDG_STATE_HOME", "TMPDIR"}) setenv(v, scratch.c_str(), 1);
    if (!library_.Load(QM_MICCLIENT_LIBRARY)) return;
    if (auto build = library_.Function<BuildImpFunction>(kBuildImpSymbol)) drive_ = build();
  }
  ~MicClient() {
    // Released before library_ is destroyed, because the object's code lives in that library.
    if (drive_) drive_->Release();
  }
  IAudioDrive* operator->() { return drive_; }
  explicit operator bool() const { return drive_ != nullptr; }
  std::string Error() const { return library_.Error(); }

 private:
  qm::platform::DynamicLibrary library_;
  IAudioDrive* drive_ = nullptr;
};

}  // namespace qm::vmic::test
