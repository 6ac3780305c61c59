/*
 * Tests the engine's event path: the bounded queue, the byte layouts of event payloads, and the
 * alarm that turns runs of failures into events. The alarm tests replace the clock with FakeNow,
 * so time moves only when a test sets g_fake_now. After each step, Drain empties the queue and the
 * events are compared with those expected for that step.
 */
#include "CallbackMsgQueue.h"
#include "ProcessingAlarm.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Leaves the queue empty, so the next call returns only events pushed since this one.
std::vector<std::uint32_t> Drain(CallbackMsgQueue& q) {
  std::vector<std::uint32_t> events;
  EngineEventItem item;
  while (q.Pop(item)) events.push_back(item.event);
  return events;
}

}  // namespace

TEST(CallbackMsgQueue, HoldsAtMost1001AndLogsTheRefusal) {
  qm::test::ScratchDir scratch;
  // The log folders are redirected before the queue overflows, so the line about the refused push
  // lands in the scratch folder where it is read back below.
  setenv("LOCALAPPDATA", scratch.path().c_str(), 1);
  setenv("TMPDIR", scratch.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);

  CallbackMsgQueue q;
  int accepted = 0;
  // The codes run from 0 to 1001, so the item refused is the last one, with code 1001.
  for (int i = 0; i < 1002; ++i) {
    EngineEventItem item = MakeEvent(kEventAiLag, static_cast<std::uint64_t>(i));
    if (q.Push(item)) ++accepted;
  }
  EXPECT_EQ(accepted, 1001);
  EXPECT_EQ(q.Size(), 1001u);

  std::ifstream in(scratch.path() + "/orvena/Quillmere/logs/QuillmereEngine.debug.log");
  std::stringstream log;
  log << in.rdbuf();
  // The match begins at the bracket that closes the line's prefix, because the time and the
  // process and thread ids before it vary.
  EXPECT_NE(log.str().find("] B(c=0x1, e=0, l=18) var=0x0, core\\native\\code\\rudadazo\\CallbackMsgQueue\r\n"),
            std::string::npos)
      << log.str();

  EngineEventItem first;
  ASSERT_TRUE(q.Pop(first));
  EXPECT_EQ(first.code, 0u);  // oldest first
  EXPECT_TRUE(q.Push(MakeEvent(kEventAiLag)));  // room again
}

TEST(CallbackMsgQueue, FifoAndSharedPayload) {
  CallbackMsgQueue q;
  EngineEventItem clip = MakeSoundBoardStateEvent(0x1122334455667788ull, 2, 1);
  ASSERT_TRUE(q.Push(clip));
  // This code needs more than 32 bits, so a queue item that narrowed it would fail the check
  // below.
  ASSERT_TRUE(q.Push(MakeEvent(kEventVstServiceStartTimeout, 0x412000001ull)));
  EngineEventItem out;
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out.event, kEventSoundBoardState);
  EXPECT_EQ(out.payload.get(), clip.payload.get());  // shared, not copied
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out.event, kEventVstServiceStartTimeout);
  EXPECT_EQ(out.code, 0x412000001ull);
  EXPECT_EQ(out.payload, nullptr);
  EXPECT_FALSE(q.Pop(out));
}

TEST(EngineEvents, PayloadLayouts) {
  auto state = MakeSoundBoardStateEvent(0x0102030405060708ull, 1, 0);
  ASSERT_EQ(state.payload->length(), 16u);
  // Each byte of the id differs, so a wrong byte order would show. The values 1 and 0 follow as
  // four bytes each: 8 + 4 + 4 = 16.
  const std::uint8_t expect_state[16] = {8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(state.payload->data(), expect_state, 16), 0);

  auto wrapped = MakeSoundBoardWrappedEvent(9, 0xFFFFFFFFu, 1);
  EXPECT_EQ(wrapped.event, kEventSoundBoardWrapped);
  ASSERT_EQ(wrapped.payload->length(), 20u);
  const std::uint8_t expect_wrap[20] = {9, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(wrapped.payload->data(), expect_wrap, 20), 0);

  auto audition = MakeAuditionEndedEvent(77);
  EXPECT_EQ(audition.event, kEventAuditionEnded);
  EXPECT_EQ(audition.payload->length(), 8u);
  EXPECT_EQ(audition.payload->data()[0], 77);
}

namespace {
std::int64_t g_fake_now = 0;
std::int64_t FakeNow() { return g_fake_now; }
}  // namespace

TEST(ProcessingAlarm, Timeline) {
  struct Step {
    double at_s;
    char what;  // 'F' failure, 'S' success
    std::vector<std::uint32_t> events;
  };
  // A report needs a streak of 0.5 s and 2 s since the last recovery. The streak begun at 11.5 is
  // long enough at 12.0, but the recovery at 11.0 holds it back until 13.0. The one begun at 16.0
  // waits only for its own 0.5 s, as the recovery at 13.1 is long past.
  const Step steps[] = {
      {10.0, 'F', {}},
      {10.4, 'F', {}},                          // 0.4 s of failure: nothing
      {10.5, 'F', {kEventProcessingFailing}},   // 0.5 s: one 15
      {10.6, 'F', {}},                          // same streak: no second 15
      {11.0, 'S', {kEventProcessingRecovered}}, // one 16
      {11.1, 'S', {}},
      {11.5, 'F', {}},                          // new streak within 2 s of recovery
      {12.0, 'F', {}},                          // 0.5 s long, but recovery 1 s ago
      {12.99, 'F', {}},
      {13.0, 'F', {kEventProcessingFailing}},   // 2 s since recovery
      {13.1, 'S', {kEventProcessingRecovered}},
      {13.2, 'F', {}},
      {13.3, 'S', {}},                          // streak ended unreported: no 16
      {16.0, 'F', {}},                          // a short break restarts the streak
      {16.49, 'F', {}},
      {16.5, 'F', {kEventProcessingFailing}},
  };
  g_fake_now = 0;
  ProcessingAlarm alarm(&FakeNow);
  CallbackMsgQueue q;
  for (const auto& s : steps) {
    // Rounds to the nearest nanosecond; plain truncation could leave a step one nanosecond short
    // of the 0.5 s or 2 s limit.
    g_fake_now = static_cast<std::int64_t>(s.at_s * 1e9 + 0.5);
    if (s.what == 'F') alarm.OnFailure(&q); else alarm.OnSuccess(&q);
    EXPECT_EQ(Drain(q), s.events) << "at " << s.at_s << " s";
  }
}

TEST(ProcessingAlarm, WorksWithoutQueue) {
  g_fake_now = 100000000000;
  ProcessingAlarm alarm(&FakeNow);
  alarm.OnFailure(nullptr);
  // Moves on by exactly the streak length, so the limit itself must already count as reached. The
  // reported state is kept even with no queue to push to.
  g_fake_now += ProcessingAlarm::kStreakNs;
  alarm.OnFailure(nullptr);
  EXPECT_TRUE(alarm.Reported());
  alarm.OnSuccess(nullptr);
  EXPECT_FALSE(alarm.Reported());
  EXPECT_FALSE(alarm.Failing());
}
