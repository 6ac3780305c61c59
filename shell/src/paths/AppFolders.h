// The application's own cache and config folders (the desktop framework's
// path resolver): $XDG_CACHE_HOME, else ~/.cache, and $XDG_CONFIG_HOME, else
// ~/.config, each followed by the application identifier. A variable that
// is empty or not an absolute path is ignored; without it and without a home
// folder there is no such folder. Resolved afresh at every call; nothing is
// created.
#pragma once

#include <optional>
#include <string>

namespace qm::shell::paths {

inline constexpr const char* kAppIdentifier = "com.orvena.quillmere";

std::optional<std::string> AppCacheDir();
std::optional<std::string> AppConfigDir();

}  // namespace qm::shell::paths
