/*
 * Lists the scene files of the library and tells the engine which one to play. An id is not stored
 * anywhere: the listing derives it from the file's stem, and setting a scene scans the folder
 * again and derives the ids anew until one matches. Both directions must therefore use the same
 * file filter, stem and slug functions, or a listed id would no longer be found.
 */
#include "shell/engine/Scenes.h"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>

#include "shell/base/Files.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Table.h"
#include "shell/downloads/Listing.h"
#include "shell/engine/PresetsLocalFiles.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::engine::realtime {
namespace {

// The folder's MP3 files in listing order, those with a valid UTF-8 name.
std::vector<std::string> SceneFiles(const std::string& folder) {
  std::vector<std::string> files = paths::ListMp3Files(folder);
  std::erase_if(files, [](const std::string& path) {
    // Checks the file name alone, not the folders above it. Without a slash rfind gives npos, and
    // npos + 1 wraps to 0, so the whole text is checked.
    return !base::IsValidUtf8(std::string_view(path).substr(path.rfind('/') + 1));
  });
  return files;
}

}  // namespace

std::vector<LocalScene> ScanLocalScenes() { return ScanLocalScenes(paths::ResolveAppDirs()); }

std::vector<LocalScene> ScanLocalScenes(const paths::AppDirs& dirs) {
  std::vector<LocalScene> out;
  out.push_back({std::string(kNoSceneId), "None", "local", "disabled"});
  auto files = SceneFiles(downloads::SceneSoundDir(dirs.library_dir));
  SortByStem(files);
  for (const auto& file : files) {
    const std::string stem = FileStemText(file);
    // A file called "None.mp3" is left out because ScenePath answers that id with the empty path
    // before it looks at files.
    if (base::EqualsIgnoringAsciiCase(stem, kNoSceneId)) continue;
    out.push_back({paths::SlugifyName(stem), stem, "local", downloads::RelativePathString(dirs.library_dir, file)});
  }
  return out;
}

base::Json LocalScenesJson(const std::vector<LocalScene>& scenes) {
  base::Json out = base::Json::array();
  for (const auto& s : scenes) {
    out.push_back({{"id", s.id}, {"name", s.name}, {"status", s.status}, {"source", s.source}});
  }
  return out;
}

base::Result<std::string> ScenePath(const paths::AppDirs& dirs, std::string_view scene_id) {
  if (scene_id == kNoSceneId) return std::string();
  const std::string folder = downloads::SceneSoundDir(dirs.library_dir);
  // ListMp3Files returns a plain list with no error, so the folder is opened once here just to
  // tell an unreadable folder from an unknown id.
  if (DIR* dir = opendir(folder.c_str())) {
    closedir(dir);
  } else {
    return base::Fail(fmt::format("Failed to read scene directory {}: {}", folder, base::OsErrorText(errno)));
  }
  for (const auto& file : SceneFiles(folder)) {
    // The files are not sorted here, so when two stems give the same slug, the first in listing
    // order wins.
    if (paths::SlugifyName(FileStemText(file)) == scene_id) return file;
  }
  return base::Fail(fmt::format("Unknown local scene: {}", scene_id));
}

base::Result<EngineResult> SetScene(std::string_view scene_id) {
  auto path = ScenePath(paths::ResolveAppDirs(), scene_id);
  if (!path) return base::Fail(path.error());
  rudadazo::SceneRequest2 request;
  request.set_path(path.value());
  auto answer = CallEngine("SetScene2", &rudadazo::fmod::Stub::SetScene2, request);
  if (!answer) return base::Fail(answer.error());
  return EngineResult{answer.value().endpoint, answer.value().reply.code()};
}

bool BindSceneCommands(services::CommandTable& table) {
  using commands::BindCommand;
  using services::CommandCall;
  bool bound = BindCommand(table, "list_local_scenes", [](const CommandCall&) -> base::Result<base::Json> {
    // The folder is read on the pool, but get() makes this command wait for it; a failed task
    // comes back as the command's error.
    auto scan = base::BlockingPool().Spawn([] { return ScanLocalScenes(); }).get();
    if (!scan) return base::Fail(scan.error());
    return LocalScenesJson(scan.value());
  });
  // The &= still runs this binding when the first one failed, so one missing command does not keep
  // the other from being bound.
  bound &= BindCommand(table, "set_scene", [](const CommandCall& call) -> base::Result<base::Json> {
    auto result = SetScene(call.args.Get<std::string>(0));
    if (!result) return base::Fail(result.error());
    return SerializeEngineResult(result.value());
  });
  return bound;
}

}  // namespace qm::shell::engine::realtime
