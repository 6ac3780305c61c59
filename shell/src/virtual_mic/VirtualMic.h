// The virtual microphone as the shell sees it: whether its source is on the
// sound server, the installed and packaged driver versions and the attention
// they call for, the pending marker, and the repair through the install
// scripts' helper `vmic-repair`. Control code: everything here blocks its
// thread (the commands run it on the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Commands.h"
#include "shell/services/UsageRecorder.h"
#include "shell/services/VirtualMic.h"

namespace qm::shell::virtual_mic {

// Whether an endpoint name is the virtual microphone's: its full Unicode
// lower-case form contains "quillmere virtual device". Pure.
bool is_virtual_mic_name(std::string_view name);

// The fields of `line` split at every U+0020 (empty fields kept), the one
// with index 8 replaced by `value` in decimal.
std::vector<std::string> replace_param_field(std::string_view line, std::uint32_t value);

// The first present source whose description passes the name test.
struct VirtualMicStatus {
  std::optional<std::string> endpoint_name;  // as the server reports it
  bool present() const { return endpoint_name.has_value(); }
};
// {"endpointPresent", "endpointName"}.
base::Json StatusJson(const VirtualMicStatus& status);

// Lists the sound server's sources on a thread of its own (one short
// connection that never starts a server); a source counts when it is no
// monitor and its active port is not unavailable. Bounded at `limit`.
base::Result<VirtualMicStatus> CheckVirtualMicEndpoint(std::chrono::milliseconds limit = std::chrono::seconds(10));

// What the helper printed.
struct RepairScriptResult {
  std::string action;  // "update", "install", "remove", or "" when it failed first
  std::vector<std::string> removed;
  std::int32_t exit_code = 0;  // the tool's; -1 when the helper failed with it still 0
  bool reboot_required = false;
  bool endpoint_present = false;
  std::optional<std::string> error;
};
// The record as the helper writes it (six keys in order).
base::Json ScriptResultJson(const RepairScriptResult& result);

// The reply of get_virtual_mic_attention.
struct VirtualMicAttention {
  std::optional<services::PendingReason> reason;
  std::optional<std::string> installed_version;
  std::optional<std::string> bundled_version;
};
// {"reason", "installedVersion", "bundledVersion"}, absent values null.
base::Json AttentionJson(const VirtualMicAttention& attention);

// The nine-key reply of repair_virtual_microphone.
base::Json RepairJson(const services::VirtualMicRepair& repair);

// Whole seconds since 1970 (0 before it).
std::uint64_t UnixNowSecs();
// The system's start in whole Unix seconds: now less CLOCK_BOOTTIME, 0 when
// that would be negative.
std::uint64_t BootTimeSecs();

struct VirtualMicOptions {
  std::string runtime_dir;       // Driver/X64/QuillmereVirtualMic.inf, devconX64, vmic-repair
  std::string program_data_dir;  // virtual-mic-pending.json
  std::function<base::Result<VirtualMicStatus>()> check_endpoint = [] { return CheckVirtualMicEndpoint(); };
  std::function<std::uint64_t()> unix_now = UnixNowSecs;
  std::function<std::uint64_t()> boot_time = BootTimeSecs;
  // The installed-version query's limit and the helper's.
  std::chrono::milliseconds query_limit = std::chrono::seconds(10);
  std::chrono::milliseconds helper_limit = std::chrono::seconds(120);
};

class ShellVirtualMic final : public services::VirtualMic {
 public:
  explicit ShellVirtualMic(VirtualMicOptions options);

  // The endpoint (a failed check counts as absent), the first line of
  // `devconX64 driverver`, and the packaged descriptor's DriverVer.
  services::VirtualMicState Inspect() override;
  std::optional<services::PendingReason> Outdated(const services::VirtualMicState& state) override;
  // Replaces the marker whole (a temporary file renamed over it); no
  // failure is reported.
  void WritePending(services::PendingReason reason) override;
  void ClearPending() override;
  // One repair at a time: a second waits for the first.
  base::Result<services::VirtualMicRepair> Repair() override;
  base::Result<services::VirtualMicDriver> LocateDriver() override;
  base::Result<base::Json> RunScript(const services::VirtualMicDriver& driver, std::string_view mode) override;

  base::Result<VirtualMicStatus> CheckEndpoint() { return options_.check_endpoint(); }
  // The attention decision over an inspection, the drift test and the marker.
  VirtualMicAttention Attention();
  // Runs `vmic-repair --mode <mode> --inf <inf> --devcon <tool>`.
  base::Result<RepairScriptResult> RunHelper(const services::VirtualMicDriver& driver, std::string_view mode);
  std::string PendingPath() const;

 private:
  const VirtualMicOptions options_;
  std::mutex repair_mutex_;
};

// Binds get_virtual_mic_status, get_virtual_mic_attention and
// repair_virtual_microphone; usage events go to `usage`.
bool BindVirtualMicCommands(services::CommandTable& table, ShellVirtualMic& mic, services::UsageRecorder& usage);

}  // namespace qm::shell::virtual_mic
