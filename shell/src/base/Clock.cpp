/*
 * Holds the installed clock and sleeper in two atomic pointers that start at the real objects. The
 * setters store with release and the getters load with acquire, so a thread that gets a newly
 * installed object also sees the writes made before it was installed.
 */
#include "shell/base/Clock.h"

#include <atomic>
#include <thread>

namespace qm::shell::base {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant Now() const override { return std::chrono::steady_clock::now(); }
};

class ThreadSleeper final : public Sleeper {
 public:
  void SleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

SteadyClock g_steady;
ThreadSleeper g_thread_sleeper;
std::atomic<Clock*> g_clock{&g_steady};
std::atomic<Sleeper*> g_sleeper{&g_thread_sleeper};

}  // namespace

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }
Sleeper& GetSleeper() { return *g_sleeper.load(std::memory_order_acquire); }

void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_steady, std::memory_order_release); }
void SetSleeper(Sleeper* sleeper) {
  g_sleeper.store(sleeper ? sleeper : &g_thread_sleeper, std::memory_order_release);
}

}  // namespace qm::shell::base
