// The AI commands against the built QuillmereEngine, started without any
// audio output so that its audio objects are never ready.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/engine/AiCommands.h"
#include "shell/engine/Process.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;

// The launch steps are carried out one by one here: resolve folders, take the main mutex, build
// the configuration, spawn, assign the job, then store the child as the tracked engine. Only then
// are commands sent, and the engine is shut down at the end.
TEST(AiRealEngine, OutOfRangePitchAndErrorListWhileNotReady) {
  qm::testkit::ScratchDir scratch;
  const std::string root = scratch.path();
  testing::EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", root);
  env.Set("TMPDIR", root);
  env.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root + "/local");
  env.Set("QUILLMERE_DESK_MATERIALS_DIR", root + "/materials");
  env.Set("ProgramData", root + "/programdata");
  env.Set("QUILLMERE_DESK_ENGINE_EXE", QM_ENGINE_EXE);
  env.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
  env.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
  env.Set("QUILLMERE_AUDIO_TEST_BACKEND", root + "/missing.conf");
  env.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(testing::FreeLoopbackPort()));
  // Dropped so that no channel cached for an earlier port serves the calls below.
  InvalidateChannel();

  const paths::AppDirs dirs = paths::ResolveAppDirs();
  auto mutex = CreateMainMutex();
  ASSERT_TRUE(mutex);
  const EngineLaunchConfig config = BuildLaunchConfig(QM_ENGINE_EXE, dirs);
  EngineCommand command = NewEngineCommand(QM_ENGINE_EXE);
  command.options.out = command.options.err = platform::SpawnOptions::Stream::Null;
  SetChildPath(command, BuildEnginePath(QM_ENGINE_EXE, dirs.runtime_dir));
  ApplyLaunchEnv(config, command);
  auto child = SpawnEngine(command, QM_ENGINE_EXE);
  ASSERT_TRUE(child) << child.error();
  AssignToEngineJob(child.value());
  {
    // Child and mutex move into the tracked state, so the locals must not be used afterwards. The
    // inner scope releases the lock before the polling starts.
    auto state = LockEngineState();
    *state = TrackedEngine{std::move(child.value()), QM_ENGINE_EXE, std::move(mutex.value())};
  }
  bool serving = false;
  // Polls every 100 ms for at most 20 s. A successful call is enough; the value it returns is not
  // looked at.
  for (const auto end = std::chrono::steady_clock::now() + 20s; !serving && std::chrono::steady_clock::now() < end;) {
    serving = bool(CallEngine("GetEnableHearSelf2", &rudadazo::fmod::Stub::GetEnableHearSelf2, rudadazo::EmptyRequest2()));
    if (!serving) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(serving);
  const std::string endpoint = EndpointText(config.grpc_port);

  testing::LogCapture logs;
  auto pitch = AiSetPitch(13);
  ASSERT_TRUE(pitch) << pitch.error();
  const std::uint64_t code = pitch.value()["code"].get<std::uint64_t>();
  // The low 16 bits hold the kind, and 1 is FAIL. The higher bits hold a line and a system error,
  // so they are masked off: 0x500020001 would give 1 too.
  EXPECT_EQ(code & 0xffff, 1u);
  EXPECT_EQ(pitch.value()["codeText"], std::to_string(code));
  std::vector<std::string> warnings;
  // Records of other targets are skipped, so the comparison demands exactly one RPC message.
  for (const auto& r : logs.Records()) {
    if (r.target == kRpcTarget) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"AiSetPitch2 returned " + ReplyCodeText(code)});

  auto errors = GetFmodErrors();
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_EQ(errors.value()["endpoint"], endpoint);
  EXPECT_EQ(errors.value()["code"].get<std::uint64_t>() & 0xffff, 1u);
  EXPECT_EQ(errors.value()["errors"], base::Json::array());

  ShutdownEngine();
  InvalidateChannel();
}

}  // namespace
}  // namespace qm::shell::engine
