#include "shell/logging/LogFile.h"

#include <glib.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <memory>
#include <mutex>

#include "platform/Paths.h"
#include "shell/base/Panic.h"
#include "shell/logging/Format.h"
#include "shell/logging/Log.h"

namespace qm::shell::logging {
namespace {

GLogWriterOutput GlibWriter(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  Level level = Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING) level = Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = Level::Info;
  if (!Enabled(level, kToolkitTarget)) return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(fields[i].length));
    (key == "MESSAGE" ? message : domain) = std::move(text);
  }
  Write(level, kToolkitTarget, domain.empty() ? message : domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

base::Result<std::string> ResolveLogDir() {
  const std::string base_dir = platform::LocalAppDataBase();
  if (base_dir.empty()) return base::Fail("Cannot resolve the log folder: the home folder is unknown");
  return platform::JoinPath(base_dir, "com.orvena.quillmere/logs");
}

base::Result<std::string> OpenLogFile(const std::string& dir, std::size_t max_bytes, std::size_t rotated_files) {
  if (!platform::MakeDirs(dir)) return base::Fail("cannot create the log folder " + dir);
  const std::string path = platform::JoinPath(dir, "Quillmere.log");
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, rotated_files);
    sink->set_formatter(std::make_unique<RecordFormatter>());
    LogFilter filter;
    SetModuleFilter(filter);
    SetFilter(std::move(filter));
    AddSink(std::move(sink));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return path;
}

void InstallGlibLogWriter() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(GlibWriter, nullptr, nullptr); });
}

void InstallPanicHook() {
  auto previous = std::make_shared<base::PanicHook>();
  *previous = base::SetPanicHook([previous](std::string_view description) {
    Log(Level::Error, kShellTarget, "panic: {}", description);
    if (*previous) (*previous)(description);
  });
}

}  // namespace qm::shell::logging
