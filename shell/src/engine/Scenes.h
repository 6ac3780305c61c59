// Scenes: the background sounds the engine loops under the voice, MP3 files
// of <library>/sound/scene. The listing (on the blocking pool) and set_scene
// (SetScene2 with the file's full path, or "" for the off entry "none").
// Files whose names are not valid UTF-8 are neither listed nor applied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/engine/Client.h"
#include "shell/paths/AppDirs.h"
#include "shell/services/Commands.h"

namespace qm::shell::engine::realtime {

inline constexpr std::string_view kNoSceneId = "none";

struct LocalScene {
  std::string id;
  std::string name;
  std::string status;  // always "local"
  std::string source;  // "disabled" for the off entry, else relative to the library
  bool operator==(const LocalScene&) const = default;
};

// The off entry, then the folder's MP3 files sorted by stem.
std::vector<LocalScene> ScanLocalScenes();
std::vector<LocalScene> ScanLocalScenes(const paths::AppDirs& dirs);
// [{"id", "name", "status", "source"}, ...].
base::Json LocalScenesJson(const std::vector<LocalScene>& scenes);

// The path SetScene2 gets for `scene_id`: "" for "none" (nothing read),
// else the first MP3 file in listing order whose stem slugs to the id.
// Errors: "Failed to read scene directory <folder>: <error>", "Unknown
// local scene: <id>".
base::Result<std::string> ScenePath(const paths::AppDirs& dirs, std::string_view scene_id);

// ScenePath, then SetScene2.
base::Result<EngineResult> SetScene(std::string_view scene_id);

// Binds list_local_scenes and set_scene; false when one is missing.
bool BindSceneCommands(services::CommandTable& table);

}  // namespace qm::shell::engine::realtime
