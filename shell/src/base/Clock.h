// The one clock and sleeper every timer of the shell uses (throttles, rate
// windows, polls, waits). Tests install fakes (shell/testing/FakeClock.h).
#pragma once

#include <chrono>

namespace qm::shell::base {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

// Monotonic time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void SleepFor(Duration d) = 0;
};

// The installed clock and sleeper (the steady clock and a real sleep unless
// replaced).
Clock& GetClock();
Sleeper& GetSleeper();

// Replaces the process-wide clock or sleeper; nullptr restores the real one.
// The object must outlive its use. Meant for tests.
void SetClock(Clock* clock);
void SetSleeper(Sleeper* sleeper);

}  // namespace qm::shell::base
