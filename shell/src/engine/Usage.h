// Bookkeeping of engine starts and of the AI start time, behind one
// process-wide lock (a poisoned lock is used like a sound one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/base/Clock.h"
#include "shell/base/PoisonLock.h"

namespace qm::shell::engine {

struct EngineUsageState {
  std::optional<std::string> last_failure;  // the last failure reported as a usage event
  std::optional<std::uint32_t> last_ready_pid;
  std::optional<base::Instant> first_attempt_at;  // end of the first start since the last ready one
  std::uint32_t attempts = 0;                     // starts since the last ready one
  std::optional<base::Instant> ai_start_requested_at;
};

base::PoisonLock<EngineUsageState>::Guard LockEngineUsageState();

}  // namespace qm::shell::engine
