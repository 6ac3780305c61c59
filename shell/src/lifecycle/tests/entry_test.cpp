// The entry's mode selection and the installer modes' exit codes over the
// recording doubles of the telemetry store and the virtual microphone.
#include <gtest/gtest.h>

#include "shell/lifecycle/Lifecycle.h"
#include "shell/testing/Doubles.h"

namespace qm::shell::lifecycle {
namespace {

using Calls = std::vector<std::string>;

// Checks SelectMode as a table of command lines, then IsSilent.
TEST(SelectMode, FollowsTheFirstArgumentOrTheFirstVirtualMicSwitch) {
  struct Case {
    Args args;
    Mode mode;
  };
  // The telemetry switches count only at index 1, so "--show-main-window" before one gives the
  // normal start, while the virtual-mic switches may stand later. Matching is exact in case and
  // needs both dashes. In the rows without "qd" the switch sits at index 0, the place of the
  // program path, and is ignored.
  const Case cases[] = {
      {{"qd"}, Mode::Normal},
      {{"qd", "--telemetry-install", "1.2.0"}, Mode::TelemetryInstall},
      {{"qd", "--telemetry-uninstall"}, Mode::TelemetryUninstall},
      {{"qd", "--install-virtual-mic"}, Mode::InstallVirtualMic},
      {{"qd", "--uninstall-virtual-mic", "--install-virtual-mic"}, Mode::UninstallVirtualMic},
      {{"qd", "--silent", "--install-virtual-mic"}, Mode::InstallVirtualMic},
      {{"qd", "--virtual-mic-check", "--install-virtual-mic"}, Mode::Normal},
      {{"qd", "-install-virtual-mic"}, Mode::Normal},
      {{"qd", "-telemetry-install", "1.2.0"}, Mode::Normal},
      {{"qd", "--Telemetry-Install", "1.2.0"}, Mode::Normal},
      {{"qd", "--Install-Virtual-Mic"}, Mode::Normal},
      {{"qd", "--show-main-window", "--telemetry-install", "1.2.0"}, Mode::Normal},
      {{"--telemetry-install", "1.2.0"}, Mode::Normal},
      {{"--install-virtual-mic"}, Mode::Normal},
      {{"qd", "quillmere://open", "--install-virtual-mic"}, Mode::InstallVirtualMic},
      {{"qd", "Quillmere:open"}, Mode::Normal},
      {{"qd", "--telemetry-uninstall", "--install-virtual-mic"}, Mode::TelemetryUninstall},
  };
  for (const auto& c : cases) {
    // The joined command line only serves to name the failing row.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(SelectMode(c.args), c.mode) << joined;
  }
  EXPECT_TRUE(IsSilent({"qd", "--install-virtual-mic", "--silent"}));
  EXPECT_TRUE(IsSilent({"qd", "--silent", "--install-virtual-mic"}));
  // Index 0 is skipped here as well, so a "--silent" in the place of the program path does not
  // count.
  EXPECT_FALSE(IsSilent({"--silent", "--install-virtual-mic"}));
  EXPECT_FALSE(IsSilent({"qd", "--install-virtual-mic", "--Silent"}));
}

// "--virtual-mic-check" comes first and selects Normal, so the install switch after it must not
// run. No exit code and two empty call logs show that neither service was touched.
TEST(InstallerMode, TheNormalStartRunsNothing) {
  testing::RecordingServices doubles;
  EXPECT_EQ(RunInstallerMode({"qd", "--virtual-mic-check", "--install-virtual-mic"}, doubles.Bundle()),
            std::nullopt);
  EXPECT_TRUE(doubles.telemetry.log.Calls().empty());
  EXPECT_TRUE(doubles.virtual_mic.log.Calls().empty());
}

// A failure text; empty: success.
base::Status Answer(const std::string& failure) {
  if (failure.empty()) return base::Done{};
  return base::Fail(failure);
}

// Checks the exit code together with the exact calls on the store, since the order of
// initialising, recording and delivering matters as much as the result.
TEST(InstallerMode, TelemetryForms) {
  struct Case {
    std::string name;
    Args args;
    // An empty text means that the step succeeds.
    std::string init_fails, record_fails;
    bool endpoint;
    std::string deliver_fails;
    int code;
    Calls calls;
  };
  // The call lists show where a run stops. A failed Init leaves one entry, and a failed recording
  // leaves two with no delivery, even though the endpoint is set in that row. "delivery cannot
  // run" is the case in which all steps are called and the code is still 1.
  const Case cases[] = {
      {"install without a version", {"qd", "--telemetry-install"}, "", "", false, "", 1, {"Init installer"}},
      {"install", {"qd", "--telemetry-install", "1.2.0"}, "", "", false, "", 0,
       {"Init installer", "RecordInstall 1.2.0 none"}},
      {"install after a version, a third word ignored",
       {"qd", "--telemetry-install", "1.2.0", "1.1.0", "extra"}, "", "", false, "", 0,
       {"Init installer", "RecordInstall 1.2.0 1.1.0"}},
      {"store unavailable", {"qd", "--telemetry-install", "1.2.0"}, "telemetry data folder unavailable", "", true, "",
       1, {"Init installer"}},
      {"recording failed", {"qd", "--telemetry-install", "1.2.0"}, "", "telemetry store is busy", true, "", 1,
       {"Init installer", "RecordInstall 1.2.0 none"}},
      {"install delivered", {"qd", "--telemetry-install", "1.2.0"}, "", "", true, "", 0,
       {"Init installer", "RecordInstall 1.2.0 none", "DeliverInstallerEvents"}},
      {"delivery cannot run", {"qd", "--telemetry-install", "1.2.0"}, "", "", true, "runtime not available", 1,
       {"Init installer", "RecordInstall 1.2.0 none", "DeliverInstallerEvents"}},
      {"uninstall, further words ignored", {"qd", "--telemetry-uninstall", "x"}, "", "", false, "", 0,
       {"Init uninstaller", "RecordUninstall"}},
      {"uninstall delivered", {"qd", "--telemetry-uninstall"}, "", "", true, "", 0,
       {"Init uninstaller", "RecordUninstall", "DeliverInstallerEvents"}},
      {"uninstall, store not written", {"qd", "--telemetry-uninstall"}, "", "store.json: Permission denied", true, "",
       1, {"Init uninstaller", "RecordUninstall"}},
      {"uninstall, store unavailable", {"qd", "--telemetry-uninstall"}, "telemetry data folder unavailable", "",
       false, "", 1, {"Init uninstaller"}},
  };
  for (const auto& c : cases) {
    // Built afresh for each row, so that the recorded calls of one row do not show up in the next.
    testing::RecordingServices doubles;
    doubles.telemetry.init_answer = Answer(c.init_fails);
    doubles.telemetry.record_answer = Answer(c.record_fails);
    doubles.telemetry.upload_endpoint = c.endpoint;
    doubles.telemetry.deliver_answer = Answer(c.deliver_fails);
    EXPECT_EQ(RunInstallerMode(c.args, doubles.Bundle()), c.code) << c.name;
    EXPECT_EQ(doubles.telemetry.log.Calls(), c.calls) << c.name;
    // The telemetry modes must leave the virtual microphone alone.
    EXPECT_TRUE(doubles.virtual_mic.log.Calls().empty()) << c.name;
  }
}

// Covers the ways through the installation: already current, put off, repaired, failed, and
// repaired with the endpoint still missing.
TEST(InstallerMode, VirtualMicForms) {
  using services::PendingReason;
  struct Case {
    std::string name;
    Args args;
    std::optional<PendingReason> outdated;
    // The user id the run is told it has: 0 stands for root, 1000 for an ordinary user. It matters
    // only when the run is silent and the driver is not current.
    uid_t euid;
    base::Result<services::VirtualMicRepair> repair;
    int code;
    Calls calls;
  };
  const base::Result<services::VirtualMicRepair> failed = base::Fail("Virtual microphone repair failed: no device");
  // Builds a successful repair; `detected` alone then decides between the exit codes 0 and 3010.
  const auto repaired = [](bool detected) {
    services::VirtualMicRepair r;
    r.endpoint_detected = detected;
    return base::Result<services::VirtualMicRepair>(r);
  };
  const base::Result<services::VirtualMicRepair> reboot = repaired(false);
  const base::Result<services::VirtualMicRepair> ok = repaired(true);
  // The rows put off carry a repair that would succeed, so the absence of "Repair" from their
  // calls shows that it was not tried. Without "--silent" an ordinary user does get a repair
  // attempt. After a failed one, the reason found by Outdated is written as pending, not the
  // repair's error text.
  const Case cases[] = {
      {"current", {"qd", "--install-virtual-mic"}, std::nullopt, 1000, ok, 0, {"Inspect", "Outdated", "ClearPending"}},
      {"current and silent", {"qd", "--silent", "--install-virtual-mic"}, std::nullopt, 1000, ok, 0,
       {"Inspect", "Outdated", "ClearPending"}},
      {"silent, not root", {"qd", "--silent", "--install-virtual-mic"}, PendingReason::Missing, 1000, ok, 0,
       {"Inspect", "Outdated", "WritePending missing"}},
      {"silent after the mode, not root", {"qd", "--install-virtual-mic", "--silent"}, PendingReason::Outdated, 1000,
       ok, 0, {"Inspect", "Outdated", "WritePending outdated"}},
      {"silent as root", {"qd", "--install-virtual-mic", "--silent"}, PendingReason::Outdated, 0, ok, 0,
       {"Inspect", "Outdated", "Repair"}},
      {"not silent, not root", {"qd", "--install-virtual-mic"}, PendingReason::Missing, 1000, ok, 0,
       {"Inspect", "Outdated", "Repair"}},
      {"repair failed", {"qd", "--install-virtual-mic"}, PendingReason::Outdated, 1000, failed, 1,
       {"Inspect", "Outdated", "Repair", "WritePending outdated"}},
      {"repaired, no endpoint yet", {"qd", "--install-virtual-mic"}, PendingReason::Missing, 0, reboot, 3010,
       {"Inspect", "Outdated", "Repair"}},
  };
  for (const auto& c : cases) {
    testing::RecordingServices doubles;
    doubles.virtual_mic.outdated = c.outdated;
    doubles.virtual_mic.repair_answer = c.repair;
    const uid_t euid = c.euid;
    // The injected user id replaces geteuid, so the result does not depend on who runs the tests.
    EXPECT_EQ(RunInstallerMode(c.args, doubles.Bundle(), {[euid] { return euid; }}), c.code) << c.name;
    EXPECT_EQ(doubles.virtual_mic.log.Calls(), c.calls) << c.name;
    EXPECT_TRUE(doubles.telemetry.log.Calls().empty()) << c.name;
  }
}

// Uninstalling first locates the driver files and then runs the removal script on them; a failure
// of either gives 1.
TEST(InstallerMode, VirtualMicUninstall) {
  // The call as the double records it: the INF path, the tool path and the action, in that order.
  // It is shared by the rows that reach the script.
  const std::string removed = "RunScript /runtime/Driver/X64/QuillmereVirtualMic.inf /runtime/devconX64 remove";
  struct Case {
    std::string name;
    base::Result<services::VirtualMicDriver> driver;
    base::Result<base::Json> script;
    int code;
    Calls calls;
  };
  const services::VirtualMicDriver files{"/runtime/Driver/X64/QuillmereVirtualMic.inf", "/runtime/devconX64"};
  // The row with missing files has a script answer that would succeed, so its code of 1 can come
  // only from LocateDriver, and the script must not appear among its calls.
  const Case cases[] = {
      {"removed", files, base::Json::object(), 0, {"LocateDriver", removed}},
      {"files missing", base::Fail("Virtual microphone driver INF was not found: /runtime/Driver/X64"),
       base::Json::object(), 1, {"LocateDriver"}},
      {"removal failed", files, base::Fail("Virtual microphone repair did not complete: exit 5"), 1,
       {"LocateDriver", removed}},
  };
  for (const auto& c : cases) {
    testing::RecordingServices doubles;
    doubles.virtual_mic.driver = c.driver;
    doubles.virtual_mic.script_answer = c.script;
    // "--silent" goes first to show that the mode is still found behind it; the uninstallation
    // itself does not look at it.
    EXPECT_EQ(RunInstallerMode({"qd", "--silent", "--uninstall-virtual-mic"}, doubles.Bundle()), c.code) << c.name;
    EXPECT_EQ(doubles.virtual_mic.log.Calls(), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace qm::shell::lifecycle
