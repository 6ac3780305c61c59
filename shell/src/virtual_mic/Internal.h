// The virtual microphone's pure rules and its child runs (internal; the
// tests reach them through qm_private_headers).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"
#include "shell/services/VirtualMic.h"
#include "shell/virtual_mic/VirtualMic.h"

namespace qm::shell::virtual_mic {

inline constexpr std::string_view kHardwareId = "Root\\QuillmereVirtualMic";
inline constexpr std::string_view kMarkerFile = "virtual-mic-pending.json";

// Four numbers compared from the left; missing ones are 0.
using DriverVersion = std::array<std::uint32_t, 4>;
std::optional<DriverVersion> ParseDriverVersion(const std::optional<std::string>& text);

// The version field of the first usable DriverVer line of a descriptor's
// bytes (UTF-16LE after its byte-order mark, else UTF-8).
std::optional<std::string> DescriptorDriverVer(std::string_view bytes);

// Missing when the endpoint is absent, outdated when the installed version
// is older than the packaged one, else nothing.
std::optional<services::PendingReason> DriftOf(const services::VirtualMicState& state);

struct PendingMarker {
  services::PendingReason reason = services::PendingReason::Missing;
  std::uint64_t written_at = 0;
};
// {"reason":"<text>","writtenAt":<secs>}.
std::string MarkerText(services::PendingReason reason, std::uint64_t written_at);
// Nothing for a text that is no valid marker.
std::optional<PendingMarker> ParseMarker(std::string_view text);

// The attention reason from the drift test, the marker and the system's
// start (drift none is handled by the caller: it clears the marker).
std::optional<services::PendingReason> AttentionReason(services::PendingReason drift,
                                                       const std::optional<PendingMarker>& marker,
                                                       std::uint64_t boot_time);

// The helper's result text (leading U+FEFF characters skipped), or the
// reader's description of its fault.
base::Result<RepairScriptResult> ReadScriptResult(std::string_view text);

// One child run with a time limit; on time-out its process group is killed.
struct ChildRun {
  bool started = false;
  int start_error = 0;  // errno when it did not start
  bool timed_out = false;
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};
ChildRun RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The helper's run judged: its result, or the sentence for a run that gave none.
base::Result<RepairScriptResult> JudgeHelperRun(const ChildRun& run, std::chrono::milliseconds limit);

// The repair flow's verdict over a helper result.
struct RepairVerdict {
  bool clear_marker = false;
  bool write_reboot_marker = false;
};
base::Result<services::VirtualMicRepair> JudgeRepair(const RepairScriptResult& result,
                                                     const services::VirtualMicDriver& driver, RepairVerdict& verdict);

}  // namespace qm::shell::virtual_mic
