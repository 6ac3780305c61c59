// The AI folders. Nothing here creates a folder; every call resolves afresh.
#pragma once

#include <optional>
#include <string>

namespace qm::shell::ai_catalog {

// The application cache folder followed by "ai"; none when the cache folder
// cannot be resolved.
std::optional<std::string> AiCacheDir();
// QUILLMERE_AI_INSTALL_DIR as it is (also blank), else <materials>/ai.
std::string AiInstallDir();
// The AI base-module folder below the local-data folder (or the override).
std::string ResolvedAiModuleDir();
// QUILLMERE_AI_RESOURCE_DIR as it is, else the resources folder followed by
// "ai".
std::string AiResourceDir();

}  // namespace qm::shell::ai_catalog
