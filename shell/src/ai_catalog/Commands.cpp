/*
 * Binds the command names to the catalog, mode, download and audition functions and turns their
 * answers into JSON or an error text. Local file reads and mode detection go through RunBlocking,
 * which waits for a job on the blocking pool; the catalog refresh, the downloads and the audition
 * calls are made directly on the calling thread. The handlers run long after binding and hold
 * references to the hardware probe and the usage recorder, so both must outlive the command
 * table's use.
 */
#include "shell/ai_catalog/Commands.h"

#include <filesystem>
#include <utility>

#include "platform/Paths.h"
#include "shell/ai_catalog/Audition.h"
#include "shell/ai_catalog/BaseModule.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/ai_catalog/Lists.h"
#include "shell/ai_catalog/Mode.h"
#include "shell/ai_catalog/ModelDownload.h"
#include "shell/ai_catalog/Summary.h"
#include "shell/base/Files.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Table.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppFolders.h"

namespace qm::shell::ai_catalog {
namespace {

using base::Json;
using services::CommandCall;

// A job's own answer, kept apart from the pool's report of a job that
// panicked.
template <class T>
struct Answer {
  // Fails when the job ran and refused, while the pool's outer result fails when the job broke
  // off. The split lets set_ai_mode_preference put "AI mode update failed: " before the second
  // kind only.
  base::Result<T> result;
};

// Blocks the caller until the job has ended, which is why jobs may capture the caller's locals and
// parameters by reference.
template <class F>
auto RunBlocking(F job) {
  return base::BlockingPool().Spawn(std::move(job)).get();
}

// Works on whichever catalog is already on disk. The cache folder may be absent here:
// LoadAiCatalog can still choose the environment's or the shipped file, and the voices order is
// then empty.
base::Result<Json> Preflight(std::optional<std::uint64_t> limit, HardwareProbe& hardware) {
  auto answer = RunBlocking([limit, &hardware]() -> Answer<AiCatalogSummary> {
    const auto cache_dir = AiCacheDir();
    const bool quality = AiModeQuality(hardware);
    auto source = LoadAiCatalog(cache_dir);
    if (!source) return {base::Fail(source.error())};
    const std::string path = base::ToValidUtf8(source.value().path);
    auto bytes = base::ReadFileBytes(source.value().path);
    if (!bytes) return {base::Fail("Failed to read AI catalog " + path + ": " + bytes.error())};
    return {BuildCatalogSummary(std::move(bytes.value()), path, source.value().kind, limit,
                                LoadVoicesOrder(cache_dir, quality))};
  });
  // The outer result is tested first because value() holds an Answer only if the job finished; the
  // inner result is the job's own success or failure.
  if (!answer) return base::Fail(answer.error());
  if (!answer.value().result) return base::Fail(answer.value().result.error());
  return CatalogSummaryJson(answer.value().result.value());
}

base::Result<Json> Refresh(std::optional<std::uint64_t> limit, HardwareProbe& hardware, const RefreshTimeouts& timeouts) {
  const auto cache_dir = AiCacheDir();
  // Unlike the preflight, a refresh cannot go on without a cache folder, so this fails before any
  // other work.
  if (!cache_dir) return base::Fail("Failed to resolve app cache dir for AI catalog");
  // The mode is settled first because RefreshCatalog needs it as an argument.
  auto quality = RunBlocking([&hardware] { return AiModeQuality(hardware); });
  if (!quality) return base::Fail(quality.error());
  auto summary = RefreshCatalog(*cache_dir, limit, quality.value(), timeouts);
  if (!summary) {
    logging::Log(logging::Level::Warn, logging::kShellTarget, "AI catalog refresh failed; keeping the cached catalog: {}",
                 summary.error());
    return base::Fail(summary.error());
  }
  return CatalogSummaryJson(summary.value());
}

// Stores the preference and returns the settings that follow from it. A failure at any step
// returns before the settings are built, so the caller does not report a switch that was not
// saved.
Answer<AiModeSettings> SavePreference(services::AiMode preference, HardwareProbe& hardware) {
  const auto config_dir = paths::AppConfigDir();
  if (!config_dir) return {base::Fail("App config dir is unavailable")};
  std::error_code ec;
  // The folder has to exist before the file is written into it. One that is already there is not
  // an error.
  std::filesystem::create_directories(*config_dir, ec);
  if (ec) {
    return {base::Fail("Failed to create config dir " + base::ToValidUtf8(*config_dir) + ": " +
                       base::OsErrorText(ec.value()))};
  }
  const std::string path = platform::JoinPath(*config_dir, kAiModeFile);
  if (auto written = base::ReplaceFile(path, PreferenceFileText(preference)); !written) {
    return {base::Fail("Failed to write AI mode preference " + base::ToValidUtf8(path) + ": " + written.error())};
  }
  // Computed from the preference just written and the probe's snapshot; the file is not read back.
  return {ResolveAiMode(preference, hardware.Snapshot())};
}

}  // namespace

bool BindAiCatalogCommands(services::CommandTable& table, services::UsageRecorder& usage, const CommandSetup& setup) {
  using commands::BindCommand;
  // A reference to the probe object itself, not to the `setup` field, so the handlers' captures
  // stay valid after this function returns.
  HardwareProbe& hardware = setup.hardware ? *setup.hardware : SystemHardware();
  // Copied, and captured by value below, because `setup` may be a temporary (its default argument
  // is one) that is gone when a command runs.
  const RefreshTimeouts timeouts = setup.refresh;
  bool bound = BindCommand(table, "list_ai_voice_preflight", [&hardware](const CommandCall& call) {
    return Preflight(call.args.Optional<std::uint64_t>(0), hardware);
  });
  // `&=` has no short circuit: after one name fails to bind, the remaining commands are still
  // bound and the result stays false.
  bound &= BindCommand(table, "refresh_ai_voice_catalog", [&hardware, timeouts](const CommandCall& call) {
    return Refresh(call.args.Optional<std::uint64_t>(0), hardware, timeouts);
  });
  bound &= BindCommand(table, "list_featured_rows", [](const CommandCall&) -> base::Result<Json> {
    // The loader's answer goes straight into the JSON function, so only a failure of the pool job
    // becomes an error here. The two builtin lists below work the same way.
    auto rows = RunBlocking([] { return FeaturedRowsJson(LoadFeaturedRows(AiCacheDir())); });
    if (!rows) return base::Fail(rows.error());
    return std::move(rows.value());
  });
  bound &= BindCommand(table, "list_builtin_sounds", [](const CommandCall&) -> base::Result<Json> {
    auto list = RunBlocking([] { return BuiltinListJson(LoadBuiltinSounds(AiCacheDir())); });
    if (!list) return base::Fail(list.error());
    return std::move(list.value());
  });
  bound &= BindCommand(table, "list_builtin_icons", [](const CommandCall&) -> base::Result<Json> {
    auto list = RunBlocking([] { return BuiltinListJson(LoadBuiltinIcons(AiCacheDir())); });
    if (!list) return base::Fail(list.error());
    return std::move(list.value());
  });
  bound &= BindCommand(table, "get_ai_mode_settings", [&hardware](const CommandCall&) -> base::Result<Json> {
    auto settings = RunBlocking([&hardware] { return LoadAiModeSettings(paths::AppConfigDir(), hardware); });
    if (!settings) return base::Fail("AI mode detection failed: " + settings.error());
    return AiModeSettingsJson(settings.value());
  });
  bound &= BindCommand(table, "set_ai_mode_preference", [&hardware, &usage](const CommandCall& call) -> base::Result<Json> {
    // The choice's index is cast directly to the enum, so the order of the argument's choices must
    // match the order of the AiMode values. Reordering one alone would save the wrong mode.
    const auto preference = static_cast<services::AiMode>(call.args.Get<services::ArgChoice>(0).index);
    auto answer = RunBlocking([preference, &hardware] { return SavePreference(preference, hardware); });
    if (!answer) return base::Fail("AI mode update failed: " + answer.error());
    if (!answer.value().result) return base::Fail(answer.value().result.error());
    const AiModeSettings& settings = answer.value().result.value();
    Json properties = Json::object();
    properties["preference"] = std::string(AiModePreferenceText(preference));
    // Reports the mode in effect after resolving, which can differ from what the preference asks
    // for. The event is sent only once the save has succeeded.
    properties["gpu"] = settings.effective_quality;
    usage.TrackEvent("ai_mode_switch", properties);
    return AiModeSettingsJson(settings);
  });
  bound &= BindCommand(table, "download_ai_voice", [&usage](const CommandCall& call) {
    // The second argument may be missing and is passed on as absent; no default is filled in here.
    return DownloadAiVoice(call.args.Get<std::string>(0), call.args.Optional<std::int32_t>(1), call.app, usage);
  });
  bound &= BindCommand(table, "download_ai_base_module",
                       [&usage](const CommandCall& call) { return DownloadAiBaseModule(call.app, usage); });
  bound &= BindCommand(table, "prepare_ai_audition", [](const CommandCall& call) -> base::Result<Json> {
    auto path = PrepareAiAudition(call.args.Get<std::string>(0));
    if (!path) return base::Fail(path.error());
    return Json(path.value());
  });
  bound &= BindCommand(table, "prepare_builtin_audition", [](const CommandCall& call) -> base::Result<Json> {
    auto path = PrepareBuiltinAudition(call.args.Get<std::string>(0));
    if (!path) return base::Fail(path.error());
    return Json(path.value());
  });
  return bound;
}

}  // namespace qm::shell::ai_catalog
