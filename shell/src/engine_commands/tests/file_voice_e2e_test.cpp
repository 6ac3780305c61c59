// The file voice commands against the built QuillmereEngine on the audio
// core's scripted backend, started as the shell starts it (private runtime
// folder, the main mutex held by this process, the token file): a WAV made
// by sox is imported, given the Original voice without noise reduction,
// exported to MP3 and followed to its end; a second export is cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/commands/testing/Harness.h"
#include "shell/engine/Client.h"
#include "shell/engine/Launch.h"
#include "shell/engine/Process.h"
#include "shell/engine_commands/FileVoice.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine::file_voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// The duration ffprobe reads from `file`, in seconds (-1 when it cannot).
double ProbeSeconds(const std::string& file, const std::string& scratch) {
  // The shell command wraps both paths in single quotes, so they must not contain one. Each call
  // overwrites the same text file, and output that is not a number reads as 0 rather than -1.
  const std::string out = scratch + "/duration.txt";
  const std::string command = std::string(QM_RUNTIME_DIR) +
                              "/ffprobe -v error -show_entries format=duration -of "
                              "default=noprint_wrappers=1:nokey=1 '" +
                              file + "' > '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  return std::atof(testkit::ReadFile(out).c_str());
}

// The kind of an answer's code; 0xffff for no answer.
std::uint64_t Kind(const Json& answer) {
  // Keeps the low 16 bits, so 0x10008 gives 8. An object has to hold a "code"; the null of a
  // failed call gives 0xffff, which none of the checks here accept.
  return answer.is_object() ? answer["code"].get<std::uint64_t>() & 0xffff : 0xffff;
}

TEST(FileVoiceEngine, ImportVoiceExportProgressAndCancel) {
#ifndef QM_ENGINE_EXE
  GTEST_SKIP() << "QuillmereEngine is not part of this build";
#else
  const std::string tools = QM_RUNTIME_DIR;
  if (!fs::exists(tools + "/ffmpeg") || !fs::exists(tools + "/ffprobe") || !fs::exists("/usr/bin/sox")) {
    GTEST_SKIP() << "ffmpeg, ffprobe or sox is missing";
  }
  qm::testkit::ScratchDir scratch;
  const std::string root = scratch.path();
  testing::EnvGuard env;
  // The variables are set before the folders are resolved and the launch configuration is built,
  // so that both are made from the scratch values.
  env.Set("XDG_RUNTIME_DIR", root);
  env.Set("TMPDIR", root);
  env.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root + "/local");
  env.Set("QUILLMERE_DESK_MATERIALS_DIR", root + "/materials");
  env.Set("ProgramData", root + "/programdata");
  env.Set("QUILLMERE_DESK_ENGINE_EXE", QM_ENGINE_EXE);
  env.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
  env.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
  env.Set("QUILLMERE_FFPROBE_EXE", tools + "/ffprobe");
  env.Set("QUILLMERE_FFMPEG_EXE", tools + "/ffmpeg");
  env.Set("QUILLMERE_AUDIO_TEST_BACKEND", root + "/backend.conf");
  testkit::WriteFile(root + "/backend.conf", "output = Speakers (Test)\ninput = Microphone (Test) | sine 440 0.3\n");
  env.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(testing::FreeLoopbackPort()));
  InvalidateChannel();

  const paths::AppDirs dirs = paths::ResolveAppDirs();
  // Created before the engine is started and later moved into the tracked state, so this process
  // holds it from before the spawn onwards.
  auto mutex = CreateMainMutex();
  ASSERT_TRUE(mutex);
  const EngineLaunchConfig config = BuildLaunchConfig(QM_ENGINE_EXE, dirs);
  EngineCommand command = NewEngineCommand(QM_ENGINE_EXE);
  command.options.out = platform::SpawnOptions::Stream::Null;  // its errors (and a sanitizer's) stay visible
  SetChildPath(command, BuildEnginePath(QM_ENGINE_EXE, dirs.runtime_dir));
  ApplyLaunchEnv(config, command);
  auto child = SpawnEngine(command, QM_ENGINE_EXE);
  ASSERT_TRUE(child) << child.error();
  AssignToEngineJob(child.value());
  {
    // The block ends the lock at once, so the calls below do not run with it held.
    auto state = LockEngineState();
    *state = TrackedEngine{std::move(child.value()), QM_ENGINE_EXE, std::move(mutex.value())};
  }
  // Declared after the scratch folder and the environment, so it is destroyed before them: the
  // engine is shut down while its folders still exist, also when an ASSERT returns early.
  struct Stop {
    ~Stop() {
      ShutdownEngine();
      InvalidateChannel();
    }
  } stop;
  // A started process is not yet a listening one, so a plain read is repeated every 100 ms for up
  // to 20 seconds until a call succeeds.
  bool serving = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s; !serving && std::chrono::steady_clock::now() < end;) {
    serving =
        bool(CallEngine("GetEnableHearSelf2", &rudadazo::fmod::Stub::GetEnableHearSelf2, rudadazo::EmptyRequest2()));
    if (!serving) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(serving);

  commands::testing::Harness harness;
  ASSERT_TRUE(BindFileVoiceCommands(harness.table, harness.doubles.usage));
  // A failed command is reported here but does not end the test; it comes back as null, so steps
  // that depend on an answer assert on it themselves.
  auto call = [&harness](std::string_view name, Json args = Json::object()) {
    const auto out = harness.Call(name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.error();
    return out.ok ? out.value() : Json();
  };

  const std::string wav = root + "/media/take.wav";
  fs::create_directories(root + "/media");
  fs::create_directories(root + "/export");
  const std::string sox = "/usr/bin/sox -n -r 44100 -c 1 '" + wav + "' synth 1.5 sine 330 2>/dev/null";
  ASSERT_EQ(std::system(sox.c_str()), 0);
  const double wav_seconds = ProbeSeconds(wav, root);
  // Also catches the -1 of a failed probe before the length is used as the reference for the MP3.
  ASSERT_GT(wav_seconds, 1.4);

  EXPECT_EQ(Kind(call("set_file_mode")), 0u);
  // Asserted, unlike its neighbours, because the voice and the export need an imported sound.
  ASSERT_EQ(Kind(call("file_create_sound", {{"filePath", wav}})), 0u);
  EXPECT_EQ(Kind(call("file_set_voice", {{"presetId", "original"}})), 0u);
  EXPECT_EQ(Kind(call("file_set_noise_reduction", {{"enabled", false}})), 0u);

  const std::string first = root + "/export/first.mp3";
  const Json started = call("file_export", {{"outputPath", first}});
  ASSERT_EQ(Kind(started), 0u);
  EXPECT_EQ(started["path"], first);
  Json progress;
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    progress = call("file_get_export_progress");
    // A null answer means the poll itself failed, so waiting longer is pointless; the assertion
    // after the loop tells this case from a finished export.
    if (progress.is_null() || progress["finished"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(progress.is_null());
  EXPECT_EQ(progress["finished"], true) << progress.dump();
  EXPECT_EQ(progress["progress"], 1.0) << progress.dump();
  // MP3 is coded in whole frames with some padding, so the lengths agree only roughly.
  EXPECT_NEAR(ProbeSeconds(first, root), wav_seconds, 0.1);

  // The finished worker may still be ending: the next export is taken once
  // the engine answers 0.
  Json second;
  // At most 50 tries, 20 ms apart. A try answered with another code is still a successful command
  // and only replaces the usage start, so the retries add no events to the count checked at the
  // end.
  for (int i = 0; i < 50; ++i) {
    second = call("file_export", {{"outputPath", root + "/export/second.mp3"}});
    if (second.is_null() || Kind(second) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(Kind(second), 0u) << second.dump();
  // Gives the export time to get going. No poll is made before the cancel, because a finished one
  // would record a success and close the span, and the third event would not be a cancel.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Kind(call("file_export_cancel")), 0u);
  const Json cancelled = call("file_get_export_progress");
  // After the cancel the poll still answers, with kind 7 and no progress. Being unfinished, it
  // adds no usage event.
  EXPECT_EQ(Kind(cancelled), 7u) << cancelled.dump();
  EXPECT_EQ(cancelled["progress"], 0.0) << cancelled.dump();
  EXPECT_EQ(cancelled["finished"], false);
  EXPECT_EQ(Kind(call("file_file_close")), 0u);

  const auto usage = harness.doubles.usage.log.Calls();
  // One event each for the import, the finished export and the cancelled one. The export events
  // are compared only up to the duration, which comes from the real clock here.
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0], R"(TrackEvent file_open {"ext":"wav","result":"success"})");
  EXPECT_EQ(usage[1].rfind(R"(TrackEvent file_export {"result":"success","duration_ms":)", 0), 0u) << usage[1];
  EXPECT_EQ(usage[2].rfind(R"(TrackEvent file_export {"result":"cancel","duration_ms":)", 0), 0u) << usage[2];
#endif
}

}  // namespace
}  // namespace qm::shell::engine::file_voice
