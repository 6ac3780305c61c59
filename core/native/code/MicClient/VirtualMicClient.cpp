#include "VirtualMicClient.h"

#include <cerrno>
#include <vector>

#include "ClientLog.h"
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
  if (!dir.empty()) names = qm::vmic::port::FindInterfaces(dir, std::string());
  const unsigned cr = dir.empty() ? static_cast<unsigned>(qm::platform::LastError()) : 0u;
  ClientLog(u"%S:%d cr:%x\n", "VirtualMic_Client::Open", __LINE__, cr);
  if (names.empty()) return -1;

  int reason = 0;
  for (const std::string& name : names) {
    if (name.find(qm::vmic::kCaptureInterfaceFragment) == std::string::npos) continue;
    found_ = true;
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

// Installing and removing the driver host is not this library's on this
// platform: both only say whether the device is in use.
std::uint64_t VirtualMic_Client::InstallDrive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (IsOpen() && OccupyCount() > 0) {
    ClientLog(u"%S:%d device occupy,don't install\n", "VirtualMic_Client::InstallDrive", __LINE__);
    return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
  }
  qm::platform::SetLastError(ENOSYS);
  return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
}

std::uint64_t VirtualMic_Client::UninstallDrive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (IsOpen() && OccupyCount() > 0) {
    ClientLog(u"%S:%d device occupy,don't uninstall\n", "VirtualMic_Client::UninstallDrive", __LINE__);
    return Failure(EngineResultKind::VMIC_BUSY, __LINE__);
  }
  qm::platform::SetLastError(ENOSYS);
  return Failure(EngineResultKind::VMIC_FAILED, __LINE__);
}

// Opens the device again when it is closed (the driver host was away).
std::uint64_t VirtualMic_Client::RepairDrive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (IsOpen()) return 0;
  const std::int32_t r = Open(false);
  ClientLog(u"%S:%d result:%d\n", "VirtualMic_Client::RepairDrive", __LINE__, r);
  return IsOpen() ? 0 : Failure(EngineResultKind::VMIC_FAILED, __LINE__);
}

std::int32_t VirtualMic_Client::StartWatchOccupy(OccupyCallback /*callback*/, std::uint64_t /*context*/) {
  qm::platform::SetLastError(ENOSYS);
  return -1;
}

void VirtualMic_Client::SetWindowTitleCallback(WindowTitleCallback callback, std::uint64_t context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  titleCallback_ = callback;
  titleContext_ = context;
}

}  // namespace qm::micclient
