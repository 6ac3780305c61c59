// The engine start against the fake engine program, the in-process fake
// service and plain listeners: what answers, what is started, what is
// logged and which usage events go out.
#include "shell/engine/Start.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FakeEngineFixture.h"
#include "shell/commands/Dispatcher.h"
#include "shell/commands/Table.h"
#include "shell/engine/Launch.h"
#include "shell/engine/Usage.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::engine::test {
namespace {

using logging::Level;

// A listener opened by a test belongs to the test program, so this is the owner name the start
// should report. For "/a/prog" the last slash is at 2 and the name starts at 3; without a slash,
// npos + 1 is 0 and the whole text is kept.
std::string SelfName() {
  const std::string exe = platform::ExecutablePath();
  return exe.substr(exe.rfind('/') + 1);
}

std::string Sentence(int port, const std::string& owner) {
  return "Port " + std::to_string(port) + " is in use by " + owner +
         ". Close that program and the voice engine will start automatically.";
}

// Tests call StartEngine and then compare its answer with three other traces: the pids the fake
// programs noted down, the shutdown log, and the recorded usage events.
class Start : public FakeEngineTest {
 protected:
  void SetUp() override {
    // The usage state belongs to the whole process, so without the reset below the attempts and
    // reported failures of one test would carry over to the next.
    FakeEngineTest::SetUp();
    *LockEngineUsageState() = EngineUsageState{};
  }

  // The whole message has to match, not a part of it.
  bool Logged(Level level, const std::string& message) const {
    for (const auto& r : logs_.Records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

  // With this clock the waits inside StartEngine take no real time. What a separate process does
  // still takes real time, so tests wait for that with Eventually.
  testing::FakeClock clock_;
  testing::LogCapture logs_;
  testing::RecordingUsage usage_;
};

TEST_F(Start, AnAnsweringPortStartsNothingAndTheCommandAnswersIt) {
  // Serves on the very port the shell is set to use, so the start finds an answer before it has
  // started anything.
  testing::FakeEngineService service(port_);
  ASSERT_TRUE(service.Running());
  testing::RecordingServices doubles;
  services::NullEventReader reader;
  commands::EventStream events(reader);
  auto table = commands::ShellTable({doubles.Bundle(), events});
  BindEngineCommands(table, usage_);
  commands::Dispatcher dispatcher(table, doubles.app, doubles.account);
  // The reply may come from another thread, so the test waits on a promise for it.
  std::promise<commands::Answer> answer;
  ASSERT_TRUE(dispatcher.Invoke("start_engine", base::Json::object(), nullptr,
                                commands::ReplyHandle("start_engine", [&](commands::Answer a) { answer.set_value(a); })));
  const commands::Answer got = answer.get_future().get();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"({"endpoint":"http://127.0.0.1:)" + std::to_string(port_) +
                          R"(","engineExe":"already listening","pid":0,"ready":true})");
  EXPECT_TRUE(Starts().empty());
  const auto shutdown = ShutdownLog();
  ASSERT_EQ(shutdown.size(), 1u);
  // The search starts at "] " because the time and pid before it vary.
  EXPECT_NE(shutdown[0].find("] start_engine: port already answers, engine not started by this app"),
            std::string::npos);
  // The probe carried the token.
  const auto calls = service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GetEnableHearSelf2");
  EXPECT_EQ(calls[0].metadata.count("x-quillmere-token"), 1u);
  EXPECT_EQ(CurrentEnginePid(), std::nullopt);
}

TEST_F(Start, APlainListenerIsNamedOnEveryPoll) {
  // This listener takes the port without speaking the engine's protocol. It lives in the test
  // process, so the owner is this program and its own pid.
  testing::SilentListener listener;
  env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(listener.Port()));
  const std::string sentence = Sentence(listener.Port(), SelfName() + " (PID " + std::to_string(::getpid()) + ")");
  const std::string busy = "TrackEvent engine_port_busy {\"port\":" + std::to_string(listener.Port()) +
                           ",\"owner\":\"" + SelfName() + "\"}";
  for (int poll = 1; poll <= 2; ++poll) {
    auto started = StartEngine(usage_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), sentence);
    // The vector holds `poll` copies, so one event more is expected after each poll. A busy port
    // is reported again each time, unlike a repeated start failure.
    EXPECT_EQ(usage_.log.Calls(), std::vector<std::string>(poll, busy));
  }
  EXPECT_TRUE(Logged(Level::Warn, "start_engine: " + sentence));
  EXPECT_TRUE(Logged(Level::Error, "start_engine failed: " + sentence));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(Start, AnEngineOfAnotherShellThatDoesNotAnswerYetHoldsThePort) {
  // Started by hand, not tracked: its first probe is refused, the second answered.
  platform::Process other = StartByHand({"QM_FAKE_ENGINE_SERVE=grpc", "QM_FAKE_ENGINE_ANSWER_FROM=2",
                                        "QM_FAKE_ENGINE_READY=" + root_ + "/other-ready"});
  // Before this file exists the port may still be free, and StartEngine would start an engine of
  // its own.
  ASSERT_TRUE(Eventually([&] { return paths::IsRegularFile(root_ + "/other-ready"); }));
  auto first = StartEngine(usage_);
  ASSERT_FALSE(first);
  // ANSWER_FROM=2 refuses the first probe, so this start must probe just once before it looks up
  // the owner. A second probe would be answered and there would be no error.
  EXPECT_EQ(first.error(), Sentence(port_, "qm_shell_fake_engine (PID " + std::to_string(other.Pid()) + ")"));
  auto second = StartEngine(usage_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value().engine_exe, kAlreadyListening);
  EXPECT_TRUE(second.value().ready);
  EXPECT_TRUE(Starts().empty());
  // Started outside the engine state, so no stop of the shell would end it.
  other.Kill();
  other.Wait(5s);
}

TEST_F(Start, ATrackedEngineThatDoesNotAnswerIsReportedNotStartedAgain) {
  auto first = StartEngine(usage_);
  ASSERT_TRUE(first) << first.error();
  // The fake program notes its own pid once it runs, which may be after StartEngine has returned.
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(Starts()[0]));
  EXPECT_EQ(first.value().pid, pid);
  // An engine that was started but does not answer yet is a success with `ready` false, and the
  // caller is expected to poll again.
  EXPECT_FALSE(first.value().ready);
  EXPECT_EQ(first.value().engine_exe, testing::FakeEngineProgram());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(first.value().endpoint, endpoint);
  EXPECT_TRUE(Logged(Level::Warn, "engine PID " + std::to_string(pid) + " is not answering on " + endpoint + " yet"));
  auto second = StartEngine(usage_);
  ASSERT_TRUE(second) << second.error();
  // The second poll finds the tracked engine still running and reports its pid, where a new spawn
  // would give another one.
  EXPECT_EQ(second.value().pid, pid);
  EXPECT_FALSE(second.value().ready);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(CurrentEnginePid(), static_cast<pid_t>(pid));
  const auto shutdown = ShutdownLog();
  // One line for two polls, as only a real start is logged here.
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_NE(shutdown[0].find("] start_engine: started PID " + std::to_string(pid) + ", in job: true"),
            std::string::npos);
  EXPECT_TRUE(usage_.log.Calls().empty());
}

TEST_F(Start, ABlockedLaunchFolderStartsNothingAndClosesTheMutexHandle) {
  // A regular file stands where a parent folder is needed, so the folder cannot be made whatever
  // rights the test runs with.
  qm::testkit::WriteFile(root_ + "/file", "x");
  env_.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root_ + "/file/local");
  // Counted before the start, so the check below shows that a start that fails on the way gives
  // back the handle it opened.
  const int handles = MainMutexHandle::OpenHandles();
  auto started = StartEngine(usage_);
  ASSERT_FALSE(started);
  // Just the beginning is compared; the system's own error text follows.
  EXPECT_EQ(started.error().rfind("Failed to create native resource dir " + root_ + "/file/local: ", 0), 0u)
      << started.error();
  EXPECT_EQ(MainMutexHandle::OpenHandles(), handles);
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(CurrentEnginePid(), std::nullopt);
  EXPECT_EQ(usage_.log.Calls(), std::vector<std::string>{"TrackEvent engine_start_failure {\"error\":" +
                                                         base::JsonText(started.error()).dump() +
                                                         ",\"attempt\":1}"});
  // The same failure again is not reported twice.
  EXPECT_FALSE(StartEngine(usage_));
  // Still the one event from the first failure.
  EXPECT_EQ(usage_.log.Calls().size(), 1u);
}

TEST_F(Start, TwoStartsAtOnceSpawnOneEngine) {
  auto a = std::async(std::launch::async, [&] { return StartEngine(usage_); });
  auto b = std::async(std::launch::async, [&] { return StartEngine(usage_); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  ASSERT_TRUE(Eventually([&] { return !Starts().empty(); }));
  // Gives a second engine, if one had been started by mistake, time to note its pid before the
  // count.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(Starts().size(), 1u);
  // Whichever call comes second must find the engine the first one tracked and answer with the
  // same pid.
  EXPECT_EQ(ra.value().pid, rb.value().pid);
  EXPECT_EQ(std::to_string(ra.value().pid), Starts()[0]);
  EXPECT_FALSE(ra.value().ready);
  EXPECT_FALSE(rb.value().ready);
}

TEST_F(Start, UsageCountsTheAttemptsUpToTheFirstReadyOne) {
  env_.Set("QM_FAKE_ENGINE_SERVE", "grpc");
  // The fake serves the port but holds back its answers until this file exists, so the test
  // decides which poll is the first ready one.
  env_.Set("QM_FAKE_ENGINE_ANSWER_WHEN", root_ + "/answer");
  env_.Set("QM_FAKE_ENGINE_READY", root_ + "/serving");
  for (int poll = 1; poll <= 3; ++poll) {
    auto started = StartEngine(usage_);
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started.value().ready) << poll;
    // Three polls of one second each make the 3000 ms expected at the end. The clock is not moved
    // after this loop, so extra polls change the attempt count but not the duration.
    clock_.Advance(1s);
    // On the fake clock the readiness loop takes no time: the engine may
    // not serve yet.
    if (poll == 1) {
      ASSERT_TRUE(Eventually([&] { return paths::IsRegularFile(root_ + "/serving"); }));
    }
  }
  qm::testkit::WriteFile(root_ + "/answer", "");
  // The fourth poll answers; a probe slower than its second (under a
  // sanitizer) makes one more not-ready poll, counted as such.
  int polls = 3;
  // A result needs a value or an error from the start; this one is replaced in the first pass of
  // the loop.
  base::Result<EngineStartResult> ready = base::Fail("not polled");
  do {
    ++polls;
    ready = StartEngine(usage_);
    ASSERT_TRUE(ready) << ready.error();
  } while (!ready.value().ready && polls < 20);
  EXPECT_TRUE(ready.value().ready);
  // The answer came from the port itself and not from a start, hence pid 0 although the engine is
  // tracked.
  EXPECT_EQ(ready.value().pid, 0u);
  // Later polls that find the same engine ready send nothing.
  EXPECT_TRUE(Eventually([&] {
    auto started = StartEngine(usage_);
    return started && started.value().ready;
  }));
  EXPECT_EQ(Starts().size(), 1u);
  // The full list is compared, so it also shows that the polls that were not ready sent no event
  // of their own.
  EXPECT_EQ(usage_.log.Calls(),
            std::vector<std::string>{"TrackEvent engine_start_success {\"duration_ms\":3000,\"attempt\":" +
                                     std::to_string(polls) + "}"});
}

}  // namespace
}  // namespace qm::shell::engine::test
