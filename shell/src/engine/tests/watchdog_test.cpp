// The watchdog on the fake clock, stepped sleep by sleep: what it reports
// after a crash and in which order, the waits it asks for, the port-busy
// waits, the VST host service watch, and its end when its flag is cleared.
#include "shell/engine/Watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "FakeEngineFixture.h"
#include "shell/engine/Start.h"
#include "shell/engine/Status.h"
#include "shell/engine/Usage.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/LogCapture.h"
#include "shell/testing/SteppedSleeper.h"

namespace qm::shell::engine::test {
namespace {

using logging::Level;
using testing::CallLog;

// Statuses and usage events, written to the same log as the sleeps.
class TimelineApp final : public services::AppHandle {
 public:
  // The log is borrowed and must outlive this object; the fixture declares it first.
  explicit TimelineApp(CallLog& timeline) : timeline_(timeline) {}
  void Emit(std::string_view event, const base::Json& payload) override {
    // Other events are dropped, because the tests compare the timeline as a whole and an extra
    // entry would fail them.
    if (event != kEngineStatusEvent) return;
    timeline_.Add("status " + payload["state"].get<std::string>() + " " + std::to_string(payload["attempt"].get<int>()) +
                  ": " + payload["message"].get<std::string>());
  }
  void ShowMain() override {}
  void HideMain() override {}

 private:
  CallLog& timeline_;
};

class TimelineUsage final : public services::UsageRecorder {
 public:
  explicit TimelineUsage(CallLog& timeline) : timeline_(timeline) {}
  // Unlike the statuses, usage events are not filtered, so the timeline also proves that no
  // unexpected one was sent.
  void TrackEvent(std::string_view name, const base::Json& properties) override {
    timeline_.Add("usage " + std::string(name) + " " + base::CompactJson(properties));
  }

 private:
  CallLog& timeline_;
};

// Runs of the same entry as one "<entry> xN".
std::vector<std::string> Collapsed(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  // The header has no increment: i jumps to the end of the run at the bottom of the loop. Fifty
  // entries "sleep 100ms" in a row become "sleep 100ms x50", while the same entry after a
  // different one starts a new run.
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j < entries.size() && entries[j] == entries[i]) ++j;
    out.push_back(j - i > 1 ? entries[i] + " x" + std::to_string(j - i) : entries[i]);
    i = j;
  }
  return out;
}

// A test ends an engine with Crashed, starts the watchdog with Run, moves it on with Step and then
// compares Timeline. Between steps the watchdog thread is parked in a long sleep, so the test can
// change the world around it and read the log without a race.
class Watchdog : public FakeEngineTest {
 protected:
  // The usage state is reached through a free function and not owned by the fixture, so starts
  // counted by an earlier test would otherwise shift the attempt numbers here.
  void SetUp() override {
    FakeEngineTest::SetUp();
    *LockEngineUsageState() = EngineUsageState{};
  }
  // The watchdog thread uses the members of this fixture, so it has to be joined before anything
  // is torn down. Destroying a std::thread that is still joinable would end the whole test
  // program.
  void TearDown() override {
    Stop();
    FakeEngineTest::TearDown();
  }

  // A tracked engine that has ended: by exiting with 1, or killed.
  pid_t Crashed(bool killed = false) {
    if (!killed) env_.Set("QM_FAKE_ENGINE_EXIT_CODE", "1");
    auto started = StartEngine(setup_usage_);
    EXPECT_TRUE(started);
    const pid_t pid = static_cast<pid_t>(started.value().pid);
    // The kill waits for the engine's own start record, so the signal meets a running engine and
    // the record is not lost.
    if (killed) {
      EXPECT_TRUE(Eventually([&] { return Starts().size() == 1; }));
      ::kill(pid, SIGKILL);
    }
    // The engine has ended before the watchdog starts, so the first check after the first sleep
    // already finds the crash.
    EXPECT_TRUE(Eventually([&] { return Ended(pid); }));
    // Without this the engine started by a restart attempt would inherit the exit code and end as
    // well.
    env_.Set("QM_FAKE_ENGINE_EXIT_CODE", std::nullopt);
    return pid;
  }

  // Starts the watchdog on a thread of its own, its sleeps stepped.
  void Run() {
    // The sleeper has to exist before the thread does, or the watchdog's first sleep could pass by
    // unstepped and unrecorded.
    sleeper_.emplace(clock_, timeline_);
    thread_ = std::thread([this] {
      EngineWatchdog({app_, usage_, events_, &enabled_, [this] { return processes_ ? processes_() : platform::ProcessSnapshot(); }});
    });
  }
  // Lets the watchdog through `count` more long sleeps and waits until it
  // asks for the one after them.
  void Step(std::size_t count) {
    // The count is cumulative over the test. Step(1) followed by Step(3) has let four long sleeps
    // through and waits until the fifth is asked for. Short sleeps, such as the 100 ms ones of a
    // ready wait, pass without being counted.
    allowed_ += count;
    sleeper_->Allow(count);
    ASSERT_TRUE(sleeper_->WaitForGated(allowed_ + 1));
  }
  // Clears the flag, lets the watchdog go on and waits for its end.
  void Stop() {
    // Makes a second call harmless: a test may stop the watchdog itself and TearDown calls this
    // again.
    if (!thread_.joinable()) return;
    // The flag goes first. If the sleeps were opened before it was cleared, the watchdog could run
    // on freely and add entries to the timeline. After the join the log no longer changes.
    enabled_.Clear();
    sleeper_->Open();
    thread_.join();
  }

  void CrashThenAttempt(bool killed);
  std::vector<std::string> Timeline() const { return Collapsed(timeline_.Calls()); }
  std::vector<std::string> Lines(Level level) const {
    std::vector<std::string> out;
    // Other code logs into the same capture, so only the records with the watchdog's target count.
    for (const auto& r : logs_.Records()) {
      if (r.target == kWatchdogTarget && r.level == level) out.push_back(r.message);
    }
    return out;
  }

  testing::FakeClock clock_;
  testing::LogCapture logs_;
  // Declared before app_ and usage_, which keep references to it.
  CallLog timeline_;
  TimelineApp app_{timeline_};
  TimelineUsage usage_{timeline_};
  // Kept apart from usage_, so that the events of the starts made by the test itself stay out of
  // the timeline.
  testing::RecordingUsage setup_usage_;
  testing::GatedEventReader reader_;
  commands::EventStream events_{reader_};
  base::ClearOnceFlag enabled_;
  std::function<std::vector<platform::ProcessEntry>()> processes_;
  // Empty until Run builds it, so only sleeps from then on are stepped and written to timeline_.
  std::optional<testing::SteppedSleeper> sleeper_;
  std::thread thread_;
  // Long sleeps let through so far, the base for the sleep number Step waits for.
  std::size_t allowed_ = 0;
};

// One crash: its reports, then attempt 1 at once; clearing the flag during
// the attempt's wait ends the series and the watchdog.
void Watchdog::CrashThenAttempt(bool killed) {
  // SIGKILL is signal 9, and 128 + 9 gives 137.
  const std::string code = killed ? "137" : "1";
  Crashed(killed);
  Run();
  // One long sleep is let through, the 2000 ms between checks. The fifty short ones of the ready
  // wait follow unhindered, and the watchdog parks in the 1000 ms wait of attempt 1.
  Step(1);
  Stop();
  // The list ends with the wait that was cut short: after Stop there is neither a second attempt
  // nor a "failed" status.
  EXPECT_EQ(Timeline(), (std::vector<std::string>{
                            "sleep 2000ms",
                            "usage engine_crash {\"exit_code\":" + code + "}",
                            "status crashed 0: Voice engine stopped (exit code " + code + ").",
                            "status restarting 1: Restarting the voice engine...",
                            "sleep 100ms x50",
                            "sleep 1000ms",
                        }));
  EXPECT_EQ(Lines(Level::Error),
            (std::vector<std::string>{"engine exited unexpectedly (exit code " + code + "); restarting",
                                      "engine status crashed: Voice engine stopped (exit code " + code + ")."}));
  // The engine of attempt 1 is left tracked.
  EXPECT_TRUE(CurrentEnginePid());
}

TEST_F(Watchdog, AnExitWithCode1IsACrash) { CrashThenAttempt(false); }
TEST_F(Watchdog, ADeathBySignalIsExitCode128PlusTheSignal) { CrashThenAttempt(true); }

TEST_F(Watchdog, AnEngineThatNeverAnswersGetsFiveAttemptsThenFailed) {
  Crashed();
  Run();
  // Six long sleeps: the first check's 2000 ms, then the waits of 1000, 2000, 4000, 8000 and 16000
  // ms, doubling with the attempt. The seventh, asked for but not let through, is the 2000 ms of
  // normal watching after giving up.
  Step(6);
  // Only attempt 1 has the fifty 100 ms sleeps, since only it starts an engine and polls for it to
  // become ready.
  EXPECT_EQ(Timeline(), (std::vector<std::string>{
                            "sleep 2000ms",
                            "usage engine_crash {\"exit_code\":1}",
                            "status crashed 0: Voice engine stopped (exit code 1).",
                            "status restarting 1: Restarting the voice engine...",
                            "sleep 100ms x50",
                            "sleep 1000ms",
                            "status restarting 2: Restarting the voice engine...",
                            "sleep 2000ms",
                            "status restarting 3: Restarting the voice engine...",
                            "sleep 4000ms",
                            "status restarting 4: Restarting the voice engine...",
                            "sleep 8000ms",
                            "status restarting 5: Restarting the voice engine...",
                            "sleep 16000ms",
                            "status failed 5: The voice engine could not be restarted.",
                            "usage engine_restart {\"result\":\"failure\",\"attempt\":5}",
                            "sleep 2000ms",
                        }));
  // Attempts 2 to 5 found the engine of attempt 1 running (it may write its
  // start line after the stepped sleeps are through).
  EXPECT_TRUE(Eventually([&] { return Starts().size() >= 2; }));
  // One start from Crashed and one from attempt 1. The wait above accepts two or more, so this
  // line is what rules out a surplus start.
  EXPECT_EQ(Starts().size(), 2u);
  const auto warnings = Lines(Level::Warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "engine restart attempt 3 did not become ready"), 1);
}

TEST_F(Watchdog, ABusyPortIsWaitedForEverySecondWithoutUsingAnAttempt) {
  Crashed();
  // The port is taken only after the first engine has ended, so that engine still starts on the
  // fixture's port and only the restart meets the busy one.
  std::optional<testing::SilentListener> listener(std::in_place);
  const int busy = listener->Port();
  env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(busy));
  Run();
  // The first step passes the 2000 ms check and leads to the first busy report; the next two each
  // pass a 1000 ms wait and find the port still taken. That makes three reports, with the watchdog
  // parked in the third wait.
  Step(1);
  Step(1);
  Step(1);
  // Freed while the watchdog is parked, so the next look at the port, after one more step, finds
  // it free.
  listener.reset();
  Step(1);
  // The listener lives in this test program, so the owner to be named is the program itself: its
  // file name and its own PID.
  const std::string exe = platform::ExecutablePath();
  const std::string name = exe.substr(exe.rfind('/') + 1);
  const std::string sentence = "Port " + std::to_string(busy) + " is in use by " + name + " (PID " +
                               std::to_string(::getpid()) +
                               "). Close that program and the voice engine will start automatically.";
  const std::string busy_event =
      "usage engine_port_busy {\"port\":" + std::to_string(busy) + ",\"owner\":\"" + name + "\"}";
  std::vector<std::string> want = {"sleep 2000ms", "usage engine_crash {\"exit_code\":1}",
                                   "status crashed 0: Voice engine stopped (exit code 1)."};
  // The attempt stays 0 through the busy reports, and the first real attempt after them is still
  // number 1.
  for (int i = 0; i < 3; ++i) {
    want.push_back(busy_event);
    want.push_back("status port-busy 0: " + sentence);
    want.push_back("sleep 1000ms");
  }
  want.push_back("status restarting 1: Restarting the voice engine...");
  want.push_back("sleep 100ms x50");
  want.push_back("sleep 1000ms");
  EXPECT_EQ(Timeline(), want);
  const auto warnings = Lines(Level::Warn);
  // The event is repeated with every wait, but the warning is logged once for the three of them.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "engine restart waiting: " + sentence), 1);
}

TEST_F(Watchdog, AnEngineThatAnswersWhenAnAttemptBeginsRecovers) {
  Crashed();
  // Started meanwhile by someone else: attempt 1 finds it answering.
  platform::Process other =
      StartByHand({"QM_FAKE_ENGINE_SERVE=grpc", "QM_FAKE_ENGINE_READY=" + root_ + "/other-ready"});
  ASSERT_TRUE(Eventually([&] { return paths::IsRegularFile(root_ + "/other-ready"); }));
  // Its first answer is its slowest (under a sanitizer, slower than a probe).
  ASSERT_TRUE(Eventually([&] { return ProbeEngineReady(static_cast<std::uint16_t>(port_)); }));
  Run();
  Step(1);
  // The two counts differ: the status calls this restart attempt 1, while the usage event says 2
  // because the start made by Crashed was the first. The duration is fake time, and the only sleep
  // that moved the clock was the 2000 ms one. No 100 ms sleeps appear, since the engine answered
  // at once.
  EXPECT_EQ(Timeline(), (std::vector<std::string>{
                            "sleep 2000ms",
                            "usage engine_crash {\"exit_code\":1}",
                            "status crashed 0: Voice engine stopped (exit code 1).",
                            "status restarting 1: Restarting the voice engine...",
                            "usage engine_start_success {\"duration_ms\":2000,\"attempt\":2}",
                            "status recovered 1: Voice engine restarted.",
                            "usage engine_restart {\"result\":\"success\",\"attempt\":1}",
                            "sleep 2000ms",
                        }));
  // Recovery also starts the event stream again, which the reader sees as one start.
  EXPECT_TRUE(reader_.WaitForStarts(1));
  // The watchdog is ended before the reader, so it cannot react to what the test takes apart next.
  Stop();
  reader_.End();
  EXPECT_TRUE(Eventually([&] { return !events_.Running(); }));
  // This engine was started by hand, so the test ends it and reaps it itself.
  other.Kill();
  other.Wait(5s);
}

TEST_F(Watchdog, TheVstHostServiceOfTheEngineIsWatched) {
  env_.Set("QM_FAKE_ENGINE_CHILD", root_ + "/vst-child");
  // The name is in capitals, so the live process list also tests that case is ignored.
  env_.Set("QM_FAKE_ENGINE_CHILD_NAME", "ORVEVSTSVC");
  auto started = StartEngine(setup_usage_);
  ASSERT_TRUE(started);
  ASSERT_TRUE(Eventually([&] { return paths::IsRegularFile(root_ + "/vst-child"); }));
  // The file holds the PID of the child, and its presence shows that the child was started.
  const pid_t service = std::stoi(qm::testkit::ReadFile(root_ + "/vst-child"));
  Run();
  Step(1);  // seen
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  // The service must be gone before the next step, or a snapshot could still list it and count as
  // a sighting.
  ASSERT_TRUE(Eventually([&] { return Ended(service); }));
  Step(3);  // three misses
  // One sighting and three misses let through, with the fifth sleep asked for. Three misses are
  // not yet reported.
  EXPECT_EQ(Timeline(), std::vector<std::string>{"sleep 2000ms x5"});
  // The fourth miss in a row brings the report.
  Step(1);
  EXPECT_EQ(Timeline(), (std::vector<std::string>{
                            "sleep 2000ms x5",
                            "status vst-down 0: Voice effects service stopped and did not come back.",
                            "sleep 2000ms",
                        }));
}

TEST(VstWatch, SeenMissedDownAndBack) {
  using platform::ProcessEntry;
  // The fields are the PID, the parent's PID and the name. The engine watched below is PID 10, so
  // a service counts only with 10 as its parent.
  const ProcessEntry service{20, 10, "OrveVstSvc"};
  const ProcessEntry capitals{21, 10, "ORVEVSTSVC"};
  const ProcessEntry other_parent{22, 11, "OrveVstSvc"};
  const ProcessEntry other_name{23, 10, "OrveVstSvc.exe"};
  const std::optional<std::string_view> none;
  const struct {
    const char* name;
    std::vector<std::pair<std::vector<ProcessEntry>, std::optional<std::string_view>>> ticks;
  } cases[] = {
      {"down on the fourth miss, back once",
       {{{service}, none}, {{}, none}, {{}, none}, {{}, none}, {{}, "vst-down"}, {{}, none},
        {{service}, "vst-recovered"}, {{service}, none}}},
      {"a miss streak broken by a sighting starts again",
       {{{service}, none}, {{}, none}, {{}, none}, {{}, none}, {{service}, none}, {{}, none}, {{}, none},
        {{}, none}, {{}, "vst-down"}}},
      {"the name in capitals counts", {{{capitals}, none}, {{}, none}, {{}, none}, {{}, none}, {{}, "vst-down"}}},
      {"another parent or name never counts",
       {{{other_parent, other_name}, none}, {{}, none}, {{}, none}, {{}, none}, {{}, none}, {{}, none}}},
      {"never seen: nothing however long", {{{}, none}, {{}, none}, {{}, none}, {{}, none}, {{}, none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh watch, as sightings and misses carry over from tick to tick.
    VstWatch watch;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      EXPECT_EQ(watch.Observe(10, c.ticks[i].first), c.ticks[i].second) << "tick " << i;
    }
  }
  // Another engine process: back to unseen, with no event.
  VstWatch watch;
  EXPECT_EQ(watch.Observe(10, {service}), none);
  // Six misses are more than the four that would report the service down, so a sighting under
  // engine 10 must not count for engine 30.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(watch.Observe(30, {}), none);
}

// The three values are whether the process exited, its exit code and its signal. A death by signal
// is given as 128 plus the signal, the way a shell does: 9 becomes 137 and 15 becomes 143.
TEST(ExitReason, CodesAndSignals) {
  EXPECT_EQ(ExitReason({true, 1, 0}), "exit code 1");
  EXPECT_EQ(ExitReason({true, 0, 0}), "exit code 0");
  EXPECT_EQ(ExitReason({false, 0, 9}), "exit code 137");
  EXPECT_EQ(ExitReason({false, 0, 15}), "exit code 143");
}

}  // namespace
}  // namespace qm::shell::engine::test
