/*
 * Turns the outcome of each processed block into one failing event per lasting streak and one
 * recovered event after it.
 */
#include "ProcessingAlarm.h"

#include "CallbackMsgQueue.h"

#include <chrono>

std::int64_t ProcessingAlarm::SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ProcessingAlarm::OnFailure(CallbackMsgQueue* queue) {
  if (reported_) return;
  const std::int64_t now = clock_();
  if (!failing_) {
    failing_ = true;
    streak_start_ = now;
  }
  // Failing from 1.0 s reports at 1.5 s; after a recovery at 1.6 s, nothing is reported before 3.6
  // s.
  if (now - streak_start_ < kStreakNs || now - last_recovery_ < kQuietNs) return;
  reported_ = true;
  if (queue) queue->Push(MakeEvent(kEventProcessingFailing));
}

void ProcessingAlarm::OnSuccess(CallbackMsgQueue* queue) {
  failing_ = false;
  if (!reported_) return;
  reported_ = false;
  last_recovery_ = clock_();
  if (queue) queue->Push(MakeEvent(kEventProcessingRecovered));
}
