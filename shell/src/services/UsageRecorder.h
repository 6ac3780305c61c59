// Usage events (the telemetry recorder keeps the catalogued names only).
#pragma once

#include <string_view>

#include "shell/base/Json.h"

namespace qm::shell::services {

class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  // Hands the event over; no result, no failure reaches the caller.
  virtual void TrackEvent(std::string_view name, const base::Json& properties) = 0;
};

}  // namespace qm::shell::services
