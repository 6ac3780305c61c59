// Test support: a private runtime folder with a stand-in for the driver's
// capture interface, recording every request and answering with the status
// the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "IoControls.h"
#include "port/DeviceInterface.h"

namespace qm::micclient::test {

using namespace qm::vmic::port;

// Points the runtime, log and temporary folders into a scratch folder.
class PrivateFolders {
 public:
  // Must be constructed before a FakeDevice, whose constructor asks for the default interface
  // folder; otherwise the socket could land outside the scratch folder.
  PrivateFolders() {
    for (const char* v : {"XDG_RUNTIME_DIR", "HOME", "XDG_STATE_HOME", "TMPDIR"}) setenv(v, dir_.path().c_str(), 1);
    unsetenv("LOCALAPPDATA");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  qm::test::ScratchDir dir_;
};

inline constexpr char kCaptureSocket[] = "QuillmereVirtualMic-0000-Quillmere_MicWaveCapture";

class FakeDevice {
 public:
  struct Request {
    std::uint32_t code;
    std::vector<std::uint8_t> input;
  };

  FakeDevice() : server_(DefaultInterfaceDir()) { Publish(); }

  // Kept apart from the constructor because ASSERT_TRUE needs a void function. It can be called
  // again after Unpublish() to bring the host back; the recorded requests and set statuses carry
  // over.
  void Publish() {
    ASSERT_TRUE(server_.Publish(kCaptureSocket, [this](std::uint32_t code, const std::uint8_t* in, std::uint32_t inLen,
                                                       std::uint8_t* out, std::uint32_t outLen, std::uint64_t* info) {
      // Raised before the delay, so a test can wait on InHandler() and then act while the
      // occupancy query is still pending.
      busy_ = true;
      // Only the occupancy query is delayed; a write sleeps 0 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(code == qm::vmic::IOCTL_GET_OCCUPY ? occupyDelayMs.load() : 0));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Records the input before a status is chosen, so a write answered with a failure still
        // shows up in Requests() and Written().
        requests_.push_back({code, std::vector<std::uint8_t>(in, in + inLen)});
      }
      busy_ = false;
      if (code == qm::vmic::IOCTL_GET_OCCUPY && outLen == 4) {
        const std::uint32_t n = occupy.load();
        std::memcpy(out, &n, 4);
        *info = 4;
        return STATUS_SUCCESS;
      }
      // Answers everything else, including an occupancy query whose output buffer is not 4 bytes.
      return writeStatus.load();
    }));
  }
  void Unpublish() { server_.Unpublish(kCaptureSocket); }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::uint8_t> Written() {
    std::vector<std::uint8_t> all;
    for (const auto& r : Requests()) {
      if (r.code == qm::vmic::IOCTL_WRITE_AUDIO) all.insert(all.end(), r.input.begin(), r.input.end());
    }
    return all;
  }
  bool InHandler() const { return busy_.load(); }

  std::atomic<NTSTATUS> writeStatus{STATUS_SUCCESS};
  std::atomic<std::uint32_t> occupy{0};
  std::atomic<int> occupyDelayMs{0};

 private:
  InterfaceServer server_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::atomic<bool> busy_{false};
};

// Left and right 16-bit samples of interleaved stereo bytes.
inline std::vector<std::int16_t> Channel(const std::vector<std::uint8_t>& bytes, int channel) {
  // Four bytes make one stereo frame, and an incomplete last frame is dropped. The right sample of
  // frame 3 is at byte 3 * 4 + 2 = 14.
  std::vector<std::int16_t> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], &bytes[i * 4 + 2 * channel], 2);
  return out;
}

}  // namespace qm::micclient::test
