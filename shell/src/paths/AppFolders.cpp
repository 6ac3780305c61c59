/*
 * Builds the cache and config folders by one rule, given a variable and a fallback below the home
 * folder.
 */
#include "shell/paths/AppFolders.h"

#include "platform/Paths.h"
#include "shell/base/Env.h"

namespace qm::shell::paths {
namespace {

std::optional<std::string> AppFolder(const char* variable, const char* home_relative) {
  std::optional<std::string> root = base::EnvText(variable);
  // The order matters: front() may only be called on text known to be present and not empty.
  if (!root || root->empty() || root->front() != '/') {
    const std::string home = platform::HomeDir();
    if (home.empty()) return std::nullopt;
    root = platform::JoinPath(home, home_relative);
  }
  return platform::JoinPath(*root, kAppIdentifier);
}

}  // namespace

std::optional<std::string> AppCacheDir() { return AppFolder("XDG_CACHE_HOME", ".cache"); }
std::optional<std::string> AppConfigDir() { return AppFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace qm::shell::paths
