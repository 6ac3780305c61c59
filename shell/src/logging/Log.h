// The shell's logging facade: records of a level, a target (a module path
// such as "quillmere_desk_lib::engine::process", or an explicit one such as
// "engine::stdout" or "webview") and a message, filtered by level and written
// to every sink (spdlog sinks carrying RecordFormatter, Format.h).
//
// Any thread may log. Control code only: never on an audio thread.
#pragma once

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::shell::logging {

// In order of detail; a filter's level lets that level and the ones above it
// through.
enum class Level { Off, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

// The target of the window toolkit's own messages (GLib, GTK, WebKit).
inline constexpr std::string_view kToolkitTarget = "gtk";
// The shell's own target.
inline constexpr std::string_view kShellTarget = "quillmere_desk_lib";

struct LogFilter {
  Level global = Level::Info;
  // Target prefixes ("a::b" covers "a::b" and "a::b::c") with their levels.
  std::vector<std::pair<std::string, Level>> targets;
};

// Sets `target`'s level, replacing an earlier entry for it.
void SetTargetLevel(LogFilter& filter, std::string target, Level level);
// Limits the toolkit's target to Error.
void SetModuleFilter(LogFilter& filter);

// The filter in force (Info and the toolkit at Error by default).
void SetFilter(LogFilter filter);
bool Enabled(Level level, std::string_view target);

void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);
void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void Flush();

// Writes the record when the filter lets it through.
void Write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void Log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(level, target)) return;
  Write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qm::shell::logging
