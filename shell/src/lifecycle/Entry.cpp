// The installer modes of the entry.
#include <unistd.h>

#include "shell/lifecycle/Lifecycle.h"

namespace qm::shell::lifecycle {
namespace {

// args[2] is the installed version and args[3] the previous one, "none" when absent. The store is
// initialised before the arguments are counted, so a call without a version still touches it.
int TelemetryInstall(const Args& args, services::TelemetryStore& telemetry) {
  if (!telemetry.Init("installer")) return kExitFailed;
  if (args.size() < 3) return kExitFailed;  // the version is missing
  const std::string previous = args.size() > 3 ? args[3] : "none";
  if (!telemetry.RecordInstall(args[2], previous)) return kExitFailed;
  return kExitOk;
}

int TelemetryUninstall(services::TelemetryStore& telemetry) {
  if (!telemetry.Init("uninstaller")) return kExitFailed;
  if (!telemetry.RecordUninstall()) return kExitFailed;
  return kExitOk;
}

// Takes the exit code of the recording step: a failure passes through unchanged and nothing is
// delivered, and without an endpoint a recorded event still counts as success.
int Deliver(int code, services::TelemetryStore& telemetry) {
  if (code != kExitOk || !telemetry.HasUploadEndpoint()) return code;
  // Only a delivery that cannot run at all fails; its outcome does not count.
  return telemetry.DeliverInstallerEvents() ? kExitOk : kExitFailed;
}

// An up-to-date driver clears any pending note. Otherwise the driver is repaired, except in a
// silent run without root, which notes the reason and still gives 0, so that the unattended
// installation does not fail over it.
int InstallVirtualMic(const Args& args, services::VirtualMic& mic, const EntryOptions& options) {
  const auto reason = mic.Outdated(mic.Inspect());
  if (!reason) {
    mic.ClearPending();
    return kExitOk;
  }
  if (IsSilent(args)) {
    const uid_t euid = options.effective_uid ? options.effective_uid() : ::geteuid();
    if (euid != 0) {
      mic.WritePending(*reason);
      return kExitOk;
    }
  }
  const auto repaired = mic.Repair();
  if (!repaired) {
    // The reason found before the repair is noted here too, so a failed attempt leaves a record of
    // what is still to be done.
    mic.WritePending(*reason);
    return kExitFailed;
  }
  // The repair itself succeeded in both cases; 3010 tells the installer that the endpoint has not
  // appeared yet.
  return repaired.value().endpoint_detected ? kExitOk : kExitRestartRequired;
}

int UninstallVirtualMic(services::VirtualMic& mic) {
  const auto driver = mic.LocateDriver();
  if (!driver) return kExitFailed;
  return mic.RunScript(driver.value(), "remove") ? kExitOk : kExitFailed;
}

}  // namespace

Mode SelectMode(const Args& args) {
  if (args.size() > 1 && args[1] == "--telemetry-install") return Mode::TelemetryInstall;
  if (args.size() > 1 && args[1] == "--telemetry-uninstall") return Mode::TelemetryUninstall;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Unrelated arguments are passed over, but the first "--" argument naming virtual-mic decides.
    // With "--virtual-mic-check --install-virtual-mic" the loop stops at the first and gives
    // Normal.
    if (a.size() < 2 || a.compare(0, 2, "--") != 0 || a.find("virtual-mic") == std::string::npos) continue;
    if (a == "--uninstall-virtual-mic") return Mode::UninstallVirtualMic;
    if (a == "--install-virtual-mic") return Mode::InstallVirtualMic;
    return Mode::Normal;
  }
  return Mode::Normal;
}

bool IsSilent(const Args& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--silent") return true;
  }
  return false;
}

std::optional<int> RunInstallerMode(const Args& args, const services::Services& services,
                                    const EntryOptions& options) {
  switch (SelectMode(args)) {
    case Mode::TelemetryInstall:
      // The recording runs first, as the argument of Deliver, which then sees its exit code.
      return Deliver(TelemetryInstall(args, services.telemetry), services.telemetry);
    case Mode::TelemetryUninstall:
      return Deliver(TelemetryUninstall(services.telemetry), services.telemetry);
    case Mode::InstallVirtualMic:
      return InstallVirtualMic(args, services.virtual_mic, options);
    case Mode::UninstallVirtualMic:
      return UninstallVirtualMic(services.virtual_mic);
    case Mode::Normal:
      break;
  }
  return std::nullopt;
}

}  // namespace qm::shell::lifecycle
