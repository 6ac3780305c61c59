// get_virtual_mic_status, get_virtual_mic_attention and
// repair_virtual_microphone.
#include "shell/base/TaskPool.h"
#include "shell/commands/Table.h"
#include "shell/virtual_mic/VirtualMic.h"

namespace qm::shell::virtual_mic {
namespace {

using services::CommandCall;

// Runs `job` on the blocking pool and waits for it; a job that panics fails
// with the pool's description of it.
template <class F>
auto RunBlocking(F job) {
  // The caller waits here until the job is done, so the jobs below may capture `mic` by reference.
  return base::BlockingPool().Spawn(std::move(job)).get();
}

void RecordStatus(services::UsageRecorder& usage, bool installed) {
  base::Json properties = base::Json::object();
  properties["installed"] = installed;
  usage.TrackEvent("virtual_mic_status", properties);
}

// The event is recorded only for a check that gave an answer. A failed check returns its error
// without an event, so it is not counted as "not installed".
base::Result<base::Json> GetStatus(ShellVirtualMic& mic, services::UsageRecorder& usage) {
  auto status = RunBlocking([&mic] { return mic.CheckEndpoint(); });
  if (!status) return base::Fail(status.error());
  RecordStatus(usage, status.value().present());
  return StatusJson(status.value());
}

base::Result<base::Json> GetAttention(ShellVirtualMic& mic) {
  auto attention = RunBlocking([&mic] { return mic.Attention(); });
  if (!attention) return base::Fail(attention.error());
  return AttentionJson(attention.value());
}

// The job wraps the repair's own Result in a second one, so the pool's failure stays in the outer
// layer and the repair's in the inner. Without the wrap the two could not be told apart below.
base::Result<base::Json> RepairMicrophone(ShellVirtualMic& mic, services::UsageRecorder& usage) {
  // The pool's own failure (a panic) is no repair outcome: no usage event.
  auto task = RunBlocking([&mic] { return base::Result<base::Result<services::VirtualMicRepair>>(mic.Repair()); });
  if (!task) return base::Fail(task.error());
  const auto& repair = task.value();
  base::Json properties = base::Json::object();
  if (!repair) {
    properties["result"] = "failure";
    properties["error"] = base::JsonText(repair.error());
    usage.TrackEvent("virtual_mic_repair", properties);
    return base::Fail(repair.error());
  }
  // A repair can succeed without the endpoint showing up, for instance when a restart is due. It
  // is then tracked as not_detected, yet the caller still gets a normal reply.
  const bool detected = repair.value().endpoint_detected;
  properties["result"] = detected ? "success" : "not_detected";
  usage.TrackEvent("virtual_mic_repair", properties);
  RecordStatus(usage, detected);
  return RepairJson(repair.value());
}

}  // namespace

// `&=` does not short-circuit, so a failed binding does not stop the later ones, and the result is
// true only when all three succeed. The handlers hold references, so `mic` and `usage` must
// outlive them.
bool BindVirtualMicCommands(services::CommandTable& table, ShellVirtualMic& mic, services::UsageRecorder& usage) {
  bool bound = commands::BindCommand(table, "get_virtual_mic_status",
                                     [&mic, &usage](const CommandCall&) { return GetStatus(mic, usage); });
  bound &= commands::BindCommand(table, "get_virtual_mic_attention",
                                 [&mic](const CommandCall&) { return GetAttention(mic); });
  bound &= commands::BindCommand(table, "repair_virtual_microphone",
                                 [&mic, &usage](const CommandCall&) { return RepairMicrophone(mic, usage); });
  return bound;
}

}  // namespace qm::shell::virtual_mic
