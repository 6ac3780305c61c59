// A clock and sleeper that move only when told: installed process-wide for
// its lifetime. SleepFor advances the clock at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "shell/base/Clock.h"

namespace qm::shell::testing {

class FakeClock final : public base::Clock, public base::Sleeper {
 public:
  FakeClock();
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Instant Now() const override;
  void SleepFor(base::Duration d) override;

  void Advance(base::Duration d);
  // How often Now() has been read, and a wait for a count (false on timeout):
  // lets a test step a reader that takes one reading per item.
  std::size_t Reads() const;
  bool WaitForReads(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  base::Instant now_;
  mutable std::size_t reads_ = 0;
};

}  // namespace qm::shell::testing
