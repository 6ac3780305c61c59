// Child runs with a time limit, the repair helper's result and the repair
// flow's verdict.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/Process.h"
#include "shell/base/Files.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Utf8.h"
#include "shell/virtual_mic/Internal.h"

namespace qm::shell::virtual_mic {
namespace {

using Clock = std::chrono::steady_clock;

// Takes only JSON true or false; a number such as 1 or a text such as "true" is an error, as is an
// absent key.
base::Result<bool> Flag(const base::JsonView& root, std::string_view key) {
  auto member = root.Required(key);
  if (!member) return base::Fail(member.error());
  if (!member.value().value().is_boolean())
    return base::Fail(member.value().ErrorText("invalid type, expected a boolean"));
  return member.value().value().get<bool>();
}

// Reads what is ready on the open descriptors within `wait`.
void Drain(pollfd (&fds)[2], std::string* (&sinks)[2], int wait_ms) {
  // Time-out, interruption and failure of poll are treated alike: nothing is read, and the
  // caller's loop decides whether to try again.
  if (poll(fds, 2, wait_ms) <= 0) return;
  char buffer[16384];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    // A hang-up also arrives here. The read then gives the bytes still in the pipe, and 0 once it
    // is empty.
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // poll skips negative descriptors, so -1 takes this pipe out of later rounds and also tells
      // RunChild that it has ended. An interrupted read leaves it open for the next round.
      close(fds[i].fd);
      fds[i].fd = -1;
    }
  }
}

}  // namespace

// Writes the keys that ReadScriptResult reads, so the two must change together. An absent error is
// written as null, which the reader takes as no error.
base::Json ScriptResultJson(const RepairScriptResult& result) {
  base::Json json = base::Json::object();
  json["action"] = base::JsonText(result.action);
  base::Json removed = base::Json::array();
  for (const std::string& id : result.removed) removed.push_back(base::JsonText(id));
  json["removed"] = std::move(removed);
  json["exitCode"] = result.exit_code;
  json["rebootRequired"] = result.reboot_required;
  json["endpointPresent"] = result.endpoint_present;
  json["error"] = result.error ? base::JsonText(*result.error) : base::Json();
  return json;
}

base::Result<RepairScriptResult> ReadScriptResult(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  base::JsonReadOptions options;
  // A key given twice fails the read, so neither of two conflicting values is picked silently.
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  base::JsonReadError read_error;
  auto document = base::JsonDocument::Read(std::string(text), options, &read_error);
  if (!document) return base::Fail(document.error());
  const base::JsonView root(document.value());
  if (auto object = root.ExpectObject(); !object) return base::Fail(object.error());
  RepairScriptResult result;
  auto action = root.Required("action");
  if (!action) return base::Fail(action.error());
  auto action_text = action.value().String();
  if (!action_text) return base::Fail(action_text.error());
  result.action = std::move(action_text.value());
  auto removed = root.Member("removed");
  if (!removed) return base::Fail(removed.error());
  // `removed` may be left out, and the list then stays empty. `action`, `exitCode` and the two
  // flags are required.
  if (removed.value()) {
    auto list = removed.value()->StringList();
    if (!list) return base::Fail(list.error());
    result.removed = std::move(list.value());
  }
  auto code_view = root.Required("exitCode");
  if (!code_view) return base::Fail(code_view.error());
  auto code = code_view.value().I64();
  if (!code) return base::Fail(code.error());
  // The range is tested before the narrowing cast: 4294967295 is refused instead of turning into
  // -1.
  if (code.value() < std::numeric_limits<std::int32_t>::min() ||
      code.value() > std::numeric_limits<std::int32_t>::max()) {
    return base::Fail(
        code_view.value().ErrorText(fmt::format("invalid value: integer `{}`, expected i32", code.value())));
  }
  result.exit_code = static_cast<std::int32_t>(code.value());
  auto reboot = Flag(root, "rebootRequired");
  if (!reboot) return base::Fail(reboot.error());
  result.reboot_required = reboot.value();
  auto present = Flag(root, "endpointPresent");
  if (!present) return base::Fail(present.error());
  result.endpoint_present = present.value();
  auto error = root.Member("error");
  if (!error) return base::Fail(error.error());
  // An absent `error` and a null one both mean that the helper reported none; JudgeRepair takes
  // any text here, even an empty one, as a failure.
  if (error.value() && !error.value()->value().is_null()) {
    auto text_value = error.value()->String();
    if (!text_value) return base::Fail(text_value.error());
    result.error = std::move(text_value.value());
  }
  return result;
}

// Collects both streams while the child runs, since a child that fills an unread pipe would block
// and never end. A failed start returns early with `started` false and the errno; otherwise the
// child has been waited for by the time this returns.
ChildRun RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildRun run;
  platform::SpawnOptions options;
  options.argv = argv;
  options.in = platform::SpawnOptions::Stream::Null;
  options.out = platform::SpawnOptions::Stream::Pipe;
  options.err = platform::SpawnOptions::Stream::Pipe;
  platform::Process process;
  if (!process.Start(options)) {
    run.start_error = process.Error();
    return run;
  }
  run.started = true;
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{process.TakeStdout(), POLLIN, 0}, {process.TakeStderr(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Until both pipes end, or the child has ended (a process it left behind
  // may hold them), or the limit.
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !process.WaitForExit(std::chrono::milliseconds(0))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // A wait lasts at most 100 ms, so the child's end is noticed soon even when another process
    // keeps a silent pipe open.
    Drain(fds, sinks, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
  }
  if (run.timed_out) {
    kill(-process.Pid(), SIGKILL);  // its own process group, not yet reaped
  } else {
    // Picks up output written just before the child ended. The rounds do not wait and are limited
    // to 20, at most 20 * 16384 = 327680 bytes per pipe, because a process left behind could go on
    // writing without end.
    for (int i = 0; i < 20 && (fds[0].fd >= 0 || fds[1].fd >= 0); ++i) Drain(fds, sinks, 0);
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  std::optional<platform::ExitStatus> status;
  // A child may close both pipes and still run, which ends the loop above before the limit. It
  // gets 10 s to finish and is then killed; after a time-out the group has already had its
  // SIGKILL, so only the wait is repeated.
  while (!(status = process.Wait(std::chrono::seconds(10)))) {
    if (!run.timed_out) process.Kill();
  }
  // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
  run.exit_code = status->exited ? status->code : 128 + status->signal;
  return run;
}

// The order of the tests matters. Output from a run that ended is judged by its content alone,
// whatever the exit code, while output from a run that timed out is ignored because it may be cut
// short.
base::Result<RepairScriptResult> JudgeHelperRun(const ChildRun& run, std::chrono::milliseconds limit) {
  if (!run.started) {
    return base::Fail("Failed to start elevated virtual microphone repair: " + base::OsErrorText(run.start_error));
  }
  if (!run.timed_out && !run.out.empty()) {
    auto result = ReadScriptResult(base::ToValidUtf8(run.out));
    if (!result) return base::Fail("Virtual microphone repair returned an unreadable result: " + result.error());
    return result;
  }
  const std::string err(base::TrimSpace(base::ToValidUtf8(run.err)));
  if (run.timed_out) {
    // The limit is cut to whole seconds for the message: 90000 ms reads as 90 s, 1500 ms as 1 s.
    return base::Fail(fmt::format("Virtual microphone repair did not complete (stopped after {} s).",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!err.empty()) return base::Fail("Virtual microphone repair did not complete: " + err);
  return base::Fail(fmt::format("Virtual microphone repair did not complete (exit code {}).", run.exit_code));
}

base::Result<services::VirtualMicRepair> JudgeRepair(const RepairScriptResult& result,
                                                     const services::VirtualMicDriver& driver, RepairVerdict& verdict) {
  // Both flags are cleared first, so every failure below leaves the caller with no marker to clear
  // or write.
  verdict = RepairVerdict{};
  if (result.error) return base::Fail("Virtual microphone repair failed: " + *result.error);
  // Exit codes 0 and 1 both go on to the endpoint test; any other value, negative ones included,
  // is a failure. The action only chooses the wording here: "install" reads as installation,
  // anything else as update.
  if (result.exit_code != 0 && result.exit_code != 1) {
    return base::Fail(fmt::format("Virtual microphone driver {} failed (devcon exit code {}).",
                                  result.action == "install" ? "installation" : "update", result.exit_code));
  }
  services::VirtualMicRepair repair;
  // A detected endpoint outweighs a requested restart: with both flags set the marker is cleared
  // and no reboot marker is written, though `reboot_required` is still passed on in the reply.
  if (result.endpoint_present) {
    verdict.clear_marker = true;
    repair.message = "The virtual microphone is repaired and detected by the system.";
  } else if (result.reboot_required) {
    verdict.write_reboot_marker = true;
    repair.message = "The driver is updated. Restart your computer to use the virtual microphone.";
  } else {
    return base::Fail(
        "The driver is updated, but the virtual microphone is still unavailable. Restart your computer and try "
        "again.");
  }
  repair.status_code = result.exit_code;
  repair.driver_inf = driver.inf;
  repair.installer = driver.tool;
  repair.action = result.action;
  repair.removed_duplicates = result.removed;
  repair.endpoint_detected = result.endpoint_present;
  repair.reboot_required = result.reboot_required;
  return repair;
}

}  // namespace qm::shell::virtual_mic
