// The virtual microphone's status and repair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::services {

struct VirtualMicState {
  bool device_present = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> shipped_version;
};

struct VirtualMicRepair {
  bool endpoint_detected = false;
  // The rest of the repair's reply: the tool's exit code, the two paths
  // used, the message for the user, and what the helper did.
  std::optional<std::int32_t> status_code;
  std::string driver_inf;
  std::string installer;
  std::string message;
  std::string action;
  std::vector<std::string> removed_duplicates;
  bool reboot_required = false;
};

// Why the virtual microphone needs attention, written and read as its text.
enum class PendingReason { Missing, Outdated, Reboot };

// "missing", "outdated", "reboot".
std::string_view PendingReasonText(PendingReason reason);

// The driver package and the device console tool that installs it.
struct VirtualMicDriver {
  std::string inf;
  std::string tool;
};

class VirtualMic {
 public:
  virtual ~VirtualMic() = default;
  // Blocking: the endpoint, the installed and the packaged driver versions.
  virtual VirtualMicState Inspect() = 0;
  // The drift test over an inspection: missing, outdated, or none (nothing to
  // do); never "reboot".
  virtual std::optional<PendingReason> Outdated(const VirtualMicState& state) {
    if (!state.device_present) return PendingReason::Missing;
    return std::nullopt;
  }
  // The pending marker; neither reports a failure.
  virtual void WritePending(PendingReason reason) { (void)reason; }
  virtual void ClearPending() {}
  // The repair flow: locate, run the repair script, wait for the endpoint.
  virtual base::Result<VirtualMicRepair> Repair() = 0;
  // The driver package below the runtime folder, or the sentence naming the
  // missing file.
  virtual base::Result<VirtualMicDriver> LocateDriver() {
    return base::Fail("Virtual microphone driver INF was not found: ");
  }
  // Runs the repair script in `mode` ("repair" or "remove") over the located
  // files and gives its result record.
  virtual base::Result<base::Json> RunScript(const VirtualMicDriver& driver, std::string_view mode) {
    (void)driver, (void)mode;
    return base::Fail("Virtual microphone repair did not complete: not available");
  }
};

}  // namespace qm::shell::services
