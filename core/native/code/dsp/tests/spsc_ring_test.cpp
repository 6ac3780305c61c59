// The sample ring between one producer and one consumer thread: capacity
// rounding, the all-or-none push, and a stress run across many wraps of the
// storage in which every sample arrives once and in order (run under the
// thread sanitizer too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <random>
#include <thread>
#include <vector>

#include "dsp/SpscRing.h"

using qm::dsp::SpscRing;

namespace {

TEST(SpscRing, CapacityIsThePowerOfTwoAtOrAboveTheRequest) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1}, {2, 2}, {3, 4}, {5, 8}, {960, 1024}, {1024, 1024}, {1025, 2048}};
  for (auto [request, expected] : cases) EXPECT_EQ(SpscRing(request).capacity(), expected) << request;
}

TEST(SpscRing, PushIsAllOrNoneAtTheEdgeOfFull) {
  SpscRing ring(8);
  std::vector<float> in(9), out(9, -1.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i + 1);

  EXPECT_FALSE(ring.push(in.data(), 9));  // more than the whole ring
  EXPECT_EQ(ring.readable(), 0u);
  ASSERT_TRUE(ring.push(in.data(), 5));
  EXPECT_FALSE(ring.push(in.data(), 4));  // one more than the free space
  EXPECT_EQ(ring.readable(), 5u);
  ASSERT_TRUE(ring.push(in.data() + 5, 3));  // exactly full
  EXPECT_FALSE(ring.push(in.data(), 1));
  EXPECT_EQ(ring.readable(), 8u);

  EXPECT_EQ(ring.pop(out.data(), 9), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[i]) << i;
  EXPECT_EQ(out[8], -1.0f);  // nothing written past what was there
  EXPECT_EQ(ring.pop(out.data(), 9), 0u);

  // Across the end of the storage: 3 free at the end, 3 more from the start.
  ASSERT_TRUE(ring.push(in.data(), 5));
  EXPECT_EQ(ring.pop(out.data(), 5), 5u);
  ASSERT_TRUE(ring.push(in.data(), 6));
  EXPECT_EQ(ring.pop(out.data(), 9), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i]) << i;
}

struct StressCase {
  std::size_t capacity;   // requested
  std::size_t maxPush;    // chunks of 1..maxPush samples (never above the capacity)
  std::size_t maxPop;     // pops of up to 1..maxPop samples
  std::size_t total;      // samples through the ring
};

// Sample i carries the value i (exact in a float below 2^24).
void RunStress(const StressCase& c, unsigned seed) {
  SpscRing ring(c.capacity);
  ASSERT_LE(c.maxPush, ring.capacity());
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> pushed{0};

  std::thread producer([&] {
    std::mt19937 rng(seed);
    std::vector<float> chunk(c.maxPush);
    std::size_t next = 0;
    while (next < c.total && !stop.load(std::memory_order_relaxed)) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % c.maxPush, c.total - next);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = float(next + i);
      if (ring.push(chunk.data(), n)) {
        next += n;
        pushed.store(next, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
  });

  std::mt19937 rng(seed ^ 0x9e3779b9u);
  std::vector<float> got(c.maxPop + 1);
  std::size_t expected = 0;
  std::size_t firstWrong = c.total;  // index of the first sample out of order
  float wrongValue = 0;
  while (expected < c.total) {
    const std::size_t want = 1 + rng() % c.maxPop;
    const std::size_t before = pushed.load(std::memory_order_acquire);
    got[want] = -1.0f;
    const std::size_t n = ring.pop(got.data(), want);
    if (n > want || got[want] != -1.0f) {
      firstWrong = expected;
      break;
    }
    // Everything pushed before this pop was visible to it (up to `want`);
    // the count of pushed samples may lag behind what the pop already saw.
    if (before > expected && n < std::min(want, before - expected)) {
      firstWrong = expected + n;
      break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (got[i] != float(expected + i)) {
        firstWrong = expected + i;
        wrongValue = got[i];
        break;
      }
    }
    if (firstWrong != c.total) break;
    expected += n;
    if (n == 0) std::this_thread::yield();
  }
  stop.store(true, std::memory_order_relaxed);
  producer.join();

  EXPECT_EQ(firstWrong, c.total) << "sample " << firstWrong << " read as " << wrongValue;
  EXPECT_EQ(expected, c.total);
  EXPECT_EQ(ring.readable(), 0u);
}

TEST(SpscRing, TwoThreadsPassEverySampleOnceAndInOrder) {
  const StressCase cases[] = {
      {1, 1, 1, 20000},         // one slot: every sample alone
      {2, 2, 1, 40000},
      {3, 3, 2, 60000},         // rounded up to 4; the storage wraps every few samples
      {8, 5, 3, 100000},        // push and pop sizes that never line up with the storage
      {8, 8, 16, 100000},       // whole-ring pushes; pops asking for more than there is
      {64, 1, 64, 100000},
      {64, 64, 1, 100000},
      {1000, 960, 480, 400000},  // 1024 samples; engine-like blocks
      {960 * 2, 960, 2000, 400000},
      {4096, 3000, 4096, 800000},
  };
  unsigned seed = 1;
  for (const StressCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", push <= " << c.maxPush
                                    << ", pop <= " << c.maxPop);
    RunStress(c, seed++);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
