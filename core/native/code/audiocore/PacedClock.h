// Paces a thread to the block rate on the monotonic clock (real-time safe:
// one clock read and one absolute sleep per block). After a stall of more
// than 100 ms it starts counting again from now instead of rushing.
#pragma once

#include <cstdint>
#include <ctime>

namespace qmaudio::detail {

class PacedClock {
 public:
  void reset() noexcept { next_ = now(); }
  // Sleeps until the block after the last one is due.
  void wait(int frames, int rate) noexcept {
    if (next_ == 0) reset();
    next_ += std::int64_t(frames) * 1000000000LL / rate;
    const std::int64_t t = now();
    if (t - next_ > 100000000LL) {
      next_ = t;
      return;
    }
    timespec ts{time_t(next_ / 1000000000LL), long(next_ % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
  }
  static std::int64_t now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }

 private:
  std::int64_t next_ = 0;
};

}  // namespace qmaudio::detail
