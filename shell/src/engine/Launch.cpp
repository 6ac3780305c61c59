/*
 * Finds the engine executable, prepares its folders and settings, and builds and starts its
 * command. FindEngineExe yields the path that the launch record and the engine's PATH build on.
 * The record from BuildLaunchConfig feeds both the diagnostic file and ApplyLaunchEnv, so the two
 * agree when given the same record. NewEngineCommand must come before SetChildPath and
 * ApplyLaunchEnv, which edit the environment it copies, and SpawnEngine comes last. The main mutex
 * stands apart: one process-wide state behind a lock, with a count of its open handles.
 */
#include "shell/engine/Launch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/engine/Client.h"
#include "shell/engine/Files.h"
#include "shell/logging/Log.h"

extern char** environ;

namespace qm::shell::engine {
namespace {

using platform::JoinPath;

constexpr std::string_view kProcessTarget = "quillmere_desk_lib::engine::process";

// The lock guards the other three fields, which the handles of this process share.
struct MainMutexState {
  std::mutex lock;
  platform::NamedMutex mutex;
  bool owned = false;
  int handles = 0;
};

MainMutexState& MainMutex() {
  // Never destroyed: the mutex is held until the process ends.
  static auto* state = new MainMutexState();
  return *state;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Tells apart an existing regular file and folder without following errors.
bool IsRegular(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts; a failed stat reads as no
  // file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adds `path` to `list` unless an equal text is already there.
void AddUnique(std::vector<std::string>& list, const std::string& path) {
  // Paths are compared after ToValidUtf8 but stored with their own bytes. The first of equal
  // entries keeps its place, which matters because PATH is searched in order.
  const std::string text = base::ToValidUtf8(path);
  for (const std::string& have : list) {
    if (base::ToValidUtf8(have) == text) return;
  }
  list.push_back(path);
}

}  // namespace

// --- main mutex ---

MainMutexHandle::~MainMutexHandle() {
  // Only the count falls; owned stays set and the mutex stays taken.
  std::lock_guard<std::mutex> lock(MainMutex().lock);
  --MainMutex().handles;
}

int MainMutexHandle::OpenHandles() {
  std::lock_guard<std::mutex> lock(MainMutex().lock);
  return MainMutex().handles;
}

base::Result<std::unique_ptr<MainMutexHandle>> CreateMainMutex() {
  MainMutexState& state = MainMutex();
  std::lock_guard<std::mutex> lock(state.lock);
  if (!state.mutex.IsOpen() && !state.mutex.Open(kMainMutexName)) {
    return base::Fail(fmt::format("Failed to create main process mutex: {}", ErrnoText(errno)));
  }
  // Each call tries again until one succeeds, so an early handle may not own the mutex while a
  // later one does; a handle keeps the answer of its own moment.
  if (!state.owned) {
    const platform::WaitResult r = state.mutex.TryLock();
    // Abandoned counts as taken: the previous holder ended without releasing the mutex, and it has
    // passed to this caller.
    state.owned = r == platform::WaitResult::Ok || r == platform::WaitResult::Abandoned;
  }
  ++state.handles;
  return std::unique_ptr<MainMutexHandle>(new MainMutexHandle(state.owned));
}

// --- executable and folders ---

std::string EngineDir(const paths::AppDirs& dirs) {
  if (auto dir = base::EnvText("QUILLMERE_DESK_ENGINE_DIR")) return *dir;
  // The folder is used without a look at whether the file exists; a bare name without "/" falls
  // through to runtime_dir.
  if (auto exe = base::EnvText(std::string(kEngineExeVariable).c_str())) {
    if (auto parent = ParentFolder(*exe)) return *parent;
  }
  return dirs.runtime_dir;
}

base::Result<std::string> FindEngineExe(const paths::AppDirs& dirs) {
  // A variable that names no regular file is passed over, not reported. With /opt/q/gone in it and
  // no QUILLMERE_DESK_ENGINE_DIR, the search goes on in /opt/q through EngineDir.
  if (auto exe = base::EnvText(std::string(kEngineExeVariable).c_str()); exe && IsRegular(*exe)) return *exe;
  const std::string folder = EngineDir(dirs);
  const std::string fixed = JoinPath(folder, kEngineExeName);
  if (IsRegular(fixed)) return fixed;
  std::vector<std::string> candidates = paths::EngineCandidates(folder);
  if (candidates.empty()) {
    return base::Fail(fmt::format("Engine executable was not found. Set {} or check {}", kEngineExeVariable, folder));
  }
  // One folder: path order is the order of the file names' bytes.
  return *std::min_element(candidates.begin(), candidates.end());
}

std::string LibraryDirFor(const std::string& engine_exe, const std::string& fallback) {
  if (auto dir = base::EnvText("QUILLMERE_DESK_LIBRARY_DIR")) return *dir;
  const std::string runtime = ParentFolder(engine_exe).value_or(fallback);
  return qm::platform::LibraryDirOf(runtime);
}

// A braced list whose elements are pairs starting with a string becomes a JSON object; without the
// outer braces {"voice", 0} would become an array.
nlohmann::json SettingsDefaults() {
  return nlohmann::json{
      {"rudadazo", {{"voice", 0}}},
      {"soundboard", {{"volume", 100.0}}},
      {"ai_global", {{"gpu_no", 0}, {"noise_reduce", 40}}},
      {"app_mode", 0},
      {"last_model_update", 0},
      {"no_denoise", false},
  };
}

// Fills gaps only: present values win, even of another type, and null counts as a gap.
// {"app_mode": 2, "rudadazo": null, "ai_global": {"gpu_no": 1}} keeps 2 and 1, gets {"voice": 0}
// for rudadazo and gains noise_reduce 40 inside ai_global, besides the missing top-level keys.
void MergeSettingsDefaults(nlohmann::json& value, nlohmann::json defaults) {
  if (value.is_object() && defaults.is_object()) {
    for (auto& [key, member] : defaults.items()) {
      auto it = value.find(key);
      if (it != value.end()) {
        MergeSettingsDefaults(*it, std::move(member));
      } else {
        value[key] = std::move(member);
      }
    }
  } else if (value.is_null()) {
    value = std::move(defaults);
  }
}

// Finished steps are not undone: a failure leaves the folders made so far, and a missing library
// folder is reported after settings.json has been rewritten.
base::Status PrepareEngineDirs(const paths::AppDirs& dirs, const std::string& engine_exe) {
  const std::string& m = dirs.materials_dir;
  const std::string folders[] = {
      dirs.program_data_dir,
      dirs.cache_dir,
      m,
      JoinPath(m, "icon"),
      JoinPath(m, "icon/ai_voices"),
      JoinPath(m, "icon/soundboard"),
      JoinPath(m, "icon/soundboard/category"),
      JoinPath(m, "icon/soundboard/sound"),
      JoinPath(m, "sound/ai_voices"),
      dirs.local_data_dir,
      JoinPath(dirs.local_data_dir, "logs"),
  };
  for (const std::string& folder : folders) {
    if (auto made = MakeFolders(folder); !made) {
      return base::Fail(
          fmt::format("Failed to create native resource dir {}: {}", base::ToValidUtf8(folder), made.error()));
    }
  }
  if (auto made = MakeFolders(dirs.local_data_dir); !made) {
    return base::Fail(fmt::format("Failed to create native settings dir {}: {}", base::ToValidUtf8(dirs.local_data_dir),
                                  made.error()));
  }

  const std::string path = JoinPath(dirs.local_data_dir, "settings.json");
  const std::string shown = base::ToValidUtf8(path);
  nlohmann::json value = nlohmann::json::object();
  // With no regular file here the empty object stays, and the merge turns it into the full
  // defaults.
  if (IsRegular(path)) {
    auto text = ReadWholeFile(path);
    if (text && !base::IsValidUtf8(text.value())) text = base::Fail("stream did not contain valid UTF-8");
    if (!text) return base::Fail(fmt::format("Failed to read native settings {}: {}", shown, text.error()));
    try {
      value = nlohmann::json::parse(text.value());
    } catch (const nlohmann::json::exception& e) {
      // Returning here leaves settings that do not parse on disk instead of replacing them with
      // defaults; an empty file ends here too.
      return base::Fail(fmt::format("Failed to parse native settings {}: {}", shown, e.what()));
    }
  }
  MergeSettingsDefaults(value, SettingsDefaults());
  std::string rendered;
  try {
    // nlohmann::json keeps object keys in ascending order at every level.
    rendered = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("Failed to render native settings JSON: {}", e.what()));
  }
  // Members that the defaults do not know are written back too, since the merge removes nothing.
  if (auto written = base::ReplaceFile(path, rendered); !written) {
    return base::Fail(fmt::format("Failed to write native settings {}: {}", shown, written.error()));
  }

  const std::string library = LibraryDirFor(engine_exe, dirs.runtime_dir);
  if (!paths::IsDirectory(library)) {
    return base::Fail(fmt::format("Native library resource directory was not found: {}", base::ToValidUtf8(library)));
  }
  return base::Done{};
}

// --- launch record ---

EngineLaunchConfig BuildLaunchConfig(std::string engine_exe, const paths::AppDirs& dirs) {
  EngineLaunchConfig c;
  c.grpc_port = EngineGrpcPort();
  // This line and the next read engine_exe, so they must stay above the move into c.engine_exe.
  c.engine_dir = ParentFolder(engine_exe).value_or(EngineDir(dirs));
  c.library_dir = LibraryDirFor(engine_exe, dirs.runtime_dir);
  c.engine_exe = std::move(engine_exe);
  c.program_data_dir = dirs.program_data_dir;
  c.cache_dir = dirs.cache_dir;
  c.materials_dir = dirs.materials_dir;
  c.local_data_dir = dirs.local_data_dir;
  c.ai_module_dir = paths::AiModuleDir(dirs.local_data_dir);
  c.main_mutex = kMainMutexName;
  c.rudadazo_mutex = kRudadazoMutexName;
  c.rudadazo_exit_event = kRudadazoExitEventName;
  c.settings_mutex = kSettingsMutexName;
  c.vst.disabled = base::EnvText("QUILLMERE_DESK_DISABLE_VST_SERVICE").value_or("0");
  c.vst.proxy_dll = "QuillmereVstProxy.dll";
  c.vst.ctrl_port = 11034;
  c.vst.data_port = 11035;
  c.vst.service_mutex = kVstServiceMutexName;
  c.vst.service_exit_event = kVstServiceExitEventName;
  c.vst.log_dir = JoinPath(dirs.local_data_dir, "logs");
  return c;
}

base::Result<std::string> RenderLaunchConfig(const EngineLaunchConfig& c) {
  base::Json vst = base::Json::object();
  vst["disabled"] = c.vst.disabled;
  vst["proxyDll"] = c.vst.proxy_dll;
  vst["ctrlPort"] = c.vst.ctrl_port;
  vst["dataPort"] = c.vst.data_port;
  vst["serviceMutex"] = c.vst.service_mutex;
  vst["serviceExitEvent"] = c.vst.service_exit_event;
  vst["logDir"] = c.vst.log_dir;
  base::Json json = base::Json::object();
  json["schemaVersion"] = c.schema_version;
  json["grpcPort"] = c.grpc_port;
  json["engineExe"] = c.engine_exe;
  json["engineDir"] = c.engine_dir;
  json["libraryDir"] = c.library_dir;
  json["programDataDir"] = c.program_data_dir;
  json["cacheDir"] = c.cache_dir;
  json["materialsDir"] = c.materials_dir;
  json["localDataDir"] = c.local_data_dir;
  json["aiModuleDir"] = c.ai_module_dir;
  json["mainMutex"] = c.main_mutex;
  json["rudadazoMutex"] = c.rudadazo_mutex;
  json["rudadazoExitEvent"] = c.rudadazo_exit_event;
  json["settingsMutex"] = c.settings_mutex;
  json["vst"] = std::move(vst);
  // dump throws on a string that is not valid UTF-8; catching it here turns that into an ordinary
  // failure for the caller.
  try {
    return json.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("Failed to serialize engine launch config: {}", e.what()));
  }
}

base::Status WriteEngineLaunchDiagnostic(const EngineLaunchConfig& config) {
  if (auto made = MakeFolders(config.local_data_dir); !made) {
    return base::Fail(fmt::format("Failed to create engine launch diagnostic dir {}: {}",
                                  base::ToValidUtf8(config.local_data_dir), made.error()));
  }
  auto text = RenderLaunchConfig(config);
  // Rendering comes before the write, so a record that cannot be rendered leaves an earlier file
  // as it was.
  if (!text) return base::Fail(text.error());
  const std::string path = JoinPath(config.local_data_dir, "engine-launch.json");
  if (auto written = base::ReplaceFile(path, text.value()); !written) {
    return base::Fail(
        fmt::format("Failed to write engine launch diagnostic {}: {}", base::ToValidUtf8(path), written.error()));
  }
  return base::Done{};
}

// --- PATH ---

std::vector<std::string> FfmpegDirs(const std::string& exe, const std::string& extra) {
  std::vector<std::string> candidates;
  if (auto dir = base::EnvText("QUILLMERE_FFMPEG_DIR")) candidates.push_back(*dir);
  if (auto ffmpeg = base::EnvText("QUILLMERE_FFMPEG_EXE")) {
    if (auto parent = ParentFolder(*ffmpeg)) candidates.push_back(*parent);
  }
  if (auto parent = ParentFolder(exe)) candidates.push_back(*parent);
  candidates.push_back(extra);
  std::vector<std::string> dirs;
  for (const std::string& c : candidates) {
    // Missing folders drop out here; the order of the candidates decides which is searched first.
    if (paths::IsDirectory(c)) AddUnique(dirs, c);
  }
  return dirs;
}

// With engine /opt/e/QuillmereEngine, an existing runtime folder /opt/r, no ffmpeg variables and
// PATH "/usr/bin:/opt/e:/bin", the result is "/opt/e:/opt/r:/usr/bin:/bin": the second /opt/e is
// dropped as a duplicate.
std::string BuildEnginePath(const std::string& engine_exe, const std::string& runtime_dir) {
  std::vector<std::string> list;
  if (auto parent = ParentFolder(engine_exe)) AddUnique(list, *parent);
  for (const std::string& dir : FfmpegDirs(engine_exe, runtime_dir)) AddUnique(list, dir);
  const char* inherited = std::getenv("PATH");
  if (inherited) {
    std::string_view rest = inherited;
    for (;;) {
      const auto colon = rest.find(':');
      // When no colon is left, substr takes the rest. Empty elements are kept, since an empty PATH
      // element means the working directory.
      AddUnique(list, std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const std::string& element : list) {
    // ":" cannot be written inside a PATH element.
    if (element.find(':') != std::string::npos) return inherited ? inherited : "";
    // An empty first element leaves joined empty, so the address test adds the colon that
    // preserves it: "" and "/bin" give ":/bin".
    if (!joined.empty() || &element != &list.front()) joined += ':';
    joined += element;
  }
  return joined;
}

// --- the command ---

void EngineCommand::SetEnv(std::string_view name, std::string_view value) {
  // The "=" is part of the match, so setting PATH leaves PATH_EXTRA alone.
  std::string entry = std::string(name) + "=";
  // options.env must already hold a list, as it does after NewEngineCommand.
  auto& env = *options.env;
  // Drops every earlier entry of the name, so exactly one remains after the push.
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, entry.size(), entry) == 0; });
  entry += value;
  env.push_back(std::move(entry));
}

std::optional<std::string> EngineCommand::Env(std::string_view name) const {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& e : *options.env) {
    // An entry "NAME=" gives an empty text, which differs from the none of a name without an
    // entry.
    if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
  }
  return std::nullopt;
}

EngineCommand NewEngineCommand(const std::string& engine_exe) {
  EngineCommand command;
  command.options.argv = {engine_exe};
  command.options.cwd = ParentFolder(engine_exe).value_or("");
  std::vector<std::string> env;
  // Copies the environment as it is now; later changes in the shell do not reach the command.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  command.options.env = std::move(env);
  // Both pipes need a reader once the child runs, since a child blocks when it writes to a full
  // pipe.
  command.options.out = platform::SpawnOptions::Stream::Pipe;
  command.options.err = platform::SpawnOptions::Stream::Pipe;
  return command;
}

void SetChildPath(EngineCommand& command, const std::string& path) { command.SetEnv("PATH", path); }

void ApplyLaunchEnv(const EngineLaunchConfig& c, EngineCommand& command) {
  const std::pair<const char*, std::string> variables[] = {
      {"QUILLMERE_DESK_GRPC_PORT", std::to_string(c.grpc_port)},
      {"QUILLMERE_DESK_ENGINE_DIR", c.engine_dir},
      {"QUILLMERE_DESK_ENGINE_EXE", c.engine_exe},
      {"QUILLMERE_DESK_LIBRARY_DIR", c.library_dir},
      {"QUILLMERE_DESK_PROGRAM_DATA_DIR", c.program_data_dir},
      {"QUILLMERE_DESK_CACHE_DIR", c.cache_dir},
      {"QUILLMERE_DESK_MATERIALS_DIR", c.materials_dir},
      {"QUILLMERE_DESK_LOCAL_DATA_DIR", c.local_data_dir},
      {"QUILLMERE_DESK_AI_MODULE_DIR", c.ai_module_dir},
      {"QUILLMERE_DESK_MAIN_MUTEX", c.main_mutex},
      {"QUILLMERE_DESK_RUDADAZO_MUTEX", c.rudadazo_mutex},
      {"QUILLMERE_DESK_RUDADAZO_EXIT_EVENT", c.rudadazo_exit_event},
      {"QUILLMERE_DESK_SETTINGS_MUTEX", c.settings_mutex},
      {"QUILLMERE_DESK_APP_ID", "orvena-quillmere-desk"},
      {"QUILLMERE_DESK_DISABLE_VST_SERVICE", c.vst.disabled},
      {"QUILLMERE_DESK_VST_PROXY_DLL", c.vst.proxy_dll},
      {"QUILLMERE_DESK_VST_CTRL_PORT", std::to_string(c.vst.ctrl_port)},
      {"QUILLMERE_DESK_VST_DATA_PORT", std::to_string(c.vst.data_port)},
      {"QUILLMERE_DESK_VST_LIBRARY_DIR", c.library_dir},
      {"QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", c.program_data_dir},
      {"QUILLMERE_DESK_VST_CACHE_DIR", c.cache_dir},
      {"QUILLMERE_DESK_VST_MATERIALS_DIR", c.materials_dir},
      {"QUILLMERE_DESK_VST_LOG_DIR", c.vst.log_dir},
      {"QUILLMERE_DESK_VST_MAIN_MUTEX", c.main_mutex},
      {"QUILLMERE_DESK_VSTSERVICE_MUTEX", c.vst.service_mutex},
      {"QUILLMERE_DESK_VSTSERVICE_EXIT_EVENT", c.vst.service_exit_event},
  };
  // SetEnv replaces what was copied from the shell, so the engine gets the record's values even
  // where the shell was started with others.
  for (const auto& [name, value] : variables) command.SetEnv(name, value);
}

base::Result<platform::Process> SpawnEngine(const EngineCommand& command, const std::string& engine_exe) {
  platform::Process child;
  // What runs is the argv in command.options; engine_exe only names the program in the failure
  // sentence.
  if (child.Start(command.options)) return child;
  std::string sentence =
      fmt::format("Failed to start engine {}: {}", base::ToValidUtf8(engine_exe), ErrnoText(child.Error()));
  logging::Log(logging::Level::Error, kProcessTarget, "{}", sentence);
  return base::Fail(std::move(sentence));
}

}  // namespace qm::shell::engine
