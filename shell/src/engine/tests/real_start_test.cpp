// The start, the event stream, the reset and the port-owner check against
// the built QuillmereEngine. One runtime folder for the whole program: the
// shell's main mutex, once taken, stays taken in it.
#include <gtest/gtest.h>

#include <thread>

#include "FakeEngineFixture.h"
#include "platform/ProcessTable.h"
#include "shell/commands/EventStream.h"
#include "shell/engine/Events.h"
#include "shell/engine/Launch.h"
#include "shell/engine/Start.h"
#include "shell/engine/Status.h"
#include "shell/engine/Watchdog.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::engine::test {
namespace {

using logging::Level;

// The folder and the environment live as long as the suite, while the port, the log capture and
// the usage recorder are new for each test. A test gets an engine through StartReady, and TearDown
// stops whatever is still tracked.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new qm::testkit::ScratchDir("qm-shell-real");
    env_ = new testing::EnvGuard();
    const std::string root = scratch_->path();
    env_->Set("XDG_RUNTIME_DIR", root);
    env_->Set("TMPDIR", root);
    env_->Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root + "/local");
    env_->Set("QUILLMERE_DESK_MATERIALS_DIR", root + "/materials");
    env_->Set("ProgramData", root + "/programdata");
    env_->Set("QUILLMERE_DESK_ENGINE_EXE", QM_ENGINE_EXE);
    env_->Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
    env_->Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    // No audio output: the engine serves but its audio objects are not
    // ready, so its event stream ends at once.
    env_->Set("QUILLMERE_AUDIO_TEST_BACKEND", root + "/missing.conf");
  }
  static void TearDownTestSuite() {
    // The environment guard goes first, while the folder its variables point into still exists.
    delete env_;
    delete scratch_;
  }

  void SetUp() override {
    // A new port for each test, so an engine or a socket left from the test before cannot answer
    // this one. The channel is dropped after the port is set.
    port_ = testing::FreeLoopbackPort();
    env_->Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(port_));
    InvalidateChannel();
  }
  // Also runs after a failed ASSERT, so a tracked engine does not reach the next test.
  void TearDown() override { ShutdownEngine(); }

  // Polls the start as the page does until it answers ready.
  EngineStartResult StartReady() {
    // An engine that is not serving yet is a success with `ready` false, so the loop calls again,
    // up to ten times. It has no sleep of its own because StartEngine waits for the engine itself.
    for (int poll = 0; poll < 10; ++poll) {
      auto started = StartEngine(usage_);
      EXPECT_TRUE(started) << started.error();
      // EXPECT does not end the function, so an error has to be handled here too. It gives a
      // default result, and callers must check `ready` before they use the rest.
      if (!started || started.value().ready) return started ? started.value() : EngineStartResult{};
    }
    ADD_FAILURE() << "the engine never answered";
    return {};
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static qm::testkit::ScratchDir* scratch_;
  static testing::EnvGuard* env_;
  int port_ = 0;
  testing::LogCapture logs_;
  testing::RecordingUsage usage_;
};

qm::testkit::ScratchDir* RealEngine::scratch_ = nullptr;
testing::EnvGuard* RealEngine::env_ = nullptr;

TEST_F(RealEngine, StartsReadyThenAnswersAlreadyListeningAndItsStreamEndsCleanly) {
  const EngineStartResult first = StartReady();
  ASSERT_TRUE(first.ready);
  ASSERT_GT(first.pid, 0u);
  EXPECT_EQ(first.engine_exe, QM_ENGINE_EXE);
  EXPECT_EQ(first.endpoint, Endpoint());
  bool logged = false;
  // Other records may be logged around this one, so a match anywhere in the list counts.
  for (const auto& r : logs_.Records()) {
    logged = logged || (r.level == Level::Info && r.message == "engine ready: PID " + std::to_string(first.pid) +
                                                                 " (" + QM_ENGINE_EXE + ") on " + Endpoint());
  }
  EXPECT_TRUE(logged);
  auto second = StartEngine(usage_);
  ASSERT_TRUE(second) << second.error();
  // The shell started this engine itself, yet the answer has pid 0 and no path: a port that
  // answers settles the start before the tracked engine is looked at.
  EXPECT_EQ(base::CompactJson(SerializeStartResult(second.value())),
            R"({"endpoint":")" + Endpoint() + R"(","engineExe":"already listening","pid":0,"ready":true})");

  testing::RecordingAppHandle app;
  EngineEventReader reader(usage_);
  commands::EventStream events(reader);
  // The second round shows that a stream that has ended can be started again. It waits for Running
  // to turn false first, as `started` is expected to be true both times.
  for (int start = 0; start < 2; ++start) {
    auto started = events.Start(app);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started.value().started) << start;
    EXPECT_TRUE(Eventually([&] { return !events.Running(); }));
  }
  // A clean end leaves no record under the events target and makes no call to the app.
  for (const auto& r : logs_.Records()) EXPECT_NE(r.target, kEventsTarget) << r.message;
  EXPECT_TRUE(app.log.Calls().empty());
}

TEST_F(RealEngine, ResetEndsTheOldEngineAndStartsANewOneWithoutACrash) {
  const EngineStartResult first = StartReady();
  ASSERT_TRUE(first.ready);
  testing::RecordingAppHandle app;
  services::NullEventReader null_reader;
  commands::EventStream events(null_reader);
  base::ClearOnceFlag enabled;
  // The watchdog runs during the whole reset and holds references to the locals above, so it has
  // to be joined before they go out of scope.
  std::thread watchdog([&] { EngineWatchdog({app, usage_, events, &enabled}); });

  services::CommandArgs args;
  testing::RecordingAccount account;
  // ResetEngineBody gives back the body of the command, called here directly with a hand-made call
  // instead of through a dispatcher.
  auto answer = ResetEngineBody(usage_)(
      services::CommandCall{"reset_engine", args, app, account, std::make_shared<testing::RecordingPage>()});
  ASSERT_TRUE(answer) << answer.error();
  const base::Json reply = answer.value();
  EXPECT_TRUE(reply["ready"].get<bool>()) << base::CompactJson(reply);
  const auto pid = reply["pid"].get<std::uint32_t>();
  EXPECT_GT(pid, 0u);
  // A new pid together with the end of the old process shows a real restart, not an answer from
  // the engine that was already there.
  EXPECT_NE(pid, first.pid);
  EXPECT_TRUE(Ended(static_cast<pid_t>(first.pid)));
  EXPECT_EQ(CurrentEnginePid(), static_cast<pid_t>(pid));
  std::this_thread::sleep_for(2500ms);  // at least one tick of the watchdog
  // The flag must be cleared before the join, which would otherwise wait for a watchdog that has
  // not been told to end.
  enabled.Clear();
  watchdog.join();
  // Had the watchdog taken the end of the old engine for a crash, the app would have been called.
  EXPECT_TRUE(app.log.Calls().empty());
}

TEST_F(RealEngine, AnEngineOfAnotherTokenOnThePortIsNamed) {
  auto mutex = CreateMainMutex();  // the engine runs while the shell holds it
  ASSERT_TRUE(mutex);
  const paths::AppDirs dirs = paths::ResolveAppDirs();
  EngineCommand command = NewEngineCommand(QM_ENGINE_EXE);
  command.options.out = command.options.err = platform::SpawnOptions::Stream::Null;
  ApplyLaunchEnv(BuildLaunchConfig(QM_ENGINE_EXE, dirs), command);
  // Set after ApplyLaunchEnv so that it wins over the token file of this shell. The rest of the
  // environment, the port included, stays the same.
  command.SetEnv("QUILLMERE_DESK_RPC_TOKEN_FILE", scratch_->path() + "/other-token");
  platform::Process other;
  // Started as a plain process and not put into the engine state, so the shell knows nothing of
  // it.
  ASSERT_TRUE(other.Start(command.options));
  // Until this process is the listener, StartEngine could find the port free and start an engine
  // of its own.
  ASSERT_TRUE(Eventually([&] {
    auto owner = platform::FindTcpListener(static_cast<std::uint16_t>(port_));
    return owner && owner->pid == other.Pid();
  }));
  auto started = StartEngine(usage_);
  ASSERT_FALSE(started);
  // The port is held but refuses this shell's token, so the start fails and names the owner
  // instead of answering "already listening".
  EXPECT_EQ(started.error(), "Port " + std::to_string(port_) + " is in use by QuillmereEngine (PID " +
                                 std::to_string(other.Pid()) +
                                 "). Close that program and the voice engine will start automatically.");
  EXPECT_EQ(CurrentEnginePid(), std::nullopt);
  // ShutdownEngine in TearDown ends only a tracked engine, so the test has to end this one itself.
  other.Kill();
  other.Wait(10s);
}

}  // namespace
}  // namespace qm::shell::engine::test
