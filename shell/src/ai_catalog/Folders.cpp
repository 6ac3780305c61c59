/*
 * Works out the AI cache, install, module and resource folders from environment overrides and the
 * application's own folders.
 */
#include "shell/ai_catalog/Folders.h"

#include "platform/Paths.h"
#include "shell/base/Env.h"
#include "shell/paths/AppDirs.h"
#include "shell/paths/AppFolders.h"

namespace qm::shell::ai_catalog {

std::optional<std::string> AiCacheDir() {
  auto cache = paths::AppCacheDir();
  if (!cache) return std::nullopt;
  return platform::JoinPath(*cache, "ai");
}

std::string AiInstallDir() { return paths::AiInstallDir(); }

std::string ResolvedAiModuleDir() { return paths::AiModuleDir(paths::ResolveAppDirs().local_data_dir); }

std::string AiResourceDir() {
  // The override names the AI folder itself, so "ai" is not appended to it.
  if (auto dir = base::EnvText("QUILLMERE_AI_RESOURCE_DIR")) return *dir;
  const std::string exe = platform::ExecutablePath();
  // An unknown executable path is passed on as none, not as an empty path.
  return platform::JoinPath(paths::FindResourcesDir(exe.empty() ? std::nullopt : std::optional<std::string>(exe)), "ai");
}

}  // namespace qm::shell::ai_catalog
