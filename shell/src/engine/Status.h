// The front-end event "engine-status" {state, message, attempt}: the one
// function that writes its log line (by the state's level) and emits it
// through the application handle. Without a window the emission reaches
// nobody and the caller goes on. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/logging/Log.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::engine {

inline constexpr std::string_view kWatchdogTarget = "quillmere_desk_lib::engine::watchdog";
inline constexpr std::string_view kEngineStatusEvent = "engine-status";

// The level of a state's line; none for "restarting" and "port-busy"; Info
// for a state outside the table.
std::optional<logging::Level> StatusLogLevel(std::string_view state);

// Logs "engine status <state>: <message>" (when the state has a level) and
// emits "engine-status".
void EmitEngineStatus(services::AppHandle& app, std::string_view state, std::string_view message,
                      std::uint32_t attempt);

}  // namespace qm::shell::engine
