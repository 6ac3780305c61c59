/*
 * Lends out the process's single usage state under its lock; the object is created on first use
 * and never freed.
 */
#include "shell/engine/Usage.h"

namespace qm::shell::engine {

base::PoisonLock<EngineUsageState>::Guard LockEngineUsageState() {
  static auto* state = new base::PoisonLock<EngineUsageState>();
  return state->Lock();
}

}  // namespace qm::shell::engine
