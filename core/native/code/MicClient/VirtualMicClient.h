// The client object behind IAudioDrive: opens the driver's capture device
// interface (the socket whose name contains "Quillmere_MicWaveCapture" in
// <runtime>/quillmere/devices/), converts the engine's float blocks to 48 kHz
// stereo 16-bit and writes each block with one IOCTL_WRITE_AUDIO request.
//
// Threads (see interfaces/AudioDrive.h): WritePcm is the mixer thread's call.
// It only tries the client lock, so it never waits behind a control call
// holding it; it allocates nothing, logs nothing, and waits for the driver's
// answer at most kWriteTimeout. Everything else is a control call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CEUObject.h"
#include "PcmFormatConvert.h"
#include "interfaces/AudioDrive.h"
#include "port/DeviceInterface.h"

namespace qm::micclient {

class VirtualMic_Client final : public CEUObject<IAudioDrive> {
 public:
  // Longest wait for the driver's answer to one write.
  static constexpr std::chrono::milliseconds kWriteTimeout{10};
  // Longest wait for the answer to a control request (occupancy).
  static constexpr std::chrono::milliseconds kControlTimeout{5000};
  // Longest run of the device console tool.
  static constexpr std::chrono::milliseconds kCmdLimit{60000};
  // Checks of the default capture device after an install, and their spacing.
  static constexpr int kDefaultChecks = 6;
  static constexpr std::chrono::milliseconds kDefaultCheckGap{500};

  // Tries Open(false) once; the object is usable whether or not it opened.
  VirtualMic_Client();
  ~VirtualMic_Client() override;

  std::uint64_t RepairDrive() override;
  std::uint64_t InstallDrive() override;
  std::uint64_t UninstallDrive() override;
  bool IsOpen() override { return open_.load(std::memory_order_acquire); }
  std::uint64_t SetFormat(std::int32_t channels, std::int32_t sampleRate) override;
  std::uint64_t WritePcm(const float* samples, std::int32_t count) override;
  std::uint64_t ResetFormat() override;
  const char* GetCmdOutput() override { return commandOutput_.c_str(); }
  std::int32_t StartWatchOccupy(OccupyCallback callback, std::uint64_t context) override;
  void SetWindowTitleCallback(WindowTitleCallback callback, std::uint64_t context) override;

  // 0 open; -1 the interface folder cannot be listed or holds nothing; -3 no
  // capture interface could be opened. With probeOnly nothing is opened: 0
  // exactly when the device already is open.
  std::int32_t Open(bool probeOnly);
  std::int32_t Close();
  bool FoundDriver() const noexcept { return found_; }

  // The folder holding devconX64 and Driver/X64 (the executable's folder
  // unless set), and the tool's time limit: for tests.
  static std::string ModuleFolder();
  static void SetModuleFolder(std::string folder);
  void SetCmdLimit(std::chrono::milliseconds limit) { cmdLimit_ = limit; }

 private:
  // -1 without a device; 0 the request failed (errno set); 1 answered, with
  // the driver's status in *status. The caller holds the client lock.
  std::int32_t WriteDevice(const void* data, std::int32_t length, std::int32_t* status) noexcept;
  // The driver's count of open capture streams; -1 when it cannot be asked.
  std::int64_t OccupyCount();

  qm::vmic::port::InterfaceClient device_;  // the device handle
  std::atomic<bool> open_{false};
  std::unique_ptr<PcmFormatConvert> converter_;
  std::string commandOutput_;
  bool found_ = false;
  bool listed_ = false;  // the last listing held a capture interface
  std::recursive_mutex mutex_;
  // Serialises install, remove and repair; held while the tool runs, when
  // mutex_ is not (writes go on meanwhile).
  std::recursive_mutex operationMutex_;
  std::chrono::milliseconds cmdLimit_ = kCmdLimit;
  std::uint8_t answer_[32] = {};
};

}  // namespace qm::micclient
