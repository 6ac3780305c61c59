// A log call for conditions that can repeat many times a second: one line per
// key per 10 s, the next one telling how many were suppressed in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/logging/Log.h"

namespace qm::shell::logging {

// The table's bookkeeping for one call with `key`: the number of calls
// suppressed since the key was last logged when this call is to be logged,
// nothing when it is suppressed (or the table's lock is poisoned). At most 256
// keys are kept; a new key beyond them empties the table first. Times come
// from the shell's clock (shell/base/Clock.h).
std::optional<std::uint32_t> ThrottleKey(std::string_view key);

void WriteThrottled(Level level, std::string_view target, std::string_view key, std::string_view message);

template <class... Args>
void LogThrottled(Level level, std::string_view target, std::string_view key, fmt::format_string<Args...> format,
                  Args&&... args) {
  // Counted even while the level is filtered out.
  std::optional<std::uint32_t> repeated = ThrottleKey(key);
  if (!repeated || !Enabled(level, target)) return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (*repeated > 0) message = fmt::format("{} (repeated {} more times before this)", message, *repeated);
  Write(level, target, message);
}

}  // namespace qm::shell::logging
