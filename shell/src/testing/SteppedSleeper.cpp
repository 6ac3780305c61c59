/*
 * Replaces the process-wide sleeper so that a sleep advances the fake clock instead of taking real
 * time; sleeps at or above the gate first block for a permit or an open gate.
 */
#include "shell/testing/SteppedSleeper.h"

#include <string>

namespace qm::shell::testing {

SteppedSleeper::SteppedSleeper(FakeClock& clock, CallLog& timeline, base::Duration gate)
    : clock_(clock), timeline_(timeline), gate_(gate) {
  base::SetSleeper(this);
}

SteppedSleeper::~SteppedSleeper() {
  Open();
  base::SetSleeper(&clock_);
}

void SteppedSleeper::SleepFor(base::Duration d) {
  timeline_.Add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
  if (d >= gate_) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Never reduced, so WaitForGated counts sleeps already let through as well.
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }
  // Reached only after the gate, so a blocked sleep adds no fake time.
  clock_.Advance(d);
}

void SteppedSleeper::Allow(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  permits_ += count;
  changed_.notify_all();
}

void SteppedSleeper::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool SteppedSleeper::WaitForGated(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return asked_ >= count; });
}

}  // namespace qm::shell::testing
