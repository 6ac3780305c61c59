// The building blocks of a recorded event: the catalogue with each event's
// allowed properties and their value rules, the common properties, the
// event record and the capped queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Result.h"
#include "shell/telemetry/Records.h"
#include "shell/telemetry/Telemetry.h"

namespace qm::shell::telemetry {

inline constexpr std::size_t kQueueCap = 5000;
inline constexpr std::uint64_t kMaxDurationMs = 604'800'000;  // seven days
inline constexpr const char* kSchemaVersion = "1.1";

// The allowed property keys of a catalogued event; nothing for other names.
const std::vector<std::string_view>* AllowedProperties(std::string_view name);

// The entry when `key` is allowed and its value passes the key's rule.
std::optional<std::pair<std::string, base::JsonValue>> CheckEventProperty(const std::vector<std::string_view>& allowed,
                                                                         std::string_view key,
                                                                         const base::Json& value);
// The accepted entries of an object (nothing for any other value).
base::JsonValue FilterEventProperties(const base::Json& properties, const std::vector<std::string_view>& allowed);

// Adds the common properties of `session`, replacing entries of the same key.
void CommonProperties(const TelemetrySession& session, base::JsonValue& properties);

base::Result<Event> NewEvent(const std::string& session_id, const Identity& identity, std::string_view name,
                             base::JsonValue properties, std::chrono::system_clock::time_point now);

// Appends; a queue that held kQueueCap or more loses its oldest event.
void AppendEvent(Disk& disk, Event event);

}  // namespace qm::shell::telemetry
