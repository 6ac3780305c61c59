/*
 * Measures one export at a time: MarkExportStarted stores a moment, and RecordFileExport takes it
 * and reports the elapsed time; both reach it through one lock.
 */
#include "shell/engine/ExportUsage.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "shell/base/Clock.h"
#include "shell/base/PoisonLock.h"

namespace qm::shell::app_usage {
namespace {

// Never destroyed, so it stays usable while the process shuts down.
base::PoisonLock<std::optional<base::Instant>>& ExportStartedAt() {
  static auto* started = new base::PoisonLock<std::optional<base::Instant>>();
  return *started;
}

}  // namespace

void MarkExportStarted() {
  auto started = ExportStartedAt().Lock();
  *started = base::GetClock().Now();
}

void RecordFileExport(services::UsageRecorder& usage, std::string_view result) {
  base::Duration elapsed{};
  {
    auto started = ExportStartedAt().Lock();
    const base::Instant now = base::GetClock().Now();
    const std::optional<base::Instant> at = std::exchange(*started, std::nullopt);
    if (!at) return;
    // Otherwise elapsed stays zero, so the unsigned casts below never see a negative value.
    if (now > *at) elapsed = now - *at;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
  base::Json properties = base::Json::object();
  properties["result"] = std::string(result);
  // 2.345678 s splits into 2 s and 345678000 ns, giving 2000 + 345 = 2345.
  properties["duration_ms"] =
      static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
  usage.TrackEvent("file_export", properties);
}

}  // namespace qm::shell::app_usage
