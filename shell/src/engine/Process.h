// The engine this shell started (EngineState), the engine job, the stop and
// the shutdown log.
//
// EngineState exists from the first engine start that locks it; it holds at
// most one tracked engine. The job is one process-wide platform::Job: its
// members die with the shell (each child's death signal) and ending it kills
// every member's group and descendants. Control code: the stop blocks its
// caller for up to 1.5 s plus the engine's end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"
#include "shell/base/PoisonLock.h"
#include "shell/engine/Launch.h"

namespace qm::shell::engine {

// Target of the shutdown-log mirror lines.
inline constexpr std::string_view kShutdownLogTarget = "engine::process";
// Above this size the shutdown log is emptied before the next line.
inline constexpr std::uint64_t kShutdownLogLimit = 262144;

struct TrackedEngine {
  platform::Process child;
  std::string engine_exe;
  std::unique_ptr<MainMutexHandle> main_mutex;
};

using EngineState = base::PoisonLock<std::optional<TrackedEngine>>;

// Creates EngineState on first use and locks it; the guard tells whether it
// was poisoned.
EngineState::Guard LockEngineState();
bool EngineStateExists();
// The tracked engine's pid (whether or not it still runs); none before any
// start, with a poisoned lock, or when nothing is tracked.
std::optional<pid_t> CurrentEnginePid();

// "[<ms since 1970> pid=<pid>] <message>" appended to
// <local_data_dir>/logs/Quillmere.shutdown.log (emptied first when larger
// than 256 KiB), and logged at Info. Never fails.
void WriteShutdownLog(std::string_view message);
// The shutdown log of freshly resolved folders.
std::string ShutdownLogPath();

// Stops the tracked engine: resets its exit event, waits up to 1.5 s for it,
// ends the job (and the engine if it still runs), waits for it without
// limit, sets the event again. Each step's line goes to the shutdown log.
void ShutdownEngine();

void AssignToEngineJob(const platform::Process& child);
// Kills every process of the job (and their descendants).
void TerminateEngineJob();
bool IsInEngineJob(const platform::Process& child);

}  // namespace qm::shell::engine
