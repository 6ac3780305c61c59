// ProcessingAlarm: rate-limits the "processing fails" event of a processing
// worker (AI voice, VST service voice). Event 15 after 0.5 s of continuous
// failure, event 16 on the first success after it; a new 15 also needs 2 s
// since the last recovery.
//
// Used by its one worker thread only; no lock. OnFailure/OnSuccess allocate
// nothing except when they push an event (once per streak).
#pragma once

#include <cstdint>

class CallbackMsgQueue;

class ProcessingAlarm {
 public:
  // Nanoseconds of a monotonic clock; the steady clock unless injected.
  using Clock = std::int64_t (*)();
  static std::int64_t SteadyNow();

  explicit ProcessingAlarm(Clock clock = &SteadyNow) noexcept : clock_(clock) {}

  // After a block that could not be processed. `queue` may be null.
  void OnFailure(CallbackMsgQueue* queue);
  // After a block that could be processed.
  void OnSuccess(CallbackMsgQueue* queue);
  // Ends a failure streak without a recovery (a failure that does not
  // count, such as one during a voice switch); a reported one stays.
  void ResetStreak() noexcept { failing_ = false; }

  bool Failing() const noexcept { return failing_; }
  bool Reported() const noexcept { return reported_; }

  static constexpr std::int64_t kStreakNs = 500000000;     // 0.5 s
  static constexpr std::int64_t kQuietNs = 2000000000;     // 2 s after recovery

 private:
  Clock clock_;
  bool failing_ = false;
  bool reported_ = false;
  std::int64_t streak_start_ = 0;
  std::int64_t last_recovery_ = 0;
};
