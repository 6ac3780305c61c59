// Hand-offs between the mixer thread and a voice's worker that never wait:
//   - ChunkMailbox: three slots of one chunk each. The mixer fills its slot
//     and publishes it; the worker takes the newest published slot. A chunk
//     published before the worker took the previous one replaces it.
//   - WorkerWake: a counting wake-up (POSIX semaphore). Post never blocks and
//     may be called on the mixer thread; the worker waits with a timeout.
//   - NoteRing: a fixed ring of small records (log notes) the mixer posts and
//     a worker writes out later, so the mixer never formats or writes a log.
//
// Allocate and Construct on a control thread before use. After that, the
// producer side (Back, Publish, Post, NoteRing::Post) is real-time safe:
// no allocation, no lock, no system call except the semaphore's wake.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <semaphore.h>
#include <type_traits>

class ChunkMailbox {
 public:
  // Three slots of `samples` floats, zeroed. False when out of memory.
  bool Allocate(std::size_t samples) noexcept {
    slots_.reset(new (std::nothrow) float[samples * 3]());
    samples_ = slots_ ? samples : 0;
    back_ = 0;
    front_ = 2;
    middle_.store(1, std::memory_order_relaxed);
    return slots_ != nullptr;
  }
  std::size_t Samples() const noexcept { return samples_; }

  // Producer: its slot, then Publish when the chunk is whole.
  float* Back() noexcept { return slots_.get() + back_ * samples_; }
  void Publish() noexcept {
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndex;
  }

  // Consumer: true when a newer chunk is now in Front().
  bool Take() noexcept {
    if (!(middle_.load(std::memory_order_acquire) & kFresh)) return false;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
    return true;
  }
  const float* Front() const noexcept { return slots_.get() + front_ * samples_; }

 private:
  static constexpr std::uint32_t kFresh = 4;
  static constexpr std::uint32_t kIndex = 3;

  std::unique_ptr<float[]> slots_;
  std::size_t samples_ = 0;
  std::uint32_t back_ = 0;   // producer only
  std::uint32_t front_ = 2;  // consumer only
  std::atomic<std::uint32_t> middle_{1};
};

class WorkerWake {
 public:
  WorkerWake() noexcept { ::sem_init(&sem_, 0, 0); }
  ~WorkerWake() { ::sem_destroy(&sem_); }
  WorkerWake(const WorkerWake&) = delete;
  WorkerWake& operator=(const WorkerWake&) = delete;

  void Post() noexcept { ::sem_post(&sem_); }
  // True when woken, false after `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) noexcept {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    const long long ns = at.tv_nsec + static_cast<long long>(timeout.count()) * 1000000LL;
    at.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    at.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &at) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

 private:
  sem_t sem_;
};

template <typename T, std::size_t N>
class NoteRing {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two");

 public:
  // Producer: false (and counted) when full.
  bool Post(const T& note) noexcept {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= N) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    items_[w & (N - 1)] = note;
    write_.store(w + 1, std::memory_order_release);
    return true;
  }
  // Consumer (one thread at a time).
  bool Take(T& note) noexcept {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return false;
    note = items_[r & (N - 1)];
    read_.store(r + 1, std::memory_order_release);
    return true;
  }
  // Notes lost to a full ring since the last call.
  std::uint64_t TakeDropped() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  T items_[N]{};
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
  std::atomic<std::uint64_t> dropped_{0};
};
