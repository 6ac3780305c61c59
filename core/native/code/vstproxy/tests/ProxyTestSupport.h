// What the proxy's tests share: the test copy of the library beside the test
// binary (with the stub service in x86/), free loopback ports, a working
// folder of the test's own, the stub's log, a scripted service inside the
// test that captures every request's bytes, and the count of zombies.
#pragma once

#include "interfaces/VstProxy.h"
#include "testkit/ScratchDir.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vstproxy_test {

// A new proxy from the library beside the test binary (loaded once).
IVstProxy* NewProxy();
// Children of this process that are zombies.
int OwnZombies();
std::string Hex(const std::vector<std::uint8_t>& bytes);

// The test runs in a scratch folder (the proxy writes vst_boot_para.ini into
// the working folder), with the port variables unset.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  qm::testkit::ScratchDir dir_{"qm-vstproxy"};
  std::string old_;
};

// The stub service's log (QM_STUB_LOG).
class StubLog {
 public:
  explicit StubLog(std::string path) : path_(std::move(path)) {}
  // Pids of the stubs started so far, in order.
  std::vector<pid_t> Starts() const;
  // The control requests of the stub `pid`: "<number> <length> <hex>".
  std::vector<std::string> Commands(pid_t pid) const;
  // The start line of `pid`: "<ctrl> <data>".
  std::string Ports(pid_t pid) const;
  // Waits until `n` stubs have started.
  bool WaitStarts(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the stub `pid` has logged `n` control requests.
  bool WaitCommands(pid_t pid, std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::vector<std::string> Lines() const;
  std::string path_;
};

// A scripted service inside the test: two loopback listeners; every control
// request's bytes (header and payload) are kept and answered from a table
// (0 by default); audio requests are answered with the samples, or not at
// all when muted.
class FakeService {
 public:
  FakeService();
  ~FakeService();
  std::uint16_t CtrlPort() const { return ports_[0]; }
  std::uint16_t DataPort() const { return ports_[1]; }
  void Answer(std::uint32_t command, std::int32_t reply);
  // The next control request is read and its connection closed unanswered.
  void DropControlOnNext();
  // The next audio request is read and its connection closed unanswered.
  void DropAudioOnNext();
  std::vector<std::vector<std::uint8_t>> Requests();
  std::vector<std::string> RequestsHex();
  void ClearRequests();
  // The last audio request's bytes (count and samples); audio requests seen.
  std::vector<std::uint8_t> LastAudio();
  int AudioRequests();

 private:
  void Loop();
  bool ServeControl(int fd);
  bool ServeAudio(int fd);

  int listeners_[2] = {-1, -1};
  std::uint16_t ports_[2] = {0, 0};
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::map<std::uint32_t, std::int32_t> answers_;
  bool drop_next_ = false;
  bool drop_audio_ = false;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::vector<std::uint8_t> last_audio_;
  int audio_requests_ = 0;
  std::thread thread_;
};

}  // namespace vstproxy_test
