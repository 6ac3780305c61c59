/*
 * Reports an engine state change twice: as a log line whose level depends on the state, and as an
 * event to the app, which is sent whether or not a line was logged.
 */
#include "shell/engine/Status.h"

#include <utility>

#include "shell/base/Json.h"

namespace qm::shell::engine {

std::optional<logging::Level> StatusLogLevel(std::string_view state) {
  using logging::Level;
  // An empty level means "do not log", which differs from a state that is not listed: "restarting"
  // logs nothing, while an unlisted name falls through to Info.
  static constexpr std::pair<std::string_view, std::optional<Level>> kLevels[] = {
      {"crashed", Level::Error},      {"restarting", std::nullopt},        {"port-busy", std::nullopt},
      {"recovered", Level::Info},     {"failed", Level::Error},            {"vst-down", Level::Warn},
      {"vst-recovered", Level::Info}, {"passthrough", Level::Warn},        {"passthrough-cleared", Level::Info},
  };
  for (const auto& [name, level] : kLevels) {
    if (name == state) return level;
  }
  return Level::Info;
}

void EmitEngineStatus(services::AppHandle& app, std::string_view state, std::string_view message,
                      std::uint32_t attempt) {
  if (auto level = StatusLogLevel(state)) {
    logging::Log(*level, kWatchdogTarget, "engine status {}: {}", state, message);
  }
  base::Json payload = base::Json::object();
  payload["state"] = base::JsonText(state);
  payload["message"] = base::JsonText(message);
  payload["attempt"] = attempt;
  app.Emit(kEngineStatusEvent, payload);
}

}  // namespace qm::shell::engine
