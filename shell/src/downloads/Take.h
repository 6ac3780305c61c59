// Internal: `target = value of expression`, or return its error sentence
// from the enclosing function (which returns a base::Result or Status).
#pragma once

#include <utility>

#include "shell/base/Result.h"

#define QM_TAKE(target, expression)                                \
  do {                                                             \
    auto taken_ = (expression);                                    \
    if (!taken_) return ::qm::shell::base::Fail(taken_.error());   \
    target = std::move(taken_.value());                            \
  } while (0)
