// The event-stream reader against the fake engine program: one stream per
// running reader, what each event becomes, and how the reader ends.
#include "shell/engine/Events.h"

#include <gtest/gtest.h>

#include "FakeEngineFixture.h"
#include "shell/commands/EventStream.h"
#include "shell/engine/Start.h"
#include "shell/engine/Status.h"
#include "shell/engine/Usage.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::engine::test {
namespace {

using logging::Level;

// Runs the reader against a separate fake engine process. Time comes from a fake clock, while page
// events, usage and log lines are recorded, so a test scripts the events first, starts the reader
// and then compares what was recorded.
class Stream : public FakeEngineTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, because env_ and root_ belong to the base class. The usage state
    // is shared by the process and is reset so that an earlier AI start cannot add a duration.
    FakeEngineTest::SetUp();
    *LockEngineUsageState() = EngineUsageState{};
    env_.Set("QM_FAKE_ENGINE_SERVE", "grpc");
    env_.Set("QM_FAKE_ENGINE_STREAMS", root_ + "/streams");
  }
  void TearDown() override {
    FakeEngineTest::TearDown();
    // The reader works on members of this fixture, so it must have ended before they are
    // destroyed.
    EXPECT_TRUE(Eventually([&] { return !events_.Running(); }));
  }

  // Starts a fake engine that sends `events` on its stream, polling the
  // start as the page does until it answers (on the fake clock the
  // readiness loop takes no time).
  void StartWith(const std::string& events) {
    // Each event is written as "number:code", separated by commas. The variable has to be set
    // before the start, since the program takes it from its environment.
    env_.Set("QM_FAKE_ENGINE_EVENTS", events);
    ASSERT_TRUE(Eventually([&] {
      auto started = StartEngine(start_usage_);
      return started && started.value().ready;
    }));
    pid_ = CurrentEnginePid().value_or(0);
    ASSERT_GT(pid_, 0);
  }

  // Renders each record as "LEVEL message", in logging order and for one target, so level and text
  // are compared together.
  std::vector<std::string> Lines(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.target == target) out.push_back(std::string(logging::LevelName(r.level)) + " " + r.message);
    }
    return out;
  }

  testing::FakeClock clock_;
  testing::LogCapture logs_;
  testing::RecordingAppHandle app_;
  testing::RecordingUsage usage_;
  // Kept apart from usage_, so that what StartEngine records does not disturb the counts the tests
  // wait for.
  testing::RecordingUsage start_usage_;
  // The reader holds on to usage_ and the stream to reader_, so these members must stay in this
  // order.
  EngineEventReader reader_{usage_};
  commands::EventStream events_{reader_};
  pid_t pid_ = 0;
};

TEST_F(Stream, TwoStartsReadOneStream) {
  StartWith("16:0");
  auto first = events_.Start(app_);
  auto second = events_.Start(app_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(base::CompactJson(services::ToJson(first.value())), R"({"started":true,"alreadyRunning":false})");
  EXPECT_EQ(base::CompactJson(services::ToJson(second.value())), R"({"started":false,"alreadyRunning":true})");
  ASSERT_TRUE(Eventually([&] { return app_.log.Calls().size() == 1; }));
  // The first event has already arrived. The pause gives a second stream time to show up in the
  // file, where each stream leaves one line.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::Lines(qm::testkit::ReadFile(root_ + "/streams")).size(), 1u);
  EXPECT_TRUE(events_.Running());
}

TEST_F(Stream, AiStartResultsGoToThePageTheLogAndUsage) {
  const std::uint64_t timeout = (std::uint64_t{5} << 32) | (std::uint64_t{924} << 16) | 1;
  StartWith("8:0,9:" + std::to_string(timeout));
  ASSERT_TRUE(events_.Start(app_));
  // Usage is the last thing recorded for an event, so two entries mean that the page events and
  // log lines are there as well.
  ASSERT_TRUE(Eventually([&] { return usage_.log.Calls().size() == 2; }));
  EXPECT_EQ(app_.log.Calls(), (std::vector<std::string>{
                                  R"(Emit engine-ai-init {"event":8,"codeText":"0"})",
                                  R"(Emit engine-ai-init {"event":9,"codeText":")" + std::to_string(timeout) + R"("})",
                              }));
  EXPECT_EQ(Lines(kEventsTarget),
            (std::vector<std::string>{
                "INFO AI model loaded (AI_INIT_FINISHED, QM_CODE 0 (0x0: kind 0x0 OK, line 0, system error 0))",
                "WARN AI model load timed out (AI_INIT_TIMEOUT, QM_CODE " + std::to_string(timeout) +
                    " (0x5039c0001: kind 0x1 FAIL, line 924, system error 5))",
            }));
  EXPECT_EQ(usage_.log.Calls(),
            (std::vector<std::string>{"TrackEvent ai_init_finished {}", "TrackEvent ai_init_timeout {}"}));
}

TEST_F(Stream, OnlyTheFirstResultAfterAnAiStartHasADuration) {
  StartWith("8:0,10:0");
  // Set before the reader starts, so that the first result finds it. That result uses it up, and
  // the second one is tracked without a duration.
  LockEngineUsageState()->ai_start_requested_at = clock_.Now();
  // The fake clock moves only when told to, which makes the duration exactly 1234 ms.
  clock_.Advance(1234ms);
  ASSERT_TRUE(events_.Start(app_));
  ASSERT_TRUE(Eventually([&] { return usage_.log.Calls().size() == 2; }));
  EXPECT_EQ(usage_.log.Calls(), (std::vector<std::string>{"TrackEvent ai_init_finished {\"duration_ms\":1234}",
                                                          "TrackEvent ai_init_failure {}"}));
  EXPECT_EQ(Lines(kEventsTarget).back(),
            "ERROR AI model failed to load (AI_INIT_FAILED, QM_CODE 0 (0x0: kind 0x0 OK, line 0, system error 0))");
}

TEST_F(Stream, PassThroughNoticesKeepTheirOrderAndOtherEventsGiveNothing) {
  StartWith("0:0,2:0,3:0,4:0,5:0,6:0,7:0,11:0,12:0,13:0,14:0,17:0,15:0,16:0,1:0");
  ASSERT_TRUE(events_.Start(app_));
  ASSERT_TRUE(Eventually([&] { return usage_.log.Calls().size() == 3; }));
  // Waiting for three entries would not reveal a fourth; the pause gives any surplus event time to
  // be recorded.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app_.log.Calls(),
            (std::vector<std::string>{
                R"(Emit engine-status {"state":"passthrough","message":"Voice effect failed; your original voice is passing through.","attempt":0})",
                R"(Emit engine-status {"state":"passthrough-cleared","message":"Voice effect is working again.","attempt":0})",
            }));
  // Fifteen events lead to three entries. The unplugged device goes to usage only, with no page
  // event and no log line.
  EXPECT_EQ(usage_.log.Calls(), (std::vector<std::string>{R"(TrackEvent voice_passthrough {"state":"on"})",
                                                          R"(TrackEvent voice_passthrough {"state":"off"})",
                                                          "TrackEvent device_unplugged {}"}));
  // Pass-through notices are logged as engine status under the watchdog target, so the events
  // target stays empty.
  EXPECT_TRUE(Lines(kEventsTarget).empty());
  EXPECT_EQ(Lines(kWatchdogTarget),
            (std::vector<std::string>{
                "WARN engine status passthrough: Voice effect failed; your original voice is passing through.",
                "INFO engine status passthrough-cleared: Voice effect is working again."}));
}

TEST_F(Stream, AKilledEngineEndsTheReaderWithOneLineAndNoEngineFailsTheNext) {
  StartWith("16:0");
  ASSERT_TRUE(events_.Start(app_));
  // The received event proves that the stream is open, so the kill ends a live stream and not a
  // connect attempt.
  ASSERT_TRUE(Eventually([&] { return app_.log.Calls().size() == 1; }));
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !events_.Running(); }));
  auto lines = Lines(kEventsTarget);
  ASSERT_EQ(lines.size(), 1u);
  // The status behind the prefix depends on how the connection broke, so it is not compared.
  EXPECT_EQ(lines[0].rfind("WARN engine event stream stopped: GetEvent2 stream disconnected: status: ", 0), 0u)
      << lines[0];

  // Nothing listens now: the next reader starts, fails to connect and ends.
  auto again = events_.Start(app_);
  ASSERT_TRUE(again);
  // Starting reports only that a reader was launched. The failed connect comes later and shows up
  // as a log line.
  EXPECT_TRUE(again.value().started);
  ASSERT_TRUE(Eventually([&] { return Lines(kEventsTarget).size() == 2; }));
  EXPECT_EQ(Lines(kEventsTarget)[1], "WARN engine event stream stopped: Cannot connect to event stream at http://127.0.0.1:" +
                                         std::to_string(port_) + ": transport error");
  EXPECT_TRUE(Eventually([&] { return !events_.Running(); }));
}

}  // namespace
}  // namespace qm::shell::engine::test
