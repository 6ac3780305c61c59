// The engine's launch configuration: executable, folders, settings.json,
// engine-launch.json, PATH, the main mutex and the launch environment as the
// fake engine sees it.
#include "shell/engine/Launch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "platform/Paths.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;
using qm::testkit::ReadFile;
using qm::testkit::WriteFile;

// Files this process writes cannot grow past `bytes` while it lives; such a
// write fails instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The default action of SIGXFSZ ends the process, so the signal is ignored before the limit
  // takes effect. A write past the limit then fails with EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
    // process could not raise it again in the destructor.
    const rlimit limited{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse order: the limit goes first, so there is no moment in which the low limit
  // meets the default signal action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  // A copy would restore the limit and the signal action a second time, possibly while another
  // object still relies on them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// Unset before each test, so that values from the machine's own environment cannot steer the
// lookups. Tests then set the ones they are about.
const char* const kLaunchVariables[] = {"QUILLMERE_DESK_ENGINE_EXE",  "QUILLMERE_DESK_ENGINE_DIR",
                                        "QUILLMERE_DESK_LIBRARY_DIR", "QUILLMERE_DESK_DISABLE_VST_SERVICE",
                                        "QUILLMERE_DESK_GRPC_PORT",   "QUILLMERE_DESK_AI_MODULE_DIR",
                                        "QUILLMERE_AI_MODULE_DIR",    "QUILLMERE_FFMPEG_DIR",
                                        "QUILLMERE_FFMPEG_EXE"};

// Lays out an installation in a scratch folder, with the library folder reachable from the runtime
// folder by way of the shared "app" parent. Only these two folders exist at first; the data
// folders are left for the code under test to create.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    for (const char* name : kLaunchVariables) env_.Set(name, std::nullopt);
    dirs_.runtime_dir = root_ + "/app/core/runtime";
    dirs_.library_dir = root_ + "/app/resources/library";
    dirs_.program_data_dir = root_ + "/programdata";
    dirs_.cache_dir = root_ + "/programdata/cache";
    dirs_.materials_dir = root_ + "/materials";
    dirs_.local_data_dir = root_ + "/local";
    ASSERT_TRUE(platform::MakeDirs(dirs_.runtime_dir));
    ASSERT_TRUE(platform::MakeDirs(dirs_.library_dir));
    exe_ = dirs_.runtime_dir + "/QuillmereEngine";
    // An empty file is enough, because the lookup goes by the path and does not run the program.
    WriteFile(exe_, "");
  }

  std::string Settings() const { return ReadFile(dirs_.local_data_dir + "/settings.json"); }

  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  std::string root_;
  paths::AppDirs dirs_;
  std::string exe_;
};

TEST_F(Launch, FindsTheEngineExecutable) {
  // With no variable set, the runtime folder is searched.
  EXPECT_EQ(FindEngineExe(dirs_).value(), exe_);

  // A named file wins; a name of nothing is ignored.
  const std::string other = root_ + "/elsewhere/my-engine";
  ASSERT_TRUE(platform::MakeDirs(root_ + "/elsewhere"));
  WriteFile(other, "");
  env_.Set("QUILLMERE_DESK_ENGINE_EXE", other);
  EXPECT_EQ(FindEngineExe(dirs_).value(), other);

  // A missing named file: its folder is searched; capitals sort first and a
  // text file is no candidate.
  env_.Set("QUILLMERE_DESK_ENGINE_EXE", root_ + "/elsewhere/missing");
  // The letter case of "rudadazo" and ".exe" does not matter for a match, but the order follows
  // the bytes, so "A-RU..." comes before "b-...".
  for (const char* name : {"b-rudadazo.exe", "A-RUdadazo.EXE", "rudadazo.txt"})
    WriteFile(root_ + "/elsewhere/" + name, "");
  EXPECT_EQ(FindEngineExe(dirs_).value(), root_ + "/elsewhere/A-RUdadazo.EXE");
  // The exact name beats the other matches, although "A-RUdadazo.EXE" would sort before it.
  WriteFile(root_ + "/elsewhere/QuillmereEngine", "");
  EXPECT_EQ(FindEngineExe(dirs_).value(), root_ + "/elsewhere/QuillmereEngine");

  env_.Set("QUILLMERE_DESK_ENGINE_EXE", std::nullopt);
  // The materials folder has not been created at this point. The error names the folder that was
  // searched, not the runtime folder.
  env_.Set("QUILLMERE_DESK_ENGINE_DIR", root_ + "/materials");
  auto none = FindEngineExe(dirs_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Engine executable was not found. Set QUILLMERE_DESK_ENGINE_EXE or check " + root_ + "/materials");

  // Set but empty is not the same as unset here: the empty value is returned, with no fallback to
  // the runtime folder.
  env_.Set("QUILLMERE_DESK_ENGINE_DIR", "");
  EXPECT_EQ(EngineDir(dirs_), "");
}

TEST_F(Launch, LibraryFolderBesideTheRuntimeFolder) {
  // The result is derived from the folder of the executable: app/core/runtime leads to
  // app/resources/library, and the second argument plays no part.
  EXPECT_EQ(LibraryDirFor(exe_, "/ignored"), root_ + "/app/resources/library");
  // A bare file name has no folder to start from, so the second argument takes its place.
  EXPECT_EQ(LibraryDirFor("QuillmereEngine", dirs_.runtime_dir), root_ + "/app/resources/library");
  // The variable overrides the derived path even when it is empty.
  env_.Set("QUILLMERE_DESK_LIBRARY_DIR", "");
  EXPECT_EQ(LibraryDirFor(exe_, "/ignored"), "");
}

TEST_F(Launch, PreparesTheElevenFoldersAndTheDefaultSettings) {
  ASSERT_TRUE(PrepareEngineDirs(dirs_, exe_));
  for (const char* folder :
       {"programdata", "programdata/cache", "materials", "materials/icon", "materials/icon/ai_voices",
        "materials/icon/soundboard", "materials/icon/soundboard/category", "materials/icon/soundboard/sound",
        "materials/sound/ai_voices", "local", "local/logs"}) {
    EXPECT_TRUE(paths::IsDirectory(root_ + "/" + folder)) << folder;
  }
  // Keys are in alphabetical order, indented by two spaces, without a newline at the end. The
  // volume is a floating-point number and prints as 100.0.
  EXPECT_EQ(Settings(),
            "{\n"
            "  \"ai_global\": {\n    \"gpu_no\": 0,\n    \"noise_reduce\": 40\n  },\n"
            "  \"app_mode\": 0,\n"
            "  \"last_model_update\": 0,\n"
            "  \"no_denoise\": false,\n"
            "  \"rudadazo\": {\n    \"voice\": 0\n  },\n"
            "  \"soundboard\": {\n    \"volume\": 100.0\n  }\n"
            "}");
  // The temporary file used for writing must not remain after a success.
  EXPECT_FALSE(paths::IsRegularFile(dirs_.local_data_dir + "/settings.json.tmp"));
}

TEST_F(Launch, SettingsAreCompletedOrRefused) {
  const std::string path = dirs_.local_data_dir + "/settings.json";
  // Missing top-level keys are filled in and existing values stay, even of another type: rudadazo
  // 7 remains 7, and volume 55 stays an integer. A null counts as missing. An array is only
  // reformatted, since it has no keys to complete.
  const struct {
    const char* before;
    const char* after;  // nullptr: refused, file untouched
    const char* error;
  } cases[] = {
      {"{\"soundboard\": {\"volume\": 55}, \"app_mode\": \"text\", \"extra\": [1]}",
       "{\n  \"ai_global\": {\n    \"gpu_no\": 0,\n    \"noise_reduce\": 40\n  },\n  \"app_mode\": \"text\",\n"
       "  \"extra\": [\n    1\n  ],\n  \"last_model_update\": 0,\n  \"no_denoise\": false,\n"
       "  \"rudadazo\": {\n    \"voice\": 0\n  },\n  \"soundboard\": {\n    \"volume\": 55\n  }\n}",
       nullptr},
      {"[true, 2]", "[\n  true,\n  2\n]", nullptr},
      {"{\"rudadazo\": 7, \"ai_global\": null}",
       "{\n  \"ai_global\": {\n    \"gpu_no\": 0,\n    \"noise_reduce\": 40\n  },\n  \"app_mode\": 0,\n"
       "  \"last_model_update\": 0,\n  \"no_denoise\": false,\n  \"rudadazo\": 7,\n"
       "  \"soundboard\": {\n    \"volume\": 100.0\n  }\n}",
       nullptr},
      {"{\"a\": 1} x", nullptr, "Failed to parse native settings "},
      {"{", nullptr, "Failed to parse native settings "},
      {"{\"a\": \"\xff\"}", nullptr, "Failed to read native settings "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::MakeDirs(dirs_.local_data_dir));
    // Each case replaces the file left by the one before, so the cases do not depend on their
    // order.
    WriteFile(path, c.before);
    auto status = PrepareEngineDirs(dirs_, exe_);
    if (c.after) {
      ASSERT_TRUE(status) << c.before << ": " << status.error();
      EXPECT_EQ(Settings(), c.after) << c.before;
    } else {
      ASSERT_FALSE(status) << c.before;
      // Text that is not valid UTF-8 is reported as a read failure, while broken JSON is a parse
      // failure. Both sentences name the file.
      EXPECT_EQ(status.error().rfind(std::string(c.error) + path + ": ", 0), 0u) << status.error();
      EXPECT_EQ(Settings(), c.before);
    }
  }
  // A file holding just null counts as having no settings and gets the complete defaults. The
  // comparison is made on parsed values, so formatting plays no part.
  WriteFile(path, "null");
  ASSERT_TRUE(PrepareEngineDirs(dirs_, exe_));
  EXPECT_EQ(nlohmann::json::parse(Settings()), SettingsDefaults());
}

TEST_F(Launch, FailedWritesLeaveTheOldFilesWhole) {
  ASSERT_TRUE(platform::MakeDirs(dirs_.local_data_dir));
  // Both files exist with recognisable content, so a partial or truncated write would show in the
  // checks further down.
  WriteFile(dirs_.local_data_dir + "/settings.json", "{\"app_mode\": 3}");
  WriteFile(dirs_.local_data_dir + "/engine-launch.json", "old");
  {
    // Every write past the first few bytes fails ("File too large").
    FileSizeLimit limit(8);
    auto settings = PrepareEngineDirs(dirs_, exe_);
    ASSERT_FALSE(settings);
    // Error 27 is EFBIG, the result of going past the file size limit once its signal is ignored.
    EXPECT_EQ(settings.error(),
              "Failed to write native settings " + dirs_.local_data_dir + "/settings.json: File too large (os error 27)");
    auto launch = WriteEngineLaunchDiagnostic(BuildLaunchConfig(exe_, dirs_));
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), "Failed to write engine launch diagnostic " + dirs_.local_data_dir +
                                  "/engine-launch.json: File too large (os error 27)");
  }
  // Read after the inner scope has ended, with the normal limit back in force.
  EXPECT_EQ(Settings(), "{\"app_mode\": 3}");
  EXPECT_EQ(ReadFile(dirs_.local_data_dir + "/engine-launch.json"), "old");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dirs_.local_data_dir)) {
    // Folders are passed over, because preparing the engine's folders also creates "logs" here.
    if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
  }
  // The iteration order of a directory is unspecified, so the names are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"engine-launch.json", "settings.json"})) << "a temporary file was left";

  // A file where a folder must go.
  WriteFile(root_ + "/plain", "x");
  paths::AppDirs blocked = dirs_;
  // A regular file as the parent makes the creation fail whatever rights the test runs with, which
  // removing permissions would not do for root.
  blocked.local_data_dir = root_ + "/plain/local";
  auto folder = WriteEngineLaunchDiagnostic(BuildLaunchConfig(exe_, blocked));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("Failed to create engine launch diagnostic dir " + blocked.local_data_dir + ": ", 0),
            0u)
      << folder.error();
  blocked = dirs_;
  blocked.materials_dir = root_ + "/plain/materials";
  auto prepare = PrepareEngineDirs(blocked, exe_);
  ASSERT_FALSE(prepare);
  EXPECT_EQ(prepare.error().rfind("Failed to create native resource dir " + blocked.materials_dir + ": ", 0), 0u)
      << prepare.error();

  // The library folder is checked after the settings were written.
  ::rmdir(dirs_.library_dir.c_str());
  auto library = PrepareEngineDirs(dirs_, exe_);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error(), "Native library resource directory was not found: " + dirs_.library_dir);
  // The trailing comma and newline come from the rewritten form; the original was a single line.
  // So the settings had been completed before the missing library folder was reported, with the
  // old app_mode kept.
  EXPECT_NE(Settings().find("\"app_mode\": 3,\n"), std::string::npos);
}

TEST_F(Launch, DiagnosticMatchesTheGoldenFile) {
  ASSERT_TRUE(WriteEngineLaunchDiagnostic(BuildLaunchConfig(exe_, dirs_)));
  std::string golden = ReadFile(QM_ENGINE_TEST_DATA "/engine-launch.golden.json");
  // Each pass replaces one marker of six characters with this run's scratch folder, until none is
  // left. This ends because the folder's path does not contain the marker.
  for (auto at = golden.find("@ROOT@"); at != std::string::npos; at = golden.find("@ROOT@"))
    golden.replace(at, 6, root_);
  EXPECT_EQ(ReadFile(dirs_.local_data_dir + "/engine-launch.json"), golden);

  // A readable value is passed on as it is, even an empty one. Unset and invalid UTF-8 both give
  // "0".
  for (const auto& [value, disabled] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "0"}, {"1", "1"}, {"", ""}, {"\xff", "0"}}) {
    env_.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", value);
    const EngineLaunchConfig config = BuildLaunchConfig(exe_, dirs_);
    EXPECT_EQ(config.vst.disabled, disabled);
    EngineCommand command = NewEngineCommand(exe_);
    ApplyLaunchEnv(config, command);
    // The child must receive the same value that the configuration records.
    EXPECT_EQ(command.Env("QUILLMERE_DESK_DISABLE_VST_SERVICE"), disabled);
  }

  EngineLaunchConfig odd = BuildLaunchConfig(exe_, dirs_);
  // The byte 0xff cannot occur in UTF-8, so the path cannot be written as JSON. The failure has to
  // come back as an error and not as an exception.
  odd.cache_dir = root_ + "/\xff";
  auto rendered = RenderLaunchConfig(odd);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().rfind("Failed to serialize engine launch config: ", 0), 0u) << rendered.error();
}

// The engine's folder comes first, then an existing ffmpeg folder, then the entries of PATH. Of
// equal entries the first is kept, so "/bin:<engine>:/bin" becomes "<engine>:/bin". A missing
// ffmpeg folder is left out.
TEST_F(Launch, EnginePathTable) {
  const std::string engine_dir = dirs_.runtime_dir;
  const std::string tools = root_ + "/tools";
  ASSERT_TRUE(platform::MakeDirs(tools));
  const struct {
    std::optional<std::string> path;
    std::optional<std::string> ffmpeg_dir;
    std::string exe;
    std::string expected;
  } cases[] = {
      {"/usr/bin:/bin", std::nullopt, exe_, engine_dir + ":/usr/bin:/bin"},
      {std::nullopt, std::nullopt, exe_, engine_dir},
      {"/bin:" + engine_dir + ":/bin", std::nullopt, exe_, engine_dir + ":/bin"},
      // Duplicates compare exactly: another letter case is another folder.
      {"/BIN:/bin:" + root_ + "/APP/core/runtime", std::nullopt, exe_,
       engine_dir + ":/BIN:/bin:" + root_ + "/APP/core/runtime"},
      {"/bin", tools, exe_, engine_dir + ":" + tools + ":/bin"},
      {"/bin", root_ + "/missing", exe_, engine_dir + ":/bin"},
      // A folder holding ":" cannot be joined: the shell's PATH passes on.
      {"/usr/bin:/bin", std::nullopt, root_ + "/a:b/QuillmereEngine", "/usr/bin:/bin"},
      {std::nullopt, std::nullopt, root_ + "/a:b/QuillmereEngine", ""},
  };
  for (const auto& c : cases) {
    env_.Set("PATH", c.path);
    env_.Set("QUILLMERE_FFMPEG_DIR", c.ffmpeg_dir);
    EXPECT_EQ(BuildEnginePath(c.exe, dirs_.runtime_dir), c.expected) << c.path.value_or("<unset>");
  }
  env_.Set("QUILLMERE_FFMPEG_DIR", std::nullopt);
  // The variable names a program, and its parent folder is what counts. The file itself was not
  // created, so only the folder has to exist.
  env_.Set("QUILLMERE_FFMPEG_EXE", tools + "/ffmpeg");
  EXPECT_EQ(FfmpegDirs(exe_, dirs_.runtime_dir), (std::vector<std::string>{tools, engine_dir}));
}

// Another process holds the main mutex: the handle comes at once, without
// ownership.
TEST_F(Launch, MainMutexHeldElsewhereGivesAHandleWithoutOwnership) {
  // The helper inherits this runtime folder, which makes both processes refer to the same named
  // mutex.
  env_.Set("XDG_RUNTIME_DIR", root_);
  qm::test::ChildProcess holder(
      {qm::test::HelperPath("platform_objects_helper"), "lock", std::string(kMainMutexName), "-1"});
  // Waiting for this line is necessary: without it the test might take the mutex before the helper
  // does.
  ASSERT_EQ(holder.ReadLine().rfind("locked", 0), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  auto handle = CreateMainMutex();
  ASSERT_TRUE(handle) << handle.error();
  // The call must not wait for the holder, as a second shell would otherwise hang at its start.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(handle.value()->Owned());
}

// Taken once, on a thread that then ends; closing every handle keeps it.
TEST_F(Launch, MainMutexStaysTakenForTheShellsLife) {
  env_.Set("XDG_RUNTIME_DIR", root_);
  std::unique_ptr<MainMutexHandle> first;
  // The join makes the handle readable here without a lock, and it guarantees that the taking
  // thread is gone before ownership is checked.
  std::thread([&] { first = std::move(CreateMainMutex().value()); }).join();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Owned());
  auto second = CreateMainMutex();
  ASSERT_TRUE(second);
  // A later handle in the same process reports ownership as well, because the process already
  // holds the mutex.
  EXPECT_TRUE(second.value()->Owned());
  // The count covers the whole process, so every test has to close the handles it opened.
  EXPECT_EQ(MainMutexHandle::OpenHandles(), 2);
  first.reset();
  second.value().reset();
  EXPECT_EQ(MainMutexHandle::OpenHandles(), 0);
  // The probe has to be another process: a new handle in this one would count as owner. "timeout"
  // means the mutex is still held with no handle open.
  qm::test::ChildProcess probe(
      {qm::test::HelperPath("platform_objects_helper"), "trylock", std::string(kMainMutexName)});
  EXPECT_EQ(probe.ReadLine(), "timeout");
}

TEST_F(Launch, TheFakeEngineSeesTheLaunchEnvironment) {
  const std::string fake = testing::FakeEngineProgram();
  env_.Set("QUILLMERE_DESK_ENGINE_EXE", fake);
  // The fake writes its environment and working folder to this file as "name=value" lines.
  env_.Set("QM_FAKE_ENGINE_DUMP", root_ + "/dump");
  env_.Set("QM_FAKE_ENGINE_EXIT_CODE", "3");
  env_.Set("PATH", "/usr/bin:/bin");
  // The child must get the parsed port, "4321", and not the text of the shell's own variable.
  env_.Set("QUILLMERE_DESK_GRPC_PORT", "+4321");
  auto exe = FindEngineExe(dirs_);
  ASSERT_TRUE(exe);
  const EngineLaunchConfig config = BuildLaunchConfig(exe.value(), dirs_);
  EngineCommand command = NewEngineCommand(exe.value());
  // PATH is set separately from the launch variables; both have to be in place before the spawn.
  SetChildPath(command, BuildEnginePath(exe.value(), dirs_.runtime_dir));
  ApplyLaunchEnv(config, command);
  auto child = SpawnEngine(command, exe.value());
  ASSERT_TRUE(child) << child.error();
  // The dump is read only after the program has ended, so it is complete. Exit code 3 also proves
  // that the inherited variable reached it.
  auto status = child.value().Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);

  std::map<std::string, std::string> seen;
  std::istringstream lines(ReadFile(root_ + "/dump"));
  for (std::string line; std::getline(lines, line);) {
    // Split at the first "=", so a value may itself hold further ones. Lines without any are
    // skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string fake_dir = fake.substr(0, fake.rfind('/'));
  // The fake program lies outside the scratch folder, so the expected library path follows from
  // its own location.
  const std::string library = LibraryDirFor(fake, dirs_.runtime_dir);
  const std::map<std::string, std::string> expected = {
      {"QUILLMERE_DESK_GRPC_PORT", "4321"},
      {"QUILLMERE_DESK_ENGINE_DIR", fake_dir},
      {"QUILLMERE_DESK_ENGINE_EXE", fake},
      {"QUILLMERE_DESK_LIBRARY_DIR", library},
      {"QUILLMERE_DESK_PROGRAM_DATA_DIR", dirs_.program_data_dir},
      {"QUILLMERE_DESK_CACHE_DIR", dirs_.cache_dir},
      {"QUILLMERE_DESK_MATERIALS_DIR", dirs_.materials_dir},
      {"QUILLMERE_DESK_LOCAL_DATA_DIR", dirs_.local_data_dir},
      {"QUILLMERE_DESK_AI_MODULE_DIR", dirs_.local_data_dir + "/ai/base-module/ai_onnx_v2"},
      {"QUILLMERE_DESK_MAIN_MUTEX", "Global\\orvena_quillmere_desk"},
      {"QUILLMERE_DESK_RUDADAZO_MUTEX", "Global\\orvena_quillmere_desk_rudadazo"},
      {"QUILLMERE_DESK_RUDADAZO_EXIT_EVENT", "Global\\orvena_quillmere_desk_rudadazo_exit"},
      {"QUILLMERE_DESK_SETTINGS_MUTEX", "Global\\orvena_quillmere_desk_settings"},
      {"QUILLMERE_DESK_APP_ID", "orvena-quillmere-desk"},
      {"QUILLMERE_DESK_DISABLE_VST_SERVICE", "0"},
      {"QUILLMERE_DESK_VST_PROXY_DLL", "QuillmereVstProxy.dll"},
      {"QUILLMERE_DESK_VST_CTRL_PORT", "11034"},
      {"QUILLMERE_DESK_VST_DATA_PORT", "11035"},
      {"QUILLMERE_DESK_VST_LIBRARY_DIR", library},
      {"QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", dirs_.program_data_dir},
      {"QUILLMERE_DESK_VST_CACHE_DIR", dirs_.cache_dir},
      {"QUILLMERE_DESK_VST_MATERIALS_DIR", dirs_.materials_dir},
      {"QUILLMERE_DESK_VST_LOG_DIR", dirs_.local_data_dir + "/logs"},
      {"QUILLMERE_DESK_VST_MAIN_MUTEX", "Global\\orvena_quillmere_desk"},
      {"QUILLMERE_DESK_VSTSERVICE_MUTEX", "Global\\orvena_quillmere_desk_vstservice"},
      {"QUILLMERE_DESK_VSTSERVICE_EXIT_EVENT", "Global\\orvena_quillmere_desk_vstservice_exit"},
  };
  ASSERT_EQ(expected.size(), 26u);
  std::map<std::string, std::string> launch;
  // Comparing every variable with this prefix, and not just the expected names, also catches one
  // that is passed by mistake.
  for (const auto& [name, value] : seen) {
    if (name.rfind("QUILLMERE_DESK_", 0) == 0) launch[name] = value;
  }
  EXPECT_EQ(launch, expected);
  // The runtime folder appears as a second entry because the fake lives elsewhere. When both are
  // the same folder, as in the table above, only one entry remains.
  EXPECT_EQ(seen["PATH"], fake_dir + ":" + dirs_.runtime_dir + ":/usr/bin:/bin");
  EXPECT_EQ(seen["cwd"], fake_dir);
  EXPECT_EQ(seen["QM_FAKE_ENGINE_EXIT_CODE"], "3");  // the rest of the shell's environment
}

TEST_F(Launch, StartFailureSentence) {
  EngineCommand command = NewEngineCommand(root_ + "/nothing/QuillmereEngine");
  auto child = SpawnEngine(command, root_ + "/nothing/QuillmereEngine");
  ASSERT_FALSE(child);
  // The sentence names the path, and the rest is the system's reason, which is not compared.
  EXPECT_EQ(child.error().rfind("Failed to start engine " + root_ + "/nothing/QuillmereEngine: ", 0), 0u)
      << child.error();
}

}  // namespace
}  // namespace qm::shell::engine
