/*
 * Turns an executable path, environment overrides and file probes into the shell's folders, and
 * decides which engine and voice-model files count as present. The project root is found first,
 * because the runtime and resource folders fall back to it. Small helpers that cut a path at its
 * last slash or dot carry the upward walk, the "deps" rule and the swapping of extensions. Model
 * checks build companion names from one main file, while the choice of a model type looks only at
 * catalog URLs and never at the disk.
 */
#include "shell/paths/AppDirs.h"

#include <dirent.h>
#include <sys/stat.h>

#include "platform/Paths.h"
#include "shell/base/Env.h"
#include "shell/base/Utf8.h"

namespace qm::shell::paths {
namespace {

using platform::JoinPath;

// The parent folder; none for "/" or an empty path; "" for a bare name.
std::optional<std::string> Parent(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "/a" rather than "/a/b"; the size check keeps a
  // lone "/" for the next test.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  // Cutting at 0 would give "", which stands for a bare name, so "/app" gets the root explicitly.
  if (slash == 0) return std::string("/");
  return p.substr(0, slash);
}

std::string_view LastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension as the file name has it: after the last dot that is not the
// name's first character.
std::optional<std::string_view> Extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // ".." needs its own test because its last dot is at 1 and would yield an empty extension. A
  // name such as "a." does have one, and it is empty.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return std::nullopt;
  return file_name.substr(dot + 1);
}

constexpr const char* kProjectMarker = "src-desk/desk.conf.json";

}  // namespace

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsDirectory(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> ExeDirSkippingDeps(const std::string& exe) {
  auto dir = Parent(exe);
  if (!dir) return std::nullopt;
  if (base::EqualsIgnoringAsciiCase(LastComponent(*dir), "deps")) return Parent(*dir);
  return dir;
}

// Probes each folder from the executable's upwards: "/a/b/app" tries "/a/b", "/a" and "/", after
// which Parent gives nothing and the start folder is returned. The "deps" rule is not applied
// here.
std::string FindProjectRoot(const std::optional<std::string>& exe) {
  std::string start;
  if (exe) start = Parent(*exe).value_or(std::string());
  std::optional<std::string> folder = start;
  while (folder) {
    if (IsRegularFile(JoinPath(*folder, kProjectMarker))) return *folder;
    // A relative path ends here: "bin/app" tries "bin", then "", where the marker is looked up
    // from the current directory.
    if (folder->empty()) break;
    folder = Parent(*folder);
  }
  return start;
}

std::optional<std::string> RuntimeDirCandidate(const std::optional<std::string>& exe) {
  if (!exe) return std::nullopt;
  auto dir = ExeDirSkippingDeps(*exe);
  if (!dir) return std::nullopt;
  return JoinPath(*dir, "core/runtime");
}

namespace {

// An existing folder wins over a missing one, and the executable's side wins over the project's.
// When neither exists the executable's candidate is still returned, so the result may name a
// folder that is not there.
std::string RuntimeDir(const std::optional<std::string>& exe, const std::string& project_root) {
  const auto candidate = RuntimeDirCandidate(exe);
  const std::string project = JoinPath(project_root, "core/runtime");
  if (candidate && IsDirectory(*candidate)) return *candidate;
  if (IsDirectory(project)) return project;
  return candidate ? *candidate : project;
}

std::string ResourcesDir(const std::optional<std::string>& exe, const std::string& project_root) {
  if (exe) {
    if (auto dir = ExeDirSkippingDeps(*exe)) {
      std::string beside = JoinPath(*dir, "resources");
      if (IsDirectory(beside)) return beside;
    }
  }
  // This fallback is not probed, so callers can receive a folder that does not exist.
  return JoinPath(project_root, "resources");
}

}  // namespace

std::string FindResourcesDir(const std::optional<std::string>& exe) {
  return ResourcesDir(exe, FindProjectRoot(exe));
}

AppDirs ResolveAppDirs(const std::optional<std::string>& exe) {
  AppDirs dirs;
  dirs.project_root = FindProjectRoot(exe);
  dirs.runtime_dir = RuntimeDir(exe, dirs.project_root);
  // A variable set to empty text still counts as an override and gives an empty folder; only an
  // absent value leads to the default.
  if (auto library = base::EnvText("QUILLMERE_LIBRARY_RESOURCE_DIR")) {
    dirs.library_dir = *library;
  } else {
    dirs.library_dir = JoinPath(ResourcesDir(exe, dirs.project_root), "library");
  }
  dirs.program_data_dir = platform::ProgramDataDir();
  dirs.cache_dir = platform::ProgramDataCacheDir();
  // value_or evaluates its argument first, so the platform default is computed even when the
  // override is used.
  dirs.materials_dir = base::EnvText("QUILLMERE_DESK_MATERIALS_DIR").value_or(platform::MaterialsDir());
  dirs.local_data_dir = base::EnvText("QUILLMERE_DESK_LOCAL_DATA_DIR").value_or(platform::LocalDataDir());
  return dirs;
}

AppDirs ResolveAppDirs() {
  std::string exe = platform::ExecutablePath();
  return ResolveAppDirs(exe.empty() ? std::nullopt : std::optional<std::string>(exe));
}

std::string AiModuleDir(const std::string& base_dir) {
  // The first variable that is set decides; a blank one means the default.
  for (const char* name : {"QUILLMERE_DESK_AI_MODULE_DIR", "QUILLMERE_AI_MODULE_DIR"}) {
    auto value = base::EnvText(name);
    if (!value) continue;
    // Leaving the loop, rather than going on, means a blank first variable hides the second: blank
    // and "/m2" give the default, not "/m2".
    if (base::IsBlank(*value)) break;
    return *value;
  }
  return JoinPath(base_dir, "ai/base-module/ai_onnx_v2");
}

std::string AiInstallDir() {
  if (auto value = base::EnvText("QUILLMERE_AI_INSTALL_DIR")) return *value;
  return JoinPath(ResolveAppDirs().materials_dir, "ai");
}

bool IsEngineCandidate(std::string_view file_name) {
  if (!base::IsValidUtf8(file_name)) return false;
  if (base::AsciiLower(file_name).find("rudadazo") == std::string::npos) return false;
  auto ext = Extension(file_name);
  // Only the last extension counts, so "rudadazo.exe.bak" is refused. "rudadazo." is refused too,
  // as its extension is present but empty.
  return !ext || base::EqualsIgnoringAsciiCase(*ext, "exe");
}

// A folder that cannot be opened gives an empty list. Entries are judged by name alone, so a
// subfolder with a fitting name is listed as well.
std::vector<std::string> EngineCandidates(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (IsEngineCandidate(name)) out.push_back(JoinPath(folder, name));
  }
  closedir(dir);
  return out;
}

// The order follows the model types 2, 3 and 4, so the path for a type is at index type - 2.
std::array<std::string, 3> AiVoiceDirs(std::string_view model_file, const std::string& install_dir) {
  return {JoinPath(JoinPath(install_dir, "voices_onnx"), model_file),
          JoinPath(JoinPath(install_dir, "voices_onnx_qrtvc2"), model_file),
          JoinPath(JoinPath(install_dir, "voices_onnx_b2"), model_file)};
}

std::string PathWithSuffix(const std::string& path, std::string_view suffix) {
  while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  auto slash = path.rfind('/');
  // The extension is sought in the name only; otherwise the dot in "/v.d/alto" would be taken for
  // one.
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(path).substr(name_at);
  if (name.empty() || name == "." || name == "..") return path;
  std::string out = path.substr(0, name_at);
  auto ext = Extension(name);
  // Drops the extension together with its dot: "a.b.onnx" has 8 characters, less 4 and 1 leaves
  // "a.b". An empty suffix then adds nothing, which strips the extension.
  out += ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (!suffix.empty()) {
    out.push_back('.');
    out.append(suffix);
  }
  return out;
}

bool AiModelFilesPresent(const std::string& path) {
  return IsRegularFile(path) && IsRegularFile(PathWithSuffix(path, ".json"));
}

bool AiModelSetComplete(const std::string& path) {
  if (!IsRegularFile(path)) return false;
  for (const char* suffix : {".json", ".a", ".b", ".c", ".d", ".e"}) {
    if (!IsRegularFile(PathWithSuffix(path, suffix))) return false;
  }
  return true;
}

bool AiModelInstalled(int type, const std::string& path) {
  switch (type) {
    case 2: return IsRegularFile(path);
    case 3: return AiModelFilesPresent(path);
    case 4: return AiModelSetComplete(path);
    default: return false;
  }
}

bool AiVoiceHasModelVariant(const services::AiCatalogEntry& entry, int type) {
  const std::optional<std::string>* url = type == 2   ? &entry.model_onnx_url
                                          : type == 3 ? &entry.model_qrtvc_url
                                          : type == 4 ? &entry.model_b2_url
                                                      : nullptr;
  // An unknown type leaves the pointer null, so it has to be tested before the URL is read.
  return url && url->has_value() && !base::IsBlank(**url);
}

int ChooseAiModelVariant(const ModelTable& table, const services::AiCatalogEntry& entry, bool quality) {
  if (auto row = table.find(entry.name); row != table.end()) {
    // The row is only a preference. With {2, 4} in quality mode and no URL for type 4, the search
    // below decides instead.
    const int type = quality ? row->second.quality : row->second.performance;
    if (AiVoiceHasModelVariant(entry, type)) return type;
  }
  const std::array<int, 3> order = quality ? std::array<int, 3>{2, 3, 4} : std::array<int, 3>{3, 4, 2};
  for (int type : order) {
    if (AiVoiceHasModelVariant(entry, type)) return type;
  }
  // With no URL at all a type is still returned, so the result does not prove that a download
  // exists.
  return order[0];
}

}  // namespace qm::shell::paths
