// The application's set-up, run once on the main thread when the
// application starts: the start-up line, the panic hook, the main window
// fitted, shown and focused, the telemetry start and the start event, the
// AI-mode probe, the device threads, the engine watchdog, the asset scope's
// icon folders and the deep-link listener. It starts neither the engine nor
// its event stream (the page does), nor an update check, nor a tray icon.
// Every failure is logged and the start goes on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app/AppContext.h"
#include "shell/app/AssetScope.h"
#include "shell/base/Result.h"
#include "shell/commands/EventStream.h"
#include "shell/run/App.h"
#include "shell/run/DeepLink.h"
#include "shell/services/Services.h"

namespace qm::shell::run {

// "linux" and the architecture of the build ("x86_64", "aarch64", ...).
inline constexpr std::string_view kOsName = "linux";
std::string_view ArchName();

// "Quillmere <version> started: PID <pid>, linux <arch>, log folder <folder>".
std::string StartupLine(std::string_view version, long pid, std::string_view log_folder);

// Logging the panics of tasks and threads (their boundaries catch them) and
// of an exception that ends the process (std::set_terminate).
void InstallPanicHooks();

// Adds `folder` and everything below it to the scope; refused unless it is
// an absolute path of valid UTF-8.
base::Status AllowAssetFolder(app::AssetScope& scope, const std::string& folder);

// The icon folders set-up adds: the library's, then the AI install folder's.
std::vector<std::string> SetupAssetFolders();
// Allows each folder in order; a refused one is logged ("failed to allow
// asset access to <folder>: <why>") and the next is still tried.
void WidenAssetScope(app::AssetScope& scope, const std::vector<std::string>& folders);

struct SetupNeighbours {
  const app::AppContext& context;
  App& app;
  services::Services services;
  commands::EventStream& events;
  app::AssetScope& scope;
  DeepLinks& deep_links;
  std::vector<std::string> argv;  // this process's, program path first
  std::string log_folder;         // the folder, or why it is unknown
};

void SetupApp(const SetupNeighbours& n);

}  // namespace qm::shell::run
