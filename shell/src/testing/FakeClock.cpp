/*
 * Keeps one mutex-guarded time value that reads return and sleeps push forward, and counts the
 * reads so that a test can wait for another thread to reach the clock.
 */
#include "shell/testing/FakeClock.h"

namespace qm::shell::testing {

FakeClock::FakeClock() : now_(base::Instant{} + std::chrono::hours(1)) {
  base::SetClock(this);
  base::SetSleeper(this);
}

FakeClock::~FakeClock() {
  base::SetClock(nullptr);
  base::SetSleeper(nullptr);
}

base::Instant FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reads_;
  // Wakes WaitForReads. Advance needs no such call because it leaves reads_ alone.
  changed_.notify_all();
  return now_;
}

void FakeClock::SleepFor(base::Duration d) { Advance(d); }

void FakeClock::Advance(base::Duration d) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += d;
}

std::size_t FakeClock::Reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

bool FakeClock::WaitForReads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

}  // namespace qm::shell::testing
