// A sleeper for tests that step a long-running task: every sleep is written
// to a call log ("sleep <ms>ms") and advances the fake clock; sleeps of at
// least `gate` wait for a permit from the test first. Installed process-wide
// for its lifetime (the fake clock's own sleeper comes back afterwards).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "shell/base/Clock.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeClock.h"

namespace qm::shell::testing {

class SteppedSleeper final : public base::Sleeper {
 public:
  SteppedSleeper(FakeClock& clock, CallLog& timeline, base::Duration gate = std::chrono::milliseconds(500));
  ~SteppedSleeper() override;
  SteppedSleeper(const SteppedSleeper&) = delete;
  SteppedSleeper& operator=(const SteppedSleeper&) = delete;

  void SleepFor(base::Duration d) override;

  // Lets `count` more gated sleeps through.
  void Allow(std::size_t count);
  // Lets every gated sleep through from now on.
  void Open();
  // Waits until `count` gated sleeps have been asked for in all (false on
  // timeout).
  bool WaitForGated(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  FakeClock& clock_;
  CallLog& timeline_;
  const base::Duration gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t permits_ = 0;
  std::size_t asked_ = 0;
  bool open_ = false;
};

}  // namespace qm::shell::testing
