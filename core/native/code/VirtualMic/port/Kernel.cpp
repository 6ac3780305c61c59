/*
 * Gives driver code its lock, time, timer and event primitives on Linux. The Ex and Ke calls look
 * up the installed clock or timer service on each use and fall back to defaults built on demand.
 * Timers sit in one list under a mutex; Set arms an entry, and either the service's own thread or
 * a RunDue caller fires due ones with the mutex released. The timer being fired is held in
 * running_, which Flush and a waiting Delete watch to learn when its callback has ended.
 */
#include "Kernel.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qm::vmic::port {

// Waiters spin on a plain load and retry the exchange only when the lock looks free, which keeps
// the cache line shared. The lock is not recursive: a holder that acquires again spins forever.
void SpinLock::Acquire() noexcept {
  unsigned spins = 0;
  while (locked_.exchange(true, std::memory_order_acquire)) {
    while (locked_.load(std::memory_order_relaxed)) {
      if (++spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        sched_yield();
      }
    }
  }
}

std::uint64_t SystemClock::Counter() const noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The product needs 128 bits: at 1 GHz it would overflow 64 bits for spans beyond about 30
// minutes. The division truncates. 10 ms is 100000 units, giving 100000 * 1000000000 / 10000000 =
// 10000000 ticks.
std::uint64_t CounterFrom100ns(std::uint64_t units, std::uint64_t frequency) noexcept {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(units) * frequency / 10000000u);
}

std::uint64_t CounterTo100ns(std::uint64_t counter, std::uint64_t frequency) noexcept {
  if (frequency == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(counter) * 10000000u / frequency);
}

// ---- timers --------------------------------------------------------------

struct ExTimer {
  ExTimerCallback callback = nullptr;
  void* context = nullptr;
  bool armed = false;
  bool freeAfterRun = false;
  std::uint64_t due = 0;     // counter ticks
  std::uint64_t period = 0;  // counter ticks, 0 one-shot
};

TimerService::TimerService(Clock& clock, bool threaded) : clock_(clock), threaded_(threaded) {
  if (threaded_) thread_ = std::thread([this] { ThreadMain(); });
}

// Armed timers that are not yet due are dropped without firing.
TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (ExTimer* t : timers_) delete t;
}

bool TimerService::OnCallbackThread() const noexcept {
  return dispatcher_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

ExTimer* TimerService::Allocate(ExTimerCallback callback, void* context) {
  if (!callback) return nullptr;
  auto* t = new (std::nothrow) ExTimer;
  if (!t) return nullptr;
  t->callback = callback;
  t->context = context;
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.push_back(t);
  return t;
}

bool TimerService::Set(ExTimer* timer, std::int64_t dueTime, std::int64_t period) {
  if (!timer) return false;
  const std::uint64_t f = clock_.Frequency();
  const std::uint64_t now = clock_.Counter();
  bool was;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = timer->armed;
    // Adding 1 before the negation and again after it keeps INT64_MIN from overflowing: -10000
    // becomes 9999, then 10000 units, 1 ms from now.
    if (dueTime < 0) {
      timer->due = now + CounterFrom100ns(static_cast<std::uint64_t>(-(dueTime + 1)) + 1, f);
    } else {
      timer->due = CounterFrom100ns(static_cast<std::uint64_t>(dueTime), f);
    }
    // A positive period is at least one tick, since 0 would make the timer a one-shot: 5 units at
    // 1 MHz round down to 0 and become 1.
    timer->period = period > 0 ? std::max<std::uint64_t>(1, CounterFrom100ns(static_cast<std::uint64_t>(period), f)) : 0;
    timer->armed = true;
  }
  wake_.notify_all();
  return was;
}

bool TimerService::Cancel(ExTimer* timer) {
  if (!timer) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  bool was = timer->armed;
  timer->armed = false;
  return was;
}

bool TimerService::Delete(ExTimer* timer, bool /*cancel*/, bool wait) {
  if (!timer) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  bool was = timer->armed;
  timer->armed = false;
  auto it = std::find(timers_.begin(), timers_.end(), timer);
  if (it != timers_.end()) timers_.erase(it);
  // FireLocked still reads the timer after its callback returns, so it cannot be freed yet.
  // Waiting on the callback thread would deadlock; there, or without wait, FireLocked is left to
  // free it through freeAfterRun.
  if (running_ == timer) {
    if (OnCallbackThread() || !wait) {
      timer->freeAfterRun = true;
      return was;
    }
    idle_.wait(lock, [&] { return running_ != timer; });
  }
  delete timer;
  return was;
}

void TimerService::Flush() {
  if (OnCallbackThread()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return running_ == nullptr; });
}

ExTimer* TimerService::EarliestLocked() const {
  ExTimer* best = nullptr;
  for (ExTimer* t : timers_) {
    if (t->armed && (!best || t->due < best->due)) best = t;
  }
  return best;
}

void TimerService::FireLocked(ExTimer* timer, std::uint64_t now, std::unique_lock<std::mutex>& lock) {
  // The next due time or the disarm is settled before the callback, so a Set or Cancel made inside
  // it stays in force. With due 1000, period 100 and now 1350, 1100 is already past and due
  // becomes 1450.
  if (timer->period) {
    timer->due += timer->period;
    if (timer->due <= now) timer->due = now + timer->period;  // missed periods are skipped
  } else {
    timer->armed = false;
  }
  running_ = timer;
  lock.unlock();
  timer->callback(timer, timer->context);
  lock.lock();
  running_ = nullptr;
  if (timer->freeAfterRun) delete timer;
  idle_.notify_all();
}

void TimerService::RunDue() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t now = clock_.Counter();
  const auto previous = dispatcher_.exchange(std::this_thread::get_id());
  std::vector<ExTimer*> fired;
  // The list is searched afresh each round because callbacks run unlocked and may add, remove or
  // re-arm timers. The fixed now and the fired list keep a periodic timer from being picked twice.
  for (;;) {
    ExTimer* pick = nullptr;
    for (ExTimer* t : timers_) {
      if (t->armed && t->due <= now && std::find(fired.begin(), fired.end(), t) == fired.end() &&
          (!pick || t->due < pick->due)) {
        pick = t;
      }
    }
    if (!pick) break;
    fired.push_back(pick);
    FireLocked(pick, now, lock);
  }
  dispatcher_.store(previous);
}

void TimerService::ThreadMain() {
  dispatcher_.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    ExTimer* next = EarliestLocked();
    if (!next) {
      wake_.wait(lock);
      continue;
    }
    const std::uint64_t now = clock_.Counter();
    if (next->due > now) {
      const auto f = clock_.Frequency();
      const auto ns = static_cast<std::int64_t>(
          static_cast<unsigned __int128>(next->due - now) * 1000000000u / (f ? f : 1));
      // Set ends this wait early. Either way the loop starts over, since the earliest timer may
      // have changed meanwhile.
      wake_.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(ns, 1)));
      continue;
    }
    FireLocked(next, now, lock);
  }
}

// ---- kernel services -----------------------------------------------------

namespace {

std::atomic<Clock*> gClock{nullptr};
std::atomic<TimerService*> gTimers{nullptr};

Clock& DefaultClock() {
  static SystemClock clock;
  return clock;
}

// The default clock is constructed while this static is, so it is destroyed later and outlives the
// timer thread.
TimerService& DefaultTimers() {
  static TimerService timers(DefaultClock(), true);
  return timers;
}

}  // namespace

// Takes no ownership. Timer calls look the service up each time, so a timer must be handled by the
// service that allocated it.
void SetKernelServices(Clock* clock, TimerService* timers) {
  gClock.store(clock, std::memory_order_release);
  gTimers.store(timers, std::memory_order_release);
}

Clock& KernelClock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : DefaultClock();
}

TimerService& KernelTimers() {
  TimerService* t = gTimers.load(std::memory_order_acquire);
  return t ? *t : DefaultTimers();
}

std::uint64_t KeQueryPerformanceCounter(std::uint64_t* frequency) noexcept {
  Clock& c = KernelClock();
  if (frequency) *frequency = c.Frequency();
  return c.Counter();
}

ExTimer* ExAllocateTimer(ExTimerCallback callback, void* context, std::uint32_t /*attributes*/) {
  return KernelTimers().Allocate(callback, context);
}
bool ExSetTimer(ExTimer* timer, std::int64_t dueTime, std::int64_t period) {
  return KernelTimers().Set(timer, dueTime, period);
}
bool ExCancelTimer(ExTimer* timer) { return KernelTimers().Cancel(timer); }
bool ExDeleteTimer(ExTimer* timer, bool cancel, bool wait) { return KernelTimers().Delete(timer, cancel, wait); }
void KeFlushQueuedDpcs() { KernelTimers().Flush(); }

// ---- events --------------------------------------------------------------

KEvent::KEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

KEvent::~KEvent() {
  if (fd_ >= 0) close(fd_);
}

void KEvent::Set() noexcept {
  const std::uint64_t one = 1;
  ssize_t r = write(fd_, &one, sizeof one);
  (void)r;  // a full counter is still signalled
}

// Reading resets the eventfd counter to zero, so several Set calls before one Wait count as a
// single signal. If another waiter reads first, the non-blocking read fails and this returns
// false.
bool KEvent::Wait(int timeoutMs) noexcept {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  std::uint64_t value = 0;
  return read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace qm::vmic::port
