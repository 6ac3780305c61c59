/*
 * Carries fixed-size sample blocks between two threads, in order through a mutex-guarded ring and
 * newest-only through three swapped buffers. The waiting and non-waiting ring calls share
 * StoreLocked and TakeLocked, which expect the caller to hold the mutex and differ just in how
 * that mutex is obtained. In the three-buffer part, each side owns one buffer index and trades it
 * through one atomic byte, so neither copies into or out of a buffer the other is using.
 */
#include "PcmBlockQueue.h"

#include <chrono>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_CPU_PAUSE() _mm_pause()
#else
#define QM_CPU_PAUSE() ((void)0)
#endif

namespace {
// try_lock attempts before a non-waiting call gives up (a few microseconds).
constexpr int kLockTries = 64;
}  // namespace

PcmBlockQueue::PcmBlockQueue() = default;

bool PcmBlockQueue::LockSoon() noexcept {
  for (int i = 0; i < kLockTries; ++i) {
    if (mutex_.try_lock()) return true;
    QM_CPU_PAUSE();
  }
  return false;
}

bool PcmBlockQueue::StoreLocked(const float* block) noexcept {
  if (count_.load(std::memory_order_relaxed) > kSlots - 1) return false;
  const std::uint32_t w = write_.load(std::memory_order_relaxed);
  std::memcpy(slots_[w % kSlots].data(), block, sizeof(float) * kBlock);
  // Indices wrap at 8 while the slot is the index modulo 4: write index 7 fills slot 3, then
  // becomes 0.
  write_.store((w + 1) % (2 * kSlots), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// Has no empty check of its own, so callers must see a count above zero under the same lock.
void PcmBlockQueue::TakeLocked(float* out) noexcept {
  const std::uint32_t r = read_.load(std::memory_order_relaxed);
  std::memcpy(out, slots_[r % kSlots].data(), sizeof(float) * kBlock);
  read_.store((r + 1) % (2 * kSlots), std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_acq_rel);
}

bool PcmBlockQueue::Push(const float* block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!StoreLocked(block)) return false;
  }
  cv_.notify_one();
  return true;
}

PcmBlockQueue::PushResult PcmBlockQueue::TryPush(const float* block) noexcept {
  if (!LockSoon()) return PushResult::Busy;
  const bool stored = StoreLocked(block);
  mutex_.unlock();
  if (!stored) return PushResult::Full;
  cv_.notify_one();
  return PushResult::Stored;
}

bool PcmBlockQueue::TryPop(float* out, int samples) noexcept {
  if (samples != kBlock) return false;
  if (!LockSoon()) return false;
  const bool any = count_.load(std::memory_order_relaxed) > 0;
  if (any) TakeLocked(out);
  mutex_.unlock();
  return any;
}

bool PcmBlockQueue::PopWait(float* out) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // The loop absorbs spurious wakeups, and the fixed deadline keeps them from extending the wait.
  // The count is tested before the time, so a block that arrives at the deadline is still taken.
  while (count_.load(std::memory_order_relaxed) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Whole milliseconds, a fraction counting as one more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    cv_.wait_for(lock, left);
  }
  TakeLocked(out);
  return true;
}

void PcmBlockQueue::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_release);
  for (auto& slot : slots_) slot.fill(0.0f);
}

void LatestBlock::Publish(const float* block) noexcept {
  std::memcpy(buffers_[back_].data(), block, sizeof(float) * kBlock);
  // The mask strips the fresh flag left when the reader skipped a block. On the first call back_ 0
  // goes in as 4 and 1 comes out as the next buffer to fill.
  back_ = middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel) & 0x3;
}

bool LatestBlock::Read(float* out) noexcept {
  if (middle_.load(std::memory_order_acquire) & kFresh) {
    // The old front goes back without the flag, so a further Read repeats the same block until the
    // next Publish.
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & 0x3;
    have_ = true;
  }
  if (!have_) return false;
  std::memcpy(out, buffers_[front_].data(), sizeof(float) * kBlock);
  return true;
}

void LatestBlock::Forget() noexcept {
  // An unread block must be swapped in here too; clearing have_ alone would let the next Read
  // return it.
  if (middle_.load(std::memory_order_acquire) & kFresh)
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & 0x3;
  have_ = false;
}
