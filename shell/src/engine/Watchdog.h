// The engine watchdog: every 2 s it checks whether the engine this shell
// started has exited (a crash: reported, then a restart series of up to 5
// attempts 1, 2, 4, 8 and 16 s apart, waiting without limit while another
// program holds the port), and watches that the engine's VST host service
// (a child of the engine named OrveVstSvc, ASCII case ignored) keeps running.
// Everything it sees goes to the page as "engine-status" and to the usage
// recorder. It ends when it finds its flag cleared (ENGINE_WATCHDOG_ENABLED):
// after each 2 s sleep, at the start of each attempt, during a port-busy
// wait and before each start.
//
// Control code: one long task; sleeps go through base::GetSleeper().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "shell/base/Flags.h"
#include "shell/commands/EventStream.h"
#include "shell/services/AppHandle.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::engine {

inline constexpr std::string_view kVstServiceName = "OrveVstSvc";
inline constexpr std::uint32_t kRestartDelays[] = {1, 2, 4, 8, 16};  // seconds

// "exit code <n>"; a death by signal s is exit code 128+s.
std::string ExitReason(const platform::ExitStatus& status);

// The VST host service watch of one engine process: seen once, then missed
// on 4 ticks in a row, it is down; found again, it has recovered.
class VstWatch {
 public:
  // One tick: the state to emit ("vst-down", "vst-recovered") or none.
  std::optional<std::string_view> Observe(pid_t engine, const std::vector<platform::ProcessEntry>& processes);
  void Reset() { *this = VstWatch(); }

 private:
  pid_t watched_ = 0;
  std::uint32_t misses_ = 0;
  bool seen_ = false;
  bool down_ = false;
};

struct WatchdogNeighbours {
  services::AppHandle& app;
  services::UsageRecorder& usage;
  commands::EventStream& events;
  // What tests replace: the flag that ends the watchdog, the process list.
  const base::ClearOnceFlag* enabled = &base::ENGINE_WATCHDOG_ENABLED;
  std::function<std::vector<platform::ProcessEntry>()> processes = [] { return platform::ProcessSnapshot(); };
};

// Runs the watchdog on the calling thread until its flag is cleared.
void EngineWatchdog(WatchdogNeighbours neighbours);
// Runs it as one task on the command pool.
void SpawnWatchdog(WatchdogNeighbours neighbours);

// "engine_restart" {"result", "attempt"}.
void RecordEngineRestart(services::UsageRecorder& usage, std::string_view result, std::uint32_t attempt);

}  // namespace qm::shell::engine
