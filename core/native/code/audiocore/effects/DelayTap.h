// What the delay-line effects share: a delay tap that moves by crossfading
// (echo, classic echo, delay) and the millisecond-to-sample conversion.
// Real-time safe.
#pragma once

#include <algorithm>
#include <cmath>

#include "dsp/Filters.h"

namespace qmaudio::fx {

// A delay tap whose length changes by a short crossfade between the old and
// the new position (no pitch glide, no click).
class CrossfadeTap {
 public:
  void setup(int fadeSamples) noexcept { fadeLen_ = std::max(1, fadeSamples); }
  void snap(int delay) noexcept { cur_ = next_ = delay; fade_ = 0; }
  void setTarget(int delay) noexcept {
    if (fade_ == 0 && delay != cur_) { next_ = delay; fade_ = 1; }
  }
  float read(const qm::dsp::DelayLine& line) noexcept {
    if (fade_ == 0) return line.read(cur_);
    const float t = static_cast<float>(fade_) / static_cast<float>(fadeLen_);
    const float v = line.read(cur_) * (1.0f - t) + line.read(next_) * t;
    if (++fade_ > fadeLen_) { cur_ = next_; fade_ = 0; }
    return v;
  }

 private:
  int cur_ = 1, next_ = 1, fade_ = 0, fadeLen_ = 1;
};

inline int msToSamples(float ms, int rate) { return static_cast<int>(std::lround(ms * 0.001 * rate)); }

}  // namespace qmaudio::fx
