/*
 * Takes the built application through its start-up steps, between the making of the window and the
 * loading of its page. SetupApp expects the host to be attached to the app already, or the window
 * is neither fitted nor shown here. The panic hooks go in before the device threads and the
 * watchdog start, so failures there are reported. A refused asset folder or a device thread that
 * fails to start costs a warning, and the remaining steps still run.
 */
#include "shell/run/Setup.h"

#include <unistd.h>

#include <exception>

#include "shell/base/Panic.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Threads.h"
#include "shell/base/Utf8.h"
#include "shell/engine/Watchdog.h"
#include "shell/lifecycle/Lifecycle.h"
#include "shell/logging/Log.h"
#include "shell/logging/LogFile.h"
#include "shell/paths/AppDirs.h"
#include "shell/run/Window.h"

namespace qm::shell::run {
namespace {

constexpr std::string_view kTarget = "quillmere_desk_lib";

// The handler that OnTerminate passes on to. InstallPanicHooks must run just once: a second call
// would store OnTerminate here as its own predecessor, and it would call itself without end.
std::terminate_handler g_previous_terminate = nullptr;

// The log is flushed before the previous handler is called, because that handler is not expected
// to return. The abort covers a missing handler, or one that does return.
[[noreturn]] void OnTerminate() {
  const std::exception_ptr error = std::current_exception();
  base::ReportPanic(error ? base::DescribeException(error) : "terminate called without an active exception");
  logging::Flush();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string_view ArchName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string StartupLine(std::string_view version, long pid, std::string_view log_folder) {
  return fmt::format("Quillmere {} started: PID {}, {} {}, log folder {}", version, pid, kOsName, ArchName(),
                     log_folder);
}

void InstallPanicHooks() {
  logging::InstallPanicHook();
  g_previous_terminate = std::set_terminate(OnTerminate);
}

// The empty test must come first, as front() on an empty string is undefined. The scope is widened
// only after both checks pass.
base::Status AllowAssetFolder(app::AssetScope& scope, const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return base::Fail("not an absolute path");
  if (!base::IsValidUtf8(folder)) return base::Fail("not valid UTF-8");
  scope.Allow(folder);
  return base::Done{};
}

std::vector<std::string> SetupAssetFolders() {
  return {paths::ResolveAppDirs().library_dir + "/icon", paths::AiInstallDir() + "/icon"};
}

// A refused folder is logged and skipped, so the ones after it are still allowed.
void WidenAssetScope(app::AssetScope& scope, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    const base::Status allowed = AllowAssetFolder(scope, folder);
    if (!allowed) logging::Log(logging::Level::Warn, kTarget, "failed to allow asset access to {}: {}", folder, allowed.error());
  }
}

void SetupApp(const SetupNeighbours& n) {
  // 1. The start-up line.
  if (logging::Enabled(logging::Level::Info, kTarget)) {
    // Written after an explicit level check, so the text is not put together when info lines are
    // off.
    logging::Write(logging::Level::Info, kTarget,
                   StartupLine(n.context.package.version, static_cast<long>(getpid()), n.log_folder));
  }
  // 2. The panic hooks.
  InstallPanicHooks();
  // 3. The main window.
  if (webview::Host* host = n.app.host()) FitAndShow(host->window());
  // 4, 5. The telemetry and the start event.
  lifecycle::StartAppTelemetry(n.services.telemetry);
  const bool by_link = !n.deep_links.StartUrls().empty();
  n.services.usage.TrackEvent("app_start",
                              {{"launch_source", base::JsonText(lifecycle::LaunchSource(n.argv, by_link))}});
  // 6. The AI-mode probe; its answer is not needed.
  services::AiCatalog& catalog = n.services.ai_catalog;
  // Posted to the pool so that the start does not wait for the probe. The task holds the catalog
  // by reference, so the services must outlive it.
  base::BlockingPool().Post([&catalog] { base::RunGuarded([&catalog] { (void)catalog.ModeSettings(); }); });
  // 7, 8. The device threads.
  if (const base::Status s = n.services.device_threads.StartDeviceWatcher(n.app); !s) {
    logging::Log(logging::Level::Warn, "quillmere_desk_lib::audio_devices", "failed to spawn audio device watcher: {}",
                 s.error());
  }
  if (const base::Status s = n.services.device_threads.StartVolumeWorker(n.app); !s) {
    logging::Log(logging::Level::Warn, "quillmere_desk_lib::device_volume::imp",
                 "failed to spawn device volume worker: {}", s.error());
  }
  // 9. The engine watchdog.
  engine::SpawnWatchdog({n.app, n.services.usage, n.events});
  // 10. The asset scope.
  WidenAssetScope(n.scope, SetupAssetFolders());
  // 11. Deep links: later ones as they come, then the ones of this start.
  services::Account& account = n.services.account;
  // The listener keeps a reference to the account for as long as the deep links exist, so the
  // account must live as long. Entries that are not texts are skipped.
  n.deep_links.Listen([&account](const base::Json& urls) {
    if (!urls.is_array()) return;
    for (const base::Json& url : urls) {
      if (url.is_string()) account.HandleDeepLink(url.get<std::string>());
    }
  });
  // The links of this start are never sent to listeners, so they are handed to the account here.
  for (const std::string& url : n.deep_links.StartUrls()) account.HandleDeepLink(url);
  // The start-up's lines reach the file now, not at the first flush.
  logging::Flush();
}

}  // namespace qm::shell::run
