// Internal: runs a step on the blocking pool and waits for it; a panic of
// the step is "Download worker failed: <text>".
#pragma once

#include <string>
#include <utility>

#include "shell/base/Result.h"
#include "shell/base/TaskPool.h"

namespace qm::shell::downloads {

template <class F>
auto RunBlockingStep(F step, const char* prefix = "Download worker failed: ") -> decltype(step()) {
  using R = decltype(step());
  auto outer = base::BlockingPool().Spawn([step = std::move(step)]() mutable { return base::Result<R>(step()); }).get();
  if (!outer) return base::Fail(prefix + outer.error());
  return std::move(outer.value());
}

}  // namespace qm::shell::downloads
