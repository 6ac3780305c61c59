// The event streams of the engine program (test backend): the 40 ms cycle,
// the level and heartbeat events, queued events one per cycle, one
// subscriber at a time, and a client that goes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "engine_run_support.h"

namespace {

using namespace engine_rpc;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLevel = 0, kHeartbeat = 3, kVstStartFailed = 13;

const std::vector<std::string> kDevices = {
    "output = Speakers (Test)",
    "input = Mic (Test) | sine 440 0.5",
};

struct Received {
  Clock::time_point at;
  rudadazo::EngineEvent2 event;
};

// One GetEvent2 stream read on a thread of its own.
class Subscriber {
 public:
  explicit Subscriber(EngineRun& engine) {
    engine.Prepare(context_, 60s);
    reader_ = engine.Stub().GetEvent2(&context_, rudadazo::EmptyRequest2());
    thread_ = std::thread([this] {
      rudadazo::EngineEvent2 event;
      while (reader_->Read(&event)) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({Clock::now(), event});
      }
      status_ = reader_->Finish();
      ended_.store(true);
    });
  }
  ~Subscriber() {
    context_.TryCancel();
    thread_.join();
  }
  void Cancel() { context_.TryCancel(); }
  std::vector<Received> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until `done` holds for the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
               std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done(Events())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool Ended() const { return ended_.load(); }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<rudadazo::EngineEvent2>> reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> events_;
  grpc::Status status_;
  std::atomic<bool> ended_{false};
};

std::size_t CountOf(const std::vector<Received>& events, std::uint32_t event) {
  return std::count_if(events.begin(), events.end(), [&](const Received& r) { return r.event.event() == event; });
}

double MedianGapMs(const std::vector<Received>& events, std::uint32_t event) {
  std::vector<double> gaps;
  Clock::time_point last{};
  for (const Received& r : events) {
    if (r.event.event() != event) continue;
    if (last != Clock::time_point{}) gaps.push_back(std::chrono::duration<double, std::milli>(r.at - last).count());
    last = r.at;
  }
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

// The median gap between `event`s lies within [low, high] ms. The low
// bound is the cycle's own; the high one leaves room for a loaded machine
// (and a sanitizer) waking the loop late.
::testing::AssertionResult GapWithin(const std::vector<Received>& events, std::uint32_t event, double low,
                                     double high) {
  const double gap = MedianGapMs(events, event);
  if (gap >= low && gap <= high) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "median gap of event " << event << ": " << gap << " ms, not in [" << low
                                       << ", " << high << "]";
}

void SetMode(EngineRun& engine, int mode) {
  rudadazo::ModeRequest2 request;
  request.set_mode(mode);
  ASSERT_EQ(engine.Call(&Stub::SetMode2, request).code(), 0u);
}

TEST(EventStream, LevelEveryCycleAndAHeartbeatEveryTenth) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());
  Subscriber stream(engine);
  ASSERT_TRUE(stream.WaitFor([](const auto& e) { return CountOf(e, kHeartbeat) >= 4; }));
  const std::vector<Received> events = stream.Events();

  // Each cycle: the level, then on every tenth the heartbeat; nothing else.
  ASSERT_EQ(events.front().event.event(), kLevel);
  ASSERT_EQ(events[1].event.event(), kHeartbeat);
  std::size_t levels_since = 0;
  for (std::size_t i = 2; i < events.size(); ++i) {
    const rudadazo::EngineEvent2& e = events[i].event;
    if (e.event() == kHeartbeat) {
      EXPECT_EQ(levels_since, 10u) << "at " << i;
      levels_since = 0;
      continue;
    }
    ASSERT_EQ(e.event(), kLevel) << "at " << i;
    ++levels_since;
    EXPECT_EQ(e.code(), 0u);
    EXPECT_EQ(e.data_bytes(), 3840u);
    EXPECT_TRUE(e.has_peak() && e.has_rms());
    EXPECT_FALSE(e.has_progress());
  }
  // The microphone is a 440 Hz sine of amplitude 0.5: peak 0.5, RMS 0.5/sqrt 2.
  const rudadazo::EngineEvent2& last = events.back().event.event() == kLevel ? events.back().event
                                                                             : events[events.size() - 2].event;
  EXPECT_NEAR(last.peak(), 0.5f, 0.01f);
  EXPECT_NEAR(last.rms(), 0.5f / std::sqrt(2.0f), 0.01f);
  EXPECT_TRUE(GapWithin(events, kLevel, 32.0, 80.0));
  EXPECT_TRUE(GapWithin(events, kHeartbeat, 360.0, 800.0));
}

TEST(EventStream, TheLegacyStreamCarriesTheFrameItself) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());
  std::this_thread::sleep_for(200ms);  // the microphone is running
  grpc::ClientContext context;
  engine.Prepare(context);
  auto reader = engine.Stub().GetEvent(&context, rudadazo::Request());
  // Cycle 0: the level with its 960 floats, then the heartbeat without data.
  rudadazo::EReply level, heartbeat;
  ASSERT_TRUE(reader->Read(&level));
  ASSERT_TRUE(reader->Read(&heartbeat));
  context.TryCancel();
  EXPECT_EQ(level.event(), kLevel);
  ASSERT_EQ(level.data().size(), 3840u);
  std::vector<float> frame(960);
  std::memcpy(frame.data(), level.data().data(), 3840);
  float peak = 0;
  for (float v : frame) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_EQ(heartbeat.event(), kHeartbeat);
  EXPECT_TRUE(heartbeat.data().empty());
}

TEST(EventStream, ModesWithoutALevelSendOnlyTheHeartbeat) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());
  // 3 has no level; 1 has the file progress, and no file is open.
  for (int mode : {3, 1}) {
    SCOPED_TRACE(mode);
    SetMode(engine, mode);
    Subscriber stream(engine);
    ASSERT_TRUE(stream.WaitFor([](const auto& e) { return CountOf(e, kHeartbeat) >= 3; }));
    const std::vector<Received> events = stream.Events();
    EXPECT_EQ(CountOf(events, kHeartbeat), events.size());
    EXPECT_TRUE(GapWithin(events, kHeartbeat, 360.0, 800.0));
  }
  // Back in mode 0 the levels return.
  SetMode(engine, 0);
  Subscriber stream(engine);
  EXPECT_TRUE(stream.WaitFor([](const auto& e) { return CountOf(e, kLevel) >= 3; }));
}

TEST(EventStream, QueuedEventsGoOutOnePerCycle) {
  EngineRun engine;
  engine.Backend(kDevices);
  // Every open of the chain starts the VST service, which the double
  // refuses: one queued event each, kept while nobody subscribes.
  engine.UseFakeVstProxy();
  engine.Env("QM_FAKE_VST_START_ANSWER", "-1");
  ASSERT_TRUE(engine.Start());
  constexpr int kReopens = 4;
  for (int i = 0; i < kReopens; ++i) ASSERT_EQ(engine.Call(&Stub::ReopenSystem2).code(), 0u);
  std::this_thread::sleep_for(500ms);  // the last start runs on its own thread

  Subscriber stream(engine);
  ASSERT_TRUE(stream.WaitFor([](const auto& e) { return CountOf(e, kVstStartFailed) >= kReopens + 1; }));
  ASSERT_TRUE(stream.WaitFor([](const auto& e) { return CountOf(e, kLevel) >= kReopens + 3; }));
  const std::vector<Received> events = stream.Events();
  EXPECT_EQ(CountOf(events, kVstStartFailed), std::size_t(kReopens + 1));
  // A cycle sends its queued event first, then its level: the queued ones
  // alternate with levels from the first message on.
  for (std::size_t i = 0, queued = 0; queued < kReopens + 1; ++i) {
    ASSERT_LT(i, events.size());
    const rudadazo::EngineEvent2& e = events[i].event;
    if (e.event() == kHeartbeat) continue;
    if (e.event() == kVstStartFailed) {
      EXPECT_NE(e.code(), 0u);
      EXPECT_EQ(e.data_bytes(), 0u);
      ++queued;
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i + 1].event.event(), kLevel) << "after queued event " << queued;
    } else {
      EXPECT_EQ(e.event(), kLevel);
      EXPECT_NE(events[i - 1].event.event(), kLevel) << "two levels in a row at " << i;
    }
  }
}

TEST(EventStream, OneSubscriberAtATimeAndACancelledOneLeavesWithinACycle) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());
  auto first = std::make_unique<Subscriber>(engine);
  ASSERT_TRUE(first->WaitFor([](const auto& e) { return !e.empty(); }));
  Subscriber second(engine);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(second.Events().empty());  // waits while the first streams

  const auto cancelled = Clock::now();
  first->Cancel();
  ASSERT_TRUE(second.WaitFor([](const auto& e) { return !e.empty(); }, 2s));
  const auto took = second.Events().front().at - cancelled;
  EXPECT_LT(took, 200ms) << std::chrono::duration<double, std::milli>(took).count() << " ms";
  EXPECT_EQ(second.Events().front().event.event(), kLevel);  // its own cycle 0
  first.reset();
}

}  // namespace
