// The shell's virtual microphone: inspection, the marker, the attention
// decision, the helper and the repair flow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/logging/Log.h"
#include "shell/virtual_mic/Internal.h"

namespace qm::shell::virtual_mic {
namespace {

// Attention and repair both work from probes and helper output, and this code applies the marker
// changes that follow. Inspect asks the endpoint check, the tool and the packaged descriptor in
// turn, and a probe that fails leaves its part of the state empty instead of stopping the others.
// Attention hands that state to the drift test, then either deletes the marker or reads it to
// settle the reason. Repair finds the driver files, runs the helper, and lets JudgeRepair choose
// the reply and what happens to the marker. The mutex covers Repair alone; RunHelper and RunScript
// called directly do not take it.
constexpr std::string_view kTarget = "quillmere_desk_lib::virtual_mic";

// stat follows symbolic links, so a link to a regular file passes while a folder does not. The
// execute bit is not looked at.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Tool(const std::string& runtime_dir) { return platform::JoinPath(runtime_dir, "devconX64"); }

}  // namespace

base::Json AttentionJson(const VirtualMicAttention& attention) {
  base::Json reply = base::Json::object();
  reply["reason"] =
      attention.reason ? base::Json(std::string(services::PendingReasonText(*attention.reason))) : base::Json();
  reply["installedVersion"] = attention.installed_version ? base::JsonText(*attention.installed_version) : base::Json();
  reply["bundledVersion"] = attention.bundled_version ? base::JsonText(*attention.bundled_version) : base::Json();
  return reply;
}

base::Json RepairJson(const services::VirtualMicRepair& repair) {
  base::Json reply = base::Json::object();
  // Constant, because this reply is built from a repair that produced a result; failures travel as
  // the error of base::Result instead.
  reply["requested"] = true;
  reply["statusCode"] = repair.status_code ? base::Json(*repair.status_code) : base::Json();
  reply["driverInf"] = base::JsonText(repair.driver_inf);
  reply["installer"] = base::JsonText(repair.installer);
  reply["message"] = base::JsonText(repair.message);
  reply["action"] = base::JsonText(repair.action);
  base::Json removed = base::Json::array();
  for (const std::string& id : repair.removed_duplicates) removed.push_back(base::JsonText(id));
  reply["removedDuplicates"] = std::move(removed);
  reply["endpointDetected"] = repair.endpoint_detected;
  reply["rebootRequired"] = repair.reboot_required;
  return reply;
}

ShellVirtualMic::ShellVirtualMic(VirtualMicOptions options) : options_(std::move(options)) {}

std::string ShellVirtualMic::PendingPath() const { return platform::JoinPath(options_.program_data_dir, kMarkerFile); }

base::Result<services::VirtualMicDriver> ShellVirtualMic::LocateDriver() {
  services::VirtualMicDriver driver{platform::JoinPath(options_.runtime_dir, "Driver/X64/QuillmereVirtualMic.inf"),
                                    Tool(options_.runtime_dir)};
  // The descriptor is tested first, so when both files are absent the error names the INF.
  if (!IsFile(driver.inf)) return base::Fail("Virtual microphone driver INF was not found: " + driver.inf);
  if (!IsFile(driver.tool)) return base::Fail("Virtual microphone installer was not found: " + driver.tool);
  return driver;
}

services::VirtualMicState ShellVirtualMic::Inspect() {
  services::VirtualMicState state;
  const auto status = options_.check_endpoint();
  state.device_present = status && status.value().present();

  // The tool path is built directly, not through LocateDriver, so the installed version can be
  // read even when the descriptor is absent.
  const ChildRun query =
      RunChild({Tool(options_.runtime_dir), "driverver", std::string(kHardwareId)}, options_.query_limit);
  // Output of a query that ran out of time is dropped even if a version was already printed. The
  // tool's exit code is not considered.
  if (query.started && !query.timed_out) {
    // Keep this string alive as long as `line`, which is a view into it.
    const std::string out = base::ToValidUtf8(query.out);
    // Without a newline, find returns npos and substr takes the whole text, so "1.0" and
    // "1.0\nmore" both give "1.0".
    const std::string_view line = base::TrimSpace(std::string_view(out).substr(0, out.find('\n')));
    // A blank line leaves the optional unset, so the reply carries null and not an empty string.
    if (!line.empty()) state.installed_version = std::string(line);
  }

  // LocateDriver wants the tool as well, so a missing tool leaves the packaged version unknown
  // even when the descriptor is there.
  if (auto driver = LocateDriver()) {
    if (auto bytes = base::ReadFileBytes(driver.value().inf))
      state.shipped_version = DescriptorDriverVer(bytes.value());
  }
  return state;
}

std::optional<services::PendingReason> ShellVirtualMic::Outdated(const services::VirtualMicState& state) {
  return DriftOf(state);
}

void ShellVirtualMic::WritePending(services::PendingReason reason) {
  const std::string path = PendingPath();
  // An error here is dropped, since a folder that could not be made shows up as a failed write
  // below, which is dropped too.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  (void)base::ReplaceFile(path, MarkerText(reason, options_.unix_now()));
}

// The result of unlink is ignored, so clearing a marker that does not exist is no error.
void ShellVirtualMic::ClearPending() { unlink(PendingPath().c_str()); }

VirtualMicAttention ShellVirtualMic::Attention() {
  const services::VirtualMicState state = Inspect();
  VirtualMicAttention attention{std::nullopt, state.installed_version, state.shipped_version};
  const auto drift = Outdated(state);
  // Asking for attention can therefore delete a file: once nothing drifts, an old marker must not
  // colour a later answer.
  if (!drift) {
    ClearPending();
    return attention;
  }
  std::optional<PendingMarker> marker;
  // A marker file that cannot be read leaves `marker` empty, so the decision goes ahead as if none
  // had been written.
  if (auto text = base::ReadFileText(PendingPath())) marker = ParseMarker(text.value());
  attention.reason = AttentionReason(*drift, marker, options_.boot_time());
  return attention;
}

base::Result<RepairScriptResult> ShellVirtualMic::RunHelper(const services::VirtualMicDriver& driver,
                                                            std::string_view mode) {
  // Each path is one element of the argument list, so blanks, quotes and dollar signs in it reach
  // the helper unchanged.
  const ChildRun run = RunChild({platform::JoinPath(options_.runtime_dir, "vmic-repair"), "--mode", std::string(mode),
                                 "--inf", driver.inf, "--devcon", driver.tool},
                                options_.helper_limit);
  return JudgeHelperRun(run, options_.helper_limit);
}

base::Result<base::Json> ShellVirtualMic::RunScript(const services::VirtualMicDriver& driver, std::string_view mode) {
  auto result = RunHelper(driver, mode);
  if (!result) return base::Fail(result.error());
  return ScriptResultJson(result.value());
}

base::Result<services::VirtualMicRepair> ShellVirtualMic::Repair() {
  // Held through the helper's run, so a second caller can wait as long as helper_limit allows.
  std::lock_guard<std::mutex> one_at_a_time(repair_mutex_);
  auto driver = LocateDriver();
  if (!driver) return base::Fail(driver.error());
  auto result = RunHelper(driver.value(), "repair");
  // Without a readable record there is no verdict, so the marker stays as it was.
  if (!result) {
    logging::Log(logging::Level::Warn, kTarget, "virtual microphone repair: {}", result.error());
    return base::Fail(result.error());
  }
  RepairVerdict verdict;
  auto repair = JudgeRepair(result.value(), driver.value(), verdict);
  // The verdict is applied whether or not `repair` holds a reply. Exit 1 with the endpoint unseen
  // writes a reboot marker, a detected endpoint clears it, and exit 0 with the endpoint unseen
  // leaves it alone.
  if (verdict.clear_marker) ClearPending();
  if (verdict.write_reboot_marker) WritePending(services::PendingReason::Reboot);
  logging::Log(logging::Level::Info, kTarget, "virtual microphone repair: action {}, exit code {}, endpoint {}: {}",
               result.value().action, result.value().exit_code, result.value().endpoint_present,
               repair ? repair.value().message : repair.error());
  return repair;
}

}  // namespace qm::shell::virtual_mic
