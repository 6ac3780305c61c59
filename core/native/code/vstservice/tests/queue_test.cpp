// The block queue and the latest-block record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vstservice/PcmBlockQueue.h"
#include "testkit/AllocationHook.h"

namespace {

constexpr int kBlock = PcmBlockQueue::kBlock;

std::vector<float> Block(float tag) {
  std::vector<float> b(kBlock);
  for (int i = 0; i < kBlock; ++i) b[i] = tag + float(i) * 1e-4f;
  return b;
}

TEST(PcmBlockQueue, FourFitTheFifthIsRefusedAndOrderHoldsAcrossTheWrap) {
  PcmBlockQueue q;
  std::vector<float> out(kBlock);
  float next = 0, pushed = 0;
  // 25 rounds of 4 pushes and 4 pops: the indices wrap past 7 many times.
  for (int round = 0; round < 25; ++round) {
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(q.Push(Block(pushed++).data()));
    EXPECT_FALSE(q.Push(Block(-1).data()));
    EXPECT_EQ(q.TryPush(Block(-1).data()), PcmBlockQueue::PushResult::Full);
    EXPECT_EQ(q.Count(), 4u);
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(q.TryPop(out.data(), kBlock));
      ASSERT_EQ(out, Block(next++));
    }
    EXPECT_FALSE(q.TryPop(out.data(), kBlock));
    // An odd step, so that the two indices wrap at different rounds.
    if (round % 3 == 0) {
      ASSERT_EQ(q.TryPush(Block(pushed++).data()), PcmBlockQueue::PushResult::Stored);
      ASSERT_TRUE(q.PopWait(out.data()));
      ASSERT_EQ(out, Block(next++));
    }
  }
}

TEST(PcmBlockQueue, TryPopTakesWholeBlocksOnly) {
  PcmBlockQueue q;
  ASSERT_TRUE(q.Push(Block(1).data()));
  std::vector<float> out(1024, 7.0f);
  for (int n : {959, 1024, 0, 480}) EXPECT_FALSE(q.TryPop(out.data(), n)) << n;
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_TRUE(q.TryPop(out.data(), kBlock));
}

TEST(PcmBlockQueue, ResetEmptiesAndZeroes) {
  PcmBlockQueue q;
  for (int k = 0; k < 3; ++k) q.Push(Block(float(k + 1)).data());
  q.Reset();
  std::vector<float> out(kBlock, 5.0f);
  EXPECT_FALSE(q.TryPop(out.data(), kBlock));
  EXPECT_FALSE(q.PopWait(out.data()));
  for (int k = 0; k < 4; ++k) q.Push(Block(float(10 + k)).data());
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(q.TryPop(out.data(), kBlock));
    EXPECT_EQ(out, Block(float(10 + k)));
  }
}

// Wall-clock bounds wide enough for a loaded machine.
TEST(PcmBlockQueue, PopWaitWaitsAboutFiveMilliseconds) {
  using Clock = std::chrono::steady_clock;
  PcmBlockQueue q;
  std::vector<float> out(kBlock);

  auto t0 = Clock::now();
  EXPECT_FALSE(q.PopWait(out.data()));
  const double emptyMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_GE(emptyMs, 5.0);
  EXPECT_LT(emptyMs, 250.0);

  q.Push(Block(3).data());
  t0 = Clock::now();
  EXPECT_TRUE(q.PopWait(out.data()));
  const double queuedMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_LT(queuedMs, 50.0);   // no wait: only a preemption could take long
  EXPECT_EQ(out, Block(3));

  // A block pushed 2 ms into the wait is returned, after about those 2 ms
  // (counted from before the pusher starts, however long that takes).
  t0 = Clock::now();
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    q.Push(Block(4).data());
  });
  const bool got = q.PopWait(out.data());
  const double lateMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  pusher.join();
  if (lateMs < 5.0) {
    EXPECT_TRUE(got);
    EXPECT_EQ(out, Block(4));
    EXPECT_GE(lateMs, 1.5);
  } else {
    // The pusher was not scheduled in time: the wait ran out, the block waits.
    EXPECT_TRUE(got || q.TryPop(out.data(), kBlock));
  }
}

TEST(PcmBlockQueue, TheNonWaitingSideAllocatesNothingAndTakesNoWaitingLock) {
  PcmBlockQueue q;
  std::vector<float> in = Block(1), out(kBlock);
  qm::testkit::ResetCounts();
  {
    qm::testkit::CountingScope scope;
    for (int k = 0; k < 100; ++k) {
      q.TryPush(in.data());
      q.TryPop(out.data(), kBlock);
    }
  }
  const auto c = qm::testkit::Counts();
  EXPECT_EQ(c.news + c.mallocs, 0);
  EXPECT_EQ(c.locks, 0);   // try-locks only
}

TEST(LatestBlock, TheReaderSeesWholeBlocksAndForgets) {
  LatestBlock latest;
  std::vector<float> out(kBlock);
  EXPECT_FALSE(latest.Read(out.data()));
  latest.Publish(Block(1).data());
  ASSERT_TRUE(latest.Read(out.data()));
  EXPECT_EQ(out, Block(1));
  ASSERT_TRUE(latest.Read(out.data()));   // kept until a newer one comes
  EXPECT_EQ(out, Block(1));
  latest.Publish(Block(2).data());
  latest.Publish(Block(3).data());
  ASSERT_TRUE(latest.Read(out.data()));
  EXPECT_EQ(out, Block(3));
  latest.Forget();
  EXPECT_FALSE(latest.Read(out.data()));

  // A writer flat out: every block read is one that was published whole.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> b(kBlock);
    for (int k = 0; k < 20000; ++k) {
      for (int i = 0; i < kBlock; ++i) b[i] = float(k);
      latest.Publish(b.data());
    }
    done.store(true);
  });
  while (!done.load()) {
    if (!latest.Read(out.data())) continue;
    for (int i = 1; i < kBlock; ++i) ASSERT_EQ(out[i], out[0]);
  }
  writer.join();
}

}  // namespace
