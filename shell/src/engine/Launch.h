// What the engine process needs before it starts: the shell's main mutex,
// the engine executable, the engine's folders and the shell's settings.json,
// the launch record with its diagnostic copy engine-launch.json, the engine's
// PATH and its 26 launch variables. Every operation answers its value or the
// sentence of its failure; none retries.
//
// Control code: file system work on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::engine {

inline constexpr std::string_view kMainMutexName = "Global\\orvena_quillmere_desk";
inline constexpr std::string_view kRudadazoMutexName = "Global\\orvena_quillmere_desk_rudadazo";
inline constexpr std::string_view kRudadazoExitEventName = "Global\\orvena_quillmere_desk_rudadazo_exit";
inline constexpr std::string_view kSettingsMutexName = "Global\\orvena_quillmere_desk_settings";
inline constexpr std::string_view kVstServiceMutexName = "Global\\orvena_quillmere_desk_vstservice";
inline constexpr std::string_view kVstServiceExitEventName = "Global\\orvena_quillmere_desk_vstservice_exit";
inline constexpr std::string_view kEngineExeName = "QuillmereEngine";
inline constexpr std::string_view kEngineExeVariable = "QUILLMERE_DESK_ENGINE_EXE";

// A handle of the shell's main mutex. The mutex is taken once, by the first
// create that finds it free, and stays taken until the shell ends: closing
// handles never releases it (the engine ends when the shell does, not when a
// thread of the shell ends). A handle made while another process holds the
// mutex does not own it.
class MainMutexHandle {
 public:
  ~MainMutexHandle();
  MainMutexHandle(const MainMutexHandle&) = delete;
  MainMutexHandle& operator=(const MainMutexHandle&) = delete;
  // Whether this shell held the mutex when the handle was made.
  bool Owned() const { return owned_; }
  // Handles open in this process.
  static int OpenHandles();

 private:
  friend base::Result<std::unique_ptr<MainMutexHandle>> CreateMainMutex();
  explicit MainMutexHandle(bool owned) : owned_(owned) {}
  bool owned_;
};

// Opens the main mutex and takes it when it is free (at once, never waiting).
// "Failed to create main process mutex: <error>".
base::Result<std::unique_ptr<MainMutexHandle>> CreateMainMutex();

// QUILLMERE_DESK_ENGINE_DIR, else the folder of QUILLMERE_DESK_ENGINE_EXE,
// else dirs.runtime_dir.
std::string EngineDir(const paths::AppDirs& dirs);
// QUILLMERE_DESK_ENGINE_EXE when it names a regular file, else the engine
// folder's QuillmereEngine, else the first engine candidate of that folder
// by path order.
base::Result<std::string> FindEngineExe(const paths::AppDirs& dirs);
// QUILLMERE_DESK_LIBRARY_DIR, else resources/library beside the engine's
// core/runtime folder (the folder two levels above the executable's; with no
// folder in `engine_exe`, two above `fallback`).
std::string LibraryDirFor(const std::string& engine_exe, const std::string& fallback);

// Creates the eleven folders and completes the shell's settings.json with
// its defaults (rewritten on every call, keys ascending); then checks the
// library folder.
base::Status PrepareEngineDirs(const paths::AppDirs& dirs, const std::string& engine_exe);
// The settings defaults, and how a value is completed with them.
nlohmann::json SettingsDefaults();
void MergeSettingsDefaults(nlohmann::json& value, nlohmann::json defaults);

struct VstServiceConfig {
  std::string disabled;
  std::string proxy_dll;
  std::uint16_t ctrl_port = 0;
  std::uint16_t data_port = 0;
  std::string service_mutex;
  std::string service_exit_event;
  std::string log_dir;
};

struct EngineLaunchConfig {
  std::uint32_t schema_version = 1;
  std::uint16_t grpc_port = 0;
  std::string engine_exe;
  std::string engine_dir;
  std::string library_dir;
  std::string program_data_dir;
  std::string cache_dir;
  std::string materials_dir;
  std::string local_data_dir;
  std::string ai_module_dir;
  std::string main_mutex;
  std::string rudadazo_mutex;
  std::string rudadazo_exit_event;
  std::string settings_mutex;
  VstServiceConfig vst;
};

EngineLaunchConfig BuildLaunchConfig(std::string engine_exe, const paths::AppDirs& dirs);
// The record as indented JSON (keys in the record's order); a path that is
// not valid UTF-8 fails with "Failed to serialize engine launch config: ...".
base::Result<std::string> RenderLaunchConfig(const EngineLaunchConfig& config);
// Writes <local_data_dir>/engine-launch.json (replacing it whole).
base::Status WriteEngineLaunchDiagnostic(const EngineLaunchConfig& config);

// Existing folders for the outside tools: QUILLMERE_FFMPEG_DIR, the folder of
// QUILLMERE_FFMPEG_EXE, the folder of `exe`, `extra`; no duplicates.
std::vector<std::string> FfmpegDirs(const std::string& exe, const std::string& extra);
// The engine's PATH: the engine's folder, FfmpegDirs, then the shell's PATH,
// joined with ":" without duplicates. When an element holds ":" the shell's
// PATH is passed on unchanged (empty when it has none).
std::string BuildEnginePath(const std::string& engine_exe, const std::string& runtime_dir);

// The engine's command: the executable, its folder as working folder, the
// shell's environment with the launch variables, output and error as pipes.
struct EngineCommand {
  platform::SpawnOptions options;
  // Sets (or replaces) one variable of the command's environment.
  void SetEnv(std::string_view name, std::string_view value);
  // The value of `name` in the command's environment, when set.
  std::optional<std::string> Env(std::string_view name) const;
};
EngineCommand NewEngineCommand(const std::string& engine_exe);
void SetChildPath(EngineCommand& command, const std::string& path);
// The 26 QUILLMERE_DESK_ variables.
void ApplyLaunchEnv(const EngineLaunchConfig& config, EngineCommand& command);

// Starts `command` in the engine job; "Failed to start engine <exe>: <error>"
// (also logged at Error).
base::Result<platform::Process> SpawnEngine(const EngineCommand& command, const std::string& engine_exe);

}  // namespace qm::shell::engine
