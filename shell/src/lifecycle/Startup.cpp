// The start-up steps before the window: the predecessor wait, the launch
// source and the telemetry start.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include "shell/lifecycle/Lifecycle.h"
#include "shell/logging/Log.h"

namespace qm::shell::lifecycle {
namespace {

constexpr std::string_view kTelemetryTarget = "quillmere_desk_lib::telemetry";

// The limit is checked after each digit, so `value` stays far below what 64 bits hold however long
// the text is. For "4294967296" the last step gives 429496729 * 10 + 6, one above the limit, and
// the result is none.
std::optional<std::uint32_t> ParseU32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void TelemetryWarning(std::string_view failure) {
  logging::Log(logging::Level::Warn, kTelemetryTarget, "[telemetry] local initialization failed: {}", failure);
}

}  // namespace

std::optional<std::uint32_t> PredecessorPid(const Args& args) {
  for (const auto& a : args) {
    if (!StartsWith(a, kAfterPidSwitch)) continue;
    // A switch with an unusable number is skipped, not final: "--after-pid=x" followed by
    // "--after-pid=+42" gives 42.
    if (auto pid = ParseU32(std::string_view(a).substr(kAfterPidSwitch.size()))) return pid;
  }
  return std::nullopt;
}

bool WaitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds bound) {
  // Larger values would turn negative in the signed pid_t.
  if (pid == 0 || pid > 0x7fffffffU) return true;  // no such process
  // The descriptor refers to this one process, so a later reuse of the pid cannot prolong the
  // wait; it becomes readable when the process ends. A failed open counts as ended, whatever the
  // cause.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  for (;;) {
    // Worked out anew in each round, so that interrupting signals do not stretch the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Clamped at 0 because poll takes a negative timeout as waiting without end; at 0 it still
    // checks once.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) {
      ended = true;
      break;
    }
    // Only an interrupted poll is repeated; a timeout or another error leaves `ended` false.
    if (n == 0 || errno != EINTR) break;
  }
  ::close(fd);
  return ended;
}

void WaitForPredecessor(const Args& args, std::chrono::milliseconds bound) {
  if (const auto pid = PredecessorPid(args)) WaitForProcessEnd(*pid, bound);
}

// Looks at the prefix alone, so "--after-pid=x" is a relaunch here although PredecessorPid finds
// no pid in it. A relaunch also takes precedence over a deep link.
std::string_view LaunchSource(const Args& args, bool started_by_deep_link) {
  for (const auto& a : args) {
    if (StartsWith(a, kAfterPidSwitch)) return "relaunch";
  }
  return started_by_deep_link ? "deep_link" : "normal";
}

// Each step needs the one before it, so the first failure logs its warning and ends the sequence.
// A missing endpoint is only noted, and the remaining steps still run.
void StartAppTelemetry(services::TelemetryStore& telemetry) {
  if (telemetry.Initialised()) return;
  if (auto init = telemetry.Init("app"); !init) return TelemetryWarning(init.error());
  if (auto start = telemetry.RecordAppStart(); !start) return TelemetryWarning(start.error());
  if (!telemetry.HasUploadEndpoint()) {
    logging::Log(logging::Level::Info, kTelemetryTarget, "[telemetry] first-party endpoint unconfigured; events remain local");
  }
  // A refusal here returns before the uploader is started for this store.
  if (!telemetry.MakeProcessWide()) return TelemetryWarning("telemetry initialized twice");
  telemetry.SpawnUploader();
}

}  // namespace qm::shell::lifecycle
