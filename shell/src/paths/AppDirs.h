// The shell's folders, resolved afresh at every call from the executable's
// path, the environment and the file system (nothing is cached, nothing is
// created). The Windows-style roots and their XDG stand-ins come from the
// platform library, so the shell and the engine agree on them. Paths are
// UTF-8 texts joined with "/".
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/services/AiCatalog.h"

namespace qm::shell::paths {

struct AppDirs {
  std::string project_root;      // the development project root, or the executable's folder
  std::string runtime_dir;       // the engine and the native files
  std::string library_dir;       // presets, sounds, icons, catalog files
  std::string program_data_dir;  // machine-wide data
  std::string cache_dir;         // machine-wide cache
  std::string materials_dir;     // per-user roaming materials
  std::string local_data_dir;    // per-user local data (logs, the shell's settings.json)
  bool operator==(const AppDirs&) const = default;
};

// For the running executable (/proc/self/exe).
AppDirs ResolveAppDirs();
// For the executable at `exe` (absent: the executable path is unknown).
AppDirs ResolveAppDirs(const std::optional<std::string>& exe);

// The executable's folder; when that folder is named "deps" (any ASCII case),
// its parent instead.
std::optional<std::string> ExeDirSkippingDeps(const std::string& exe);
// The nearest folder at or above the executable's folder that holds
// src-desk/desk.conf.json; else the executable's folder ("" when unknown).
std::string FindProjectRoot(const std::optional<std::string>& exe);
// ExeDirSkippingDeps joined with core/runtime.
std::optional<std::string> RuntimeDirCandidate(const std::optional<std::string>& exe);
// resources beside the executable when it exists, else below the project root.
std::string FindResourcesDir(const std::optional<std::string>& exe);

// The AI base-module folder: the first of QUILLMERE_DESK_AI_MODULE_DIR and
// QUILLMERE_AI_MODULE_DIR that is set, used untrimmed; a blank one, or none,
// gives <base>/ai/base-module/ai_onnx_v2.
std::string AiModuleDir(const std::string& base);
// The AI voice install folder: QUILLMERE_AI_INSTALL_DIR, else
// <materials_dir>/ai.
std::string AiInstallDir();

// A file name that may be the engine executable: valid UTF-8, contains
// "rudadazo" ignoring ASCII case, and has no extension or "exe" (any case).
bool IsEngineCandidate(std::string_view file_name);
// The candidates of `folder`, full paths in listing order.
std::vector<std::string> EngineCandidates(const std::string& folder);

// AI voice model files. Model types: 2 (voices_onnx), 3 (voices_onnx_qrtvc2,
// with .json), 4 (voices_onnx_b2, with .json .a .b .c .d .e).
std::array<std::string, 3> AiVoiceDirs(std::string_view model_file, const std::string& install_dir);
// `path` with its extension replaced by (or extended with) `suffix`, leading
// dots of the suffix ignored: alto.onnx + ".json" -> alto.json.
std::string PathWithSuffix(const std::string& path, std::string_view suffix);
bool AiModelFilesPresent(const std::string& path);
bool AiModelSetComplete(const std::string& path);
// Whether `type` is installed at `path` (type 2, 3 or 4).
bool AiModelInstalled(int type, const std::string& path);

// Whether the entry offers `type`: its URL for that type is present and not
// blank.
bool AiVoiceHasModelVariant(const services::AiCatalogEntry& entry, int type);

struct ModelTypes {
  int performance = 0;
  int quality = 0;
};
// Voice name -> model types by mode.
using ModelTable = std::map<std::string, ModelTypes>;
// The table's type for the mode when the entry offers it; else the first
// offered of quality 2, 3, 4 / performance 3, 4, 2; else 2 / 3.
int ChooseAiModelVariant(const ModelTable& table, const services::AiCatalogEntry& entry, bool quality);

// Existence probes (a failing probe counts as "does not exist").
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

}  // namespace qm::shell::paths
