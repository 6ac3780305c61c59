/*
 * Alternates a 2 s sleep with two checks: whether the tracked engine has exited, and, if not,
 * whether its service process is still in the process list. An exit leads through the crash report
 * straight into the restart series, and both run on the loop's own thread, so neither check is
 * made until the series ends. The service watch keeps its counts between ticks; they belong to one
 * engine process and are dropped at a crash or when the pid changes.
 */
#include "shell/engine/Watchdog.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "shell/base/Clock.h"
#include "shell/base/TaskPool.h"
#include "shell/engine/Client.h"
#include "shell/engine/Process.h"
#include "shell/engine/Start.h"
#include "shell/engine/Status.h"
#include "shell/logging/Log.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;
using logging::Level;

constexpr auto kTick = 2s;
constexpr auto kBusyWait = 1s;
// With a 2 s tick the service must be gone for roughly 6 to 8 s before it counts as down, so a
// shorter gap goes unreported.
constexpr std::uint32_t kMissesForDown = 4;

void Sleep(base::Duration d) { base::GetSleeper().SleepFor(d); }

// The exit status of the tracked engine when it has exited: its record is
// then taken out of EngineState and dropped.
std::optional<platform::ExitStatus> TakeExited() {
  if (!EngineStateExists()) return std::nullopt;
  // Declared outside the locked block so that the record is destroyed after the lock has been
  // released.
  std::optional<TrackedEngine> gone;
  std::optional<platform::ExitStatus> status;
  {
    auto state = LockEngineState();
    if (state.poisoned() || !*state) return std::nullopt;
    status = (*state)->child.Wait(0ms);
    if (!status) return std::nullopt;
    gone = std::move(*state);
    // A moved-from optional still holds a value; without the reset the next tick would poll an
    // emptied record.
    state->reset();
  }
  return status;
}

class Watchdog {
 public:
  explicit Watchdog(WatchdogNeighbours n) : n_(std::move(n)) {}

  void Run() {
    while (Enabled()) {
      Sleep(kTick);
      // The flag may have been cleared during the sleep, and an exit found after that must not be
      // reported as a crash.
      if (!Enabled()) return;
      if (auto status = TakeExited()) {
        Crashed(*status);
        continue;
      }
      WatchVst();
    }
  }

 private:
  bool Enabled() const { return n_.enabled->Get(); }

  void Crashed(const platform::ExitStatus& status) {
    vst_.Reset();
    const std::string reason = ExitReason(status);
    logging::Log(Level::Error, kWatchdogTarget, "engine exited unexpectedly ({}); restarting", reason);
    // Dropped before the restart, so that later calls connect to the new engine and not over the
    // dead one's channel.
    InvalidateChannel();
    // A death by signal 9 is recorded as 137, the same number ExitReason puts in the text.
    const std::int32_t code = status.exited ? status.code : 128 + status.signal;
    n_.usage.TrackEvent("engine_crash", base::Json{{"exit_code", code}});
    EmitEngineStatus(n_.app, "crashed", fmt::format("Voice engine stopped ({}).", reason), 0);
    RestartSeries();
  }

  // The delay follows a failed attempt: the first attempt starts at once, and the last 16 s pass
  // before "failed" is emitted.
  void RestartSeries() {
    std::uint32_t n = 0;
    for (const std::uint32_t delay : kRestartDelays) {
      ++n;
      if (!Enabled()) return;
      std::string last_busy;
      // Waiting for a foreign port owner uses up no attempt. The loop ends when an engine answers
      // on the port or no owner is reported, and both cases go on to StartEngine.
      for (;;) {
        const std::uint16_t port = EngineGrpcPort();
        if (ProbeEngineReady(port)) break;
        auto sentence = CheckPortOwner(port, n_.usage);
        if (!sentence) break;
        if (!Enabled()) return;
        // The event is repeated each second, but the log gets a line only when the sentence
        // changes.
        if (*sentence != last_busy) {
          logging::Log(Level::Warn, kWatchdogTarget, "engine restart waiting: {}", *sentence);
          last_busy = *sentence;
        }
        EmitEngineStatus(n_.app, "port-busy", *sentence, 0);
        Sleep(kBusyWait);
      }
      if (!Enabled()) return;
      logging::Log(Level::Warn, kWatchdogTarget, "engine restart attempt {}", n);
      EmitEngineStatus(n_.app, "restarting", "Restarting the voice engine...", n);
      auto started = StartEngine(n_.usage);
      // An engine that started without becoming ready counts as a failed attempt too.
      if (started && started.value().ready) {
        (void)n_.events.Start(n_.app);
        EmitEngineStatus(n_.app, "recovered", "Voice engine restarted.", n);
        RecordEngineRestart(n_.usage, "success", n);
        return;
      }
      if (started) {
        logging::Log(Level::Warn, kWatchdogTarget, "engine restart attempt {} did not become ready", n);
      } else {
        logging::Log(Level::Warn, kWatchdogTarget, "engine restart attempt {} failed: {}", n, started.error());
      }
      Sleep(std::chrono::seconds(delay));
    }
    EmitEngineStatus(n_.app, "failed", "The voice engine could not be restarted.", n);
    RecordEngineRestart(n_.usage, "failure", n);
  }

  void WatchVst() {
    const std::optional<pid_t> pid = CurrentEnginePid();
    if (!pid) return;
    if (auto state = vst_.Observe(*pid, n_.processes())) {
      if (*state == "vst-down") {
        EmitEngineStatus(n_.app, *state, "Voice effects service stopped and did not come back.", 0);
      } else {
        EmitEngineStatus(n_.app, *state, "Voice effects are back.", 0);
      }
    }
  }

  WatchdogNeighbours n_;
  VstWatch vst_;
};

}  // namespace

std::string ExitReason(const platform::ExitStatus& status) {
  return fmt::format("exit code {}", status.exited ? status.code : 128 + status.signal);
}

// Down needs an earlier sighting, so an engine that never had the service stays silent. After one,
// misses 1 to 3 return nothing, the 4th returns "vst-down", and down_ then stops the counting
// until the service is found again.
std::optional<std::string_view> VstWatch::Observe(pid_t engine, const std::vector<platform::ProcessEntry>& processes) {
  if (engine != watched_) {
    Reset();
    // Stored after Reset, which sets the watched pid back to 0.
    watched_ = engine;
  }
  bool found = false;
  for (const auto& p : processes) {
    if (p.parent == engine && platform::EqualsIgnoringAsciiCase(p.name, kVstServiceName)) {
      found = true;
      break;
    }
  }
  if (found) {
    seen_ = true;
    // One sighting clears the count: three misses, a sighting and three more misses report
    // nothing.
    misses_ = 0;
    if (down_) {
      down_ = false;
      return "vst-recovered";
    }
    return std::nullopt;
  }
  if (seen_ && !down_ && ++misses_ >= kMissesForDown) {
    down_ = true;
    return "vst-down";
  }
  return std::nullopt;
}

void EngineWatchdog(WatchdogNeighbours neighbours) { Watchdog(std::move(neighbours)).Run(); }

// The task occupies one pool thread until the flag is cleared, and the app, usage and events
// objects it refers to must outlive it.
void SpawnWatchdog(WatchdogNeighbours neighbours) {
  base::CommandPool().Post([n = std::move(neighbours)]() mutable { EngineWatchdog(std::move(n)); });
}

void RecordEngineRestart(services::UsageRecorder& usage, std::string_view result, std::uint32_t attempt) {
  base::Json props = base::Json::object();
  props["result"] = base::JsonText(result);
  props["attempt"] = attempt;
  usage.TrackEvent("engine_restart", props);
}

}  // namespace qm::shell::engine
