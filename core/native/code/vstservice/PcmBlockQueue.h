// A fixed queue of four 960-sample mono float blocks between the service's
// select thread and the mixer thread, and the record of the latest block.
//
// PcmBlockQueue: four slots; write and read indices run 0..7 and a block
// goes to or comes from slot index % 4; a count of 0..4. One mutex guards
// the indices and the count, one condition variable wakes PopWait.
//
// Threads
//   - Push, PopWait, Reset: control (select) thread; they take the mutex.
//   - TryPush, TryPop: the mixer thread too. They never wait for the mutex:
//     they try it a bounded number of times (the other side holds it for one
//     3,840-byte copy) and answer "busy" or "nothing" when it stays taken.
//     No allocation after construction anywhere.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "dsp/StreamFormat.h"

class PcmBlockQueue {
 public:
  static constexpr int kBlock = qm::dsp::kBlockFrames;   // samples per block
  static constexpr std::uint32_t kSlots = 4;
  static constexpr int kWaitMs = 5;                      // PopWait's deadline

  enum class PushResult { Stored, Full, Busy };

  PcmBlockQueue();
  PcmBlockQueue(const PcmBlockQueue&) = delete;
  PcmBlockQueue& operator=(const PcmBlockQueue&) = delete;

  // Copies the block in; false when four blocks are queued (nothing changes).
  bool Push(const float* block);
  // Push that never waits for the mutex (Busy when it stays taken).
  PushResult TryPush(const float* block) noexcept;
  // Copies the oldest block out. False at once for a requested count other
  // than 960, with nothing queued, or when the mutex stays taken.
  bool TryPop(float* out, int samples) noexcept;
  // The oldest block, waiting at most 5 ms for one; false when none came.
  bool PopWait(float* out);
  // Empties the queue and zeroes every slot.
  void Reset();

  std::uint32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  bool StoreLocked(const float* block) noexcept;
  void TakeLocked(float* out) noexcept;
  bool LockSoon() noexcept;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::array<std::array<float, kBlock>, kSlots> slots_{};
  std::atomic<std::uint32_t> write_{0};
  std::atomic<std::uint32_t> read_{0};
  std::atomic<std::uint32_t> count_{0};
};

// The latest of a stream of 960-sample blocks, written by one thread and
// read by another without a lock (three buffers: the writer fills its own,
// then swaps it with the middle one; the reader swaps the middle one in
// when it is newer). Publish: writer only; Read, Forget: reader only.
class LatestBlock {
 public:
  static constexpr int kBlock = PcmBlockQueue::kBlock;

  void Publish(const float* block) noexcept;
  // Copies the latest block out; false when none came since the last Forget.
  bool Read(float* out) noexcept;
  // Forgets every block published so far.
  void Forget() noexcept;

 private:
  static constexpr std::uint8_t kFresh = 0x4;
  std::array<std::array<float, kBlock>, 3> buffers_{};
  std::atomic<std::uint8_t> middle_{1};   // index, | kFresh when unread
  std::uint8_t back_ = 0;                 // writer's
  std::uint8_t front_ = 2;                // reader's
  bool have_ = false;                     // reader's: front holds a block
};
