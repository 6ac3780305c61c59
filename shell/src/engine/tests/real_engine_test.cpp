// The built QuillmereEngine, started as the shell starts it (private runtime
// folder, the main mutex held by this process): it answers through the
// client, refuses a call without the token, and ends itself on the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/Paths.h"
#include "shell/engine/Client.h"
#include "shell/engine/Process.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;

// Goes through the steps of a start one by one instead of calling StartEngine, so each can be
// checked alone: mutex, engine path, launch config, spawn, job, tracking. Then come a call with
// the token, one without, and the stop.
TEST(RealEngine, AnswersThroughTheClientAndEndsItselfOnTheStop) {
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
  // A free port keeps the test clear of an engine that may already be running on this machine.
  env.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(testing::FreeLoopbackPort()));
  // Has to follow the change of port, so that a channel kept from earlier is not used for the
  // calls below.
  InvalidateChannel();

  const paths::AppDirs dirs = paths::ResolveAppDirs();
  auto mutex = CreateMainMutex();
  ASSERT_TRUE(mutex);
  // The engine is started only once this process is known to own the mutex, which is later moved
  // into the tracked state and so outlives this block of steps.
  ASSERT_TRUE(mutex.value()->Owned());
  auto exe = FindEngineExe(dirs);
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe.value(), QM_ENGINE_EXE);
  // The one config serves the diagnostic, the child's environment and the port the answers are
  // compared with.
  const EngineLaunchConfig config = BuildLaunchConfig(exe.value(), dirs);
  ASSERT_TRUE(WriteEngineLaunchDiagnostic(config));
  EngineCommand command = NewEngineCommand(exe.value());
  command.options.out = command.options.err = platform::SpawnOptions::Stream::Null;
  SetChildPath(command, BuildEnginePath(exe.value(), dirs.runtime_dir));
  // Both the path and the launch variables must be in the command before it is spawned, since a
  // running process does not see later changes.
  ApplyLaunchEnv(config, command);
  auto child = SpawnEngine(command, exe.value());
  ASSERT_TRUE(child) << child.error();
  AssignToEngineJob(child.value());
  // Read before the child is moved away, for the log lines checked at the end.
  const pid_t pid = child.value().Pid();
  {
    // The inner block releases the state before ShutdownEngine needs it.
    auto state = LockEngineState();
    *state = TrackedEngine{std::move(child.value()), exe.value(), std::move(mutex.value())};
  }

  // Polled as the start will: the engine takes a moment to serve.
  std::optional<base::Result<EngineReply<rudadazo::BoolValueReply2>>> answer;
  // The loop body runs at least once, so `answer` holds a result when it is read after the loop,
  // be it the first success or the last error.
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    answer.emplace(
        CallEngine("GetEnableHearSelf2", &rudadazo::fmod::Stub::GetEnableHearSelf2, rudadazo::EmptyRequest2()));
    // Tests the result inside the optional, not whether the optional is filled.
    if (*answer) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(answer->value().endpoint, EndpointText(config.grpc_port));

  {
    // A channel opened by hand with a bare context carries no token. It comes after a good answer,
    // so a refusal cannot come from an engine that is not serving yet.
    auto channel = OpenEngineChannel(config.grpc_port, 2000);
    auto stub = rudadazo::fmod::NewStub(channel);
    grpc::ClientContext context;
    rudadazo::BoolValueReply2 reply;
    const grpc::Status status = stub->GetEnableHearSelf2(&context, rudadazo::EmptyRequest2(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
  }

  ShutdownEngine();
  std::istringstream log(qm::testkit::ReadFile(ShutdownLogPath()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // One line for the start of the stop and one for its outcome. find is used because a time and
  // pid stand before each message.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("shutdown_engine: PID " + std::to_string(pid) + ", in job: true"), std::string::npos);
  EXPECT_NE(lines[1].find("shutdown_engine: PID " + std::to_string(pid) + " gone after "), std::string::npos);
  // The engine ended by its own choice within the time given, and was not terminated.
  EXPECT_NE(lines[1].find(" ms (exited itself)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace qm::shell::engine
