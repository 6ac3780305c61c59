// The kernel services the driver code uses: spin lock, fast mutex, list
// links, the performance counter, high-resolution periodic timers, events and
// the debugger print.
//
// Real-time notes:
//  - SpinLock, KeQueryPerformanceCounter, KeSetEvent and the list helpers are
//    safe in a timer callback (no allocation, no waiting lock, no I/O besides
//    one eventfd write).
//  - ExAllocateTimer/ExSetTimer/ExCancelTimer/ExDeleteTimer/KeFlushQueuedDpcs
//    are control calls. ExDeleteTimer(wait) and KeFlushQueuedDpcs wait for a
//    running callback and must not be called from a timer callback.
//
// The clock and the timer service are injectable (SetKernelServices): tests
// install a ManualClock and a manual TimerService and step time themselves;
// otherwise the system's monotonic clock and a timer thread are used.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Status.h"

namespace qm::vmic::port {

// ---- locks ---------------------------------------------------------------

// Stand-in for the kernel spin lock: a test-and-set lock for short critical
// sections shared with the timer callback. Spins briefly, then yields.
class SpinLock {
 public:
  void Acquire() noexcept;
  void Release() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) noexcept : lock_(lock) { lock_.Acquire(); }
  ~SpinLockGuard() { lock_.Release(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

// Fast mutex: a sleeping lock for control paths only.
using FastMutex = std::mutex;

// ---- intrusive list ------------------------------------------------------

struct ListEntry {
  ListEntry* Flink = nullptr;
  ListEntry* Blink = nullptr;
};

inline void InitializeListHead(ListEntry* head) noexcept { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const ListEntry* head) noexcept { return head->Flink == head; }
inline void InsertTailList(ListEntry* head, ListEntry* entry) noexcept {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline void RemoveEntryList(ListEntry* entry) noexcept {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = entry->Blink = entry;
}

// ---- clock ---------------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t Counter() const noexcept = 0;
  virtual std::uint64_t Frequency() const noexcept = 0;
};

// CLOCK_MONOTONIC in nanoseconds.
class SystemClock final : public Clock {
 public:
  std::uint64_t Counter() const noexcept override;
  std::uint64_t Frequency() const noexcept override { return 1000000000ull; }
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t frequency = 10000000ull, std::uint64_t start = 0)
      : frequency_(frequency), counter_(start) {}
  std::uint64_t Counter() const noexcept override { return counter_.load(std::memory_order_acquire); }
  std::uint64_t Frequency() const noexcept override { return frequency_; }
  void Set(std::uint64_t counter) noexcept { counter_.store(counter, std::memory_order_release); }
  void Advance(std::uint64_t ticks) noexcept { counter_.fetch_add(ticks, std::memory_order_acq_rel); }

 private:
  const std::uint64_t frequency_;
  std::atomic<std::uint64_t> counter_;
};

// Counter ticks of `clock` for a span in 100-ns units, and back (exact, 128-bit).
std::uint64_t CounterFrom100ns(std::uint64_t units, std::uint64_t frequency) noexcept;
std::uint64_t CounterTo100ns(std::uint64_t counter, std::uint64_t frequency) noexcept;

// ---- timers --------------------------------------------------------------

struct ExTimer;
using ExTimerCallback = void (*)(ExTimer* timer, void* context);
inline constexpr std::uint32_t EX_TIMER_HIGH_RESOLUTION = 0x4;

// Runs timer callbacks one at a time, like a DPC queue on one processor.
// Threaded: on an own thread at the clock's times (needs a clock that follows
// CLOCK_MONOTONIC, i.e. SystemClock). Manual: RunDue() fires, on the calling
// thread, every armed timer that is due at the clock's current count.
class TimerService {
 public:
  TimerService(Clock& clock, bool threaded);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  ExTimer* Allocate(ExTimerCallback callback, void* context);
  // dueTime in 100-ns units: negative is relative to now, otherwise absolute
  // on the clock's time line. period in 100-ns units, 0 for a one-shot timer.
  // Returns true when the timer was armed before.
  bool Set(ExTimer* timer, std::int64_t dueTime, std::int64_t period);
  bool Cancel(ExTimer* timer);
  // Removes and frees the timer; with `wait` a running callback finishes
  // first. Called from the timer's own callback, freeing is deferred.
  bool Delete(ExTimer* timer, bool cancel, bool wait);
  // Waits until no callback is running (returns at once on the callback thread).
  void Flush();
  // Manual service: fire what is due now (each timer at most once per call).
  void RunDue();

  Clock& clock() noexcept { return clock_; }
  bool OnCallbackThread() const noexcept;

 private:
  void ThreadMain();
  ExTimer* EarliestLocked() const;
  void FireLocked(ExTimer* timer, std::uint64_t now, std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  const bool threaded_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<ExTimer*> timers_;
  ExTimer* running_ = nullptr;
  std::atomic<std::thread::id> dispatcher_{};
  bool quit_ = false;
  std::thread thread_;
};

// Installs the clock and timer service behind the kernel calls below. Null
// restores the defaults. Call only while no driver timers exist.
void SetKernelServices(Clock* clock, TimerService* timers);
Clock& KernelClock();
TimerService& KernelTimers();

// Counter value, and its frequency when `frequency` is given.
std::uint64_t KeQueryPerformanceCounter(std::uint64_t* frequency) noexcept;

ExTimer* ExAllocateTimer(ExTimerCallback callback, void* context, std::uint32_t attributes);
bool ExSetTimer(ExTimer* timer, std::int64_t dueTime, std::int64_t period);
bool ExCancelTimer(ExTimer* timer);
bool ExDeleteTimer(ExTimer* timer, bool cancel, bool wait);
void KeFlushQueuedDpcs();

// ---- events --------------------------------------------------------------

// Stand-in for a kernel event that user mode waits on: an eventfd. Set() is
// one non-blocking write; Wait() consumes the signal.
class KEvent {
 public:
  KEvent();
  ~KEvent();
  KEvent(const KEvent&) = delete;
  KEvent& operator=(const KEvent&) = delete;

  bool valid() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  void Set() noexcept;
  // Waits up to timeoutMs (negative: unlimited); true when it was signalled.
  bool Wait(int timeoutMs) noexcept;

 private:
  int fd_ = -1;
};

inline void KeSetEvent(KEvent* event, int /*increment*/, bool /*wait*/) noexcept {
  if (event) event->Set();
}

// ---- debugger output -----------------------------------------------------

// Kernel debugger output goes nowhere on this platform; the format is still
// checked at compile time.
[[gnu::format(printf, 1, 2)]] inline void DbgPrint(const char*, ...) noexcept {}

}  // namespace qm::vmic::port
