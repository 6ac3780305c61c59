#include "VirtualMicClient.h"

#include <cerrno>
#include <thread>
#include <vector>

#include "ClientLog.h"
#include "ExecCmd.h"
#include "PulseSession.h"
#include "WatchOccupy.h"
#include "common/EngineResult.h"
#include "IoControls.h"
#include "platform/Error.h"
#include "platform/Paths.h"

namespace qm::micclient {
namespace {

using qm::vmic::port::NTSTATUS;

EngineResultCode Failure(EngineResultKind kind, std::uint32_t line) noexcept {
  return MakeEngineResult(kind, line, qm::platform::LastError());
}

// The system error a refused write leaves, as the driver's status maps to it.
int ErrnoOfStatus(NTSTATUS status) noexcept {
  if (status == qm::vmic::port::STATUS_BUFFER_OVERFLOW) return ENOBUFS;  // only a part fitted
  if (status == qm::vmic::port::STATUS_DEVICE_NOT_READY) return EAGAIN;  // no recorder sized the ring yet
  return EIO;
}

bool ConnectionLost(int err) noexcept { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

}  // namespace

VirtualMic_Client::VirtualMic_Client() { Open(false); }

VirtualMic_Client::~VirtualMic_Client() { Close(); }

std::int32_t VirtualMic_Client::Open(bool probeOnly) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string dir = qm::vmic::port::DefaultInterfaceDir();
  std::vector<std::string> names;
  listed_ = false;
  if (!dir.empty()) names = qm::vmic::port::FindInterfaces(dir, std::string());
  const unsigned cr = dir.empty() ? static_cast<unsigned>(qm::platform::LastError()) : 0u;
  ClientLog(u"%S:%d cr:%x\n", "VirtualMic_Client::Open", __LINE__, cr);
  if (names.empty()) return -1;

  int reason = 0;
  for (const std::string& name : names) {
    if (name.find(qm::vmic::kCaptureInterfaceFragment) == std::string::npos) continue;
    found_ = true;
    listed_ = true;
    if (!probeOnly && !open_.load()) {
      if (device_.Connect(qm::platform::JoinPath(dir, name))) {
        device_.SetTimeout(kWriteTimeout);
        open_.store(true, std::memory_order_release);
      }
      reason = errno;
    }
    if (open_.load()) break;
  }
  ClientLog(u"%S:%d foundDriver:%d vmHandle:%x reason:%d\n", "VirtualMic_Client::Open", __LINE__,
            found_ ? 1 : 0, open_.load() ? 1u : 0xFFFFFFFFu, reason);
  return open_.load() ? 0 : -3;
}

std::int32_t VirtualMic_Client::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  converter_.reset();
  open_.store(false, std::memory_order_release);
  device_.Close();
  ClientLog(u"%S:%d\n", "VirtualMic_Client::Close", __LINE__);
  return 0;
}

std::uint64_t VirtualMic_Client::SetFormat(std::int32_t channels, std::int32_t sampleRate) {
  if (channels < 1 || sampleRate <= 0) {
    ClientLog(u"%S:%d refused channels:%d sampleRate:%d\n", "VirtualMic_Client::SetFormat", __LINE__, channels,
              sampleRate);
    qm::platform::SetLastError(EINVAL);
    return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  }
  if (!IsOpen()) return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  converter_.reset();
  auto converter = std::make_unique<PcmFormatConvert>();
  const std::uint16_t count = channels > 0xFFFF ? 0 : static_cast<std::uint16_t>(channels);
  const WAVEFORMATEX input{qm::vmic::port::WAVE_FORMAT_IEEE_FLOAT, count, static_cast<std::uint32_t>(sampleRate),
                           0, 0, 0, 0};
  // A context that cannot be built shows as blocks without output.
  converter->SetWaveFmt(&input);
  converter_ = std::move(converter);
  return 0;
}

std::uint64_t VirtualMic_Client::WritePcm(const float* samples, std::int32_t count) {
  if (!IsOpen()) return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  // A control call (format change, install) holds the client: this block is
  // dropped rather than waited for.
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  PcmFormatConvert* converter = converter_.get();
  if (!converter) return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  if (!samples || count < 1) return Failure(EngineResultKind::VMIC_NO_OUTPUT, __LINE__);
  const std::int32_t channels = converter->InputChannels();
  if (converter->HasContext() && count / channels > converter->MaxInputFrames()) {
    // Larger than the driver takes in one write (or than the converter was
    // sized for): not converted, not written.
    qm::platform::SetLastError(E2BIG);
    return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  }
  converter->Convert(samples, static_cast<std::size_t>(count) * sizeof(float));
  const std::uint8_t* output = nullptr;
  std::int32_t length = 0;
  converter->GetOutput(&output, &length);
  if (!output || length <= 0) return Failure(EngineResultKind::VMIC_NO_OUTPUT, __LINE__);

  std::int32_t status = 0;
  const std::int32_t r = WriteDevice(output, length, &status);
  if (r < 0) return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  if (r == 0) {
    const EngineResultCode code = Failure(EngineResultKind::VMIC_FAILED, __LINE__);
    if (ConnectionLost(errno)) {
      // The driver host is gone: the device stays closed until a repair.
      open_.store(false, std::memory_order_release);
      device_.Close();
    }
    return code;
  }
  if (status != qm::vmic::port::STATUS_SUCCESS) {
    // Refused, or only a part stored: the block did not reach the microphone whole.
    qm::platform::SetLastError(static_cast<std::uint32_t>(ErrnoOfStatus(status)));
    return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
  }
  return 0;
}

std::int32_t VirtualMic_Client::WriteDevice(const void* data, std::int32_t length, std::int32_t* status) noexcept {
  if (!device_.connected()) return -1;
  std::uint32_t information = 0;
  NTSTATUS answer = qm::vmic::port::STATUS_UNSUCCESSFUL;
  for (auto& b : answer_) b = 0;
  if (!device_.Control(qm::vmic::IOCTL_WRITE_AUDIO, data, static_cast<std::size_t>(length), answer_,
                       sizeof answer_, &answer, &information)) {
    return 0;
  }
  *status = answer;
  return 1;
}

std::uint64_t VirtualMic_Client::ResetFormat() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  converter_.reset();
  return 0;
}

std::int64_t VirtualMic_Client::OccupyCount() {
  std::uint32_t count = 0;
  NTSTATUS status = qm::vmic::port::STATUS_UNSUCCESSFUL;
  std::uint32_t information = 0;
  if (!device_.connected()) return -1;
  // A control request may wait longer than a write (the lock keeps writes out meanwhile).
  device_.SetTimeout(kControlTimeout);
  const bool answered =
      device_.Control(qm::vmic::IOCTL_GET_OCCUPY, nullptr, 0, &count, sizeof count, &status, &information);
  device_.SetTimeout(kWriteTimeout);
  if (!answered) return -1;
  ClientLog(u"%S:%d result:%d streamOpenCount:%d\n", "VirtualMic_Client::OccupyCount", __LINE__, status,
            static_cast<int>(count));
  return information == sizeof count ? count : -1;
}

namespace {

std::mutex gModuleFolderMutex;
std::string gModuleFolder;

constexpr char kHardwareId[] = "Root\\QuillmereVirtualMic";

}  // namespace

std::string VirtualMic_Client::ModuleFolder() {
  std::lock_guard<std::mutex> lock(gModuleFolderMutex);
  if (gModuleFolder.empty()) gModuleFolder = qm::platform::ExecutableDir();
  return gModuleFolder;
}

void VirtualMic_Client::SetModuleFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(gModuleFolderMutex);
  gModuleFolder = std::move(folder);
}

std::uint64_t VirtualMic_Client::InstallDrive() {
  const std::string saved = GetDefaultCaptureDeviceId();
  std::lock_guard<std::recursive_mutex> operation(operationMutex_);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (IsOpen()) {
      const std::int64_t count = OccupyCount();
      if (count > 0) {
        ClientLog(u"%S:%d device occupy:%d,don't install\n", "VirtualMic_Client::InstallDrive", __LINE__,
                  static_cast<int>(count));
        return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
      }
    }
    if (Open(true) != 0 && listed_) {
      ClientLog(u"%S:%d device occupy,need reboot\n", "VirtualMic_Client::InstallDrive", __LINE__);
      return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
    }
  }
  const std::string folder = ModuleFolder();
  const std::vector<std::string> argv = {qm::platform::JoinPath(folder, "devconX64"), "install",
                                         qm::platform::JoinPath(folder, "Driver/X64/QuillmereVirtualMic.inf"),
                                         kHardwareId};
  const std::int32_t r = ExecCmd(argv, cmdLimit_, &commandOutput_);
  ClientLog(u"%S:%d result:%d \n", "VirtualMic_Client::InstallDrive", __LINE__, r);
  const bool passed = commandOutput_.find("Drivers installed successfully") != std::string::npos;
  ClientLog(u"%S:%d installPassed:%d \n", "VirtualMic_Client::InstallDrive", __LINE__, passed ? 1 : 0);
  if (passed && !saved.empty()) {
    for (int i = 0; i < kDefaultChecks; ++i) {
      if (GetDefaultCaptureDeviceId() != saved) break;
      std::this_thread::sleep_for(kDefaultCheckGap);
    }
    const int set = SetDefaultDevice(saved);
    ClientLog(u"%S:%d result:%d \n", "VirtualMic_Client::InstallDrive", __LINE__, set);
  }
  if (!passed) qm::platform::SetLastError(r == -3 ? ETIMEDOUT : EIO);
  return passed ? 0 : Failure(EngineResultKind::VMIC_FAILED, __LINE__);
}

std::uint64_t VirtualMic_Client::UninstallDrive() {
  std::lock_guard<std::recursive_mutex> operation(operationMutex_);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (IsOpen()) {
      const std::int64_t count = OccupyCount();
      if (count > 0) {
        ClientLog(u"%S:%d device occupy:%d,don't uninstall\n", "VirtualMic_Client::UninstallDrive", __LINE__,
                  static_cast<int>(count));
        return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
      }
      NTSTATUS status = qm::vmic::port::STATUS_UNSUCCESSFUL;
      std::uint32_t information = 0;
      device_.SetTimeout(kControlTimeout);
      const bool sent =
          device_.Control(qm::vmic::IOCTL_SHUTDOWN_TIMER, nullptr, 0, nullptr, 0, &status, &information);
      ClientLog(u"%S:%d result:%d \n", "VirtualMic_Client::UninstallDrive", __LINE__, sent ? status : -1);
      Close();
      ClientLog(u"%S:%d result:%d \n", "VirtualMic_Client::UninstallDrive", __LINE__, 0);
    }
  }
  const std::vector<std::string> argv = {qm::platform::JoinPath(ModuleFolder(), "devconX64"), "remove",
                                         kHardwareId};
  const std::int32_t r = ExecCmd(argv, cmdLimit_, &commandOutput_);
  ClientLog(u"%S:%d result:%d \n", "VirtualMic_Client::UninstallDrive", __LINE__, r);
  if (commandOutput_.find("To remove the devices, reboot the system.") != std::string::npos)
    return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
  if (commandOutput_.find("were removed") != std::string::npos) return 0;  // also "No devices were removed"
  qm::platform::SetLastError(r == -3 ? ETIMEDOUT : EIO);
  return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
}

std::uint64_t VirtualMic_Client::RepairDrive() {
  std::lock_guard<std::recursive_mutex> operation(operationMutex_);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (IsOpen()) return 0;
    // A host that is there again is only reopened; one listed that does not
    // answer is left alone.
    if (Open(true) != 0 && listed_) {
      if (Open(false) == 0) return 0;
      ClientLog(u"%S:%d device occupy,need reboot\n", "VirtualMic_Client::RepairDrive", __LINE__);
      return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
    }
  }
  const std::uint64_t r = UninstallDrive();
  ClientLog(u"%S:%d result:%d\n", "VirtualMic_Client::RepairDrive", __LINE__, static_cast<int>(r & 0xFFFF));
  if (ResultKind(r) == EngineResultKind::VMIC_BUSY)
    return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
  const std::uint64_t i = InstallDrive();
  ClientLog(u"%S:%d result:%d\n", "VirtualMic_Client::RepairDrive", __LINE__, static_cast<int>(i & 0xFFFF));
  const std::int32_t o = Open(false);
  ClientLog(u"%S:%d result:%d\n", "VirtualMic_Client::RepairDrive", __LINE__, o);
  return IsOpen() ? 0 : Failure(EngineResultKind::VMIC_FAILED, __LINE__);
}

std::int32_t VirtualMic_Client::StartWatchOccupy(OccupyCallback callback, std::uint64_t context) {
  WatchVirtualMicrophoneOccupy& w = WatchVirtualMicrophoneOccupy::Instance();
  w.SetOccupyCallback(callback, context);
  return w.StartWatchDevice(qm::vmic::kSourceName);
}

void VirtualMic_Client::SetWindowTitleCallback(WindowTitleCallback callback, std::uint64_t context) {
  WatchVirtualMicrophoneOccupy::Instance().SetWindowTitleCallback(callback, context);
}

}  // namespace qm::micclient
