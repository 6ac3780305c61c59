// The level gate behind the AI voice: open while the raw input's block RMS
// reaches the threshold and for a hold time after, ramping its gain by one
// block length per full swing. Gain and hold persist across blocks.
//
// Mixer thread: no allocation, no lock.
#pragma once

#include "dsp/StreamFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

struct AiLevelGate {
  static constexpr std::uint32_t kBlock = qm::dsp::kBlockFrames;
  static constexpr float kThreshold = 0.004f;
  static constexpr std::uint32_t kHoldSamples = qm::dsp::kSampleRate;  // one second

  float gain = 0.0f;
  std::uint32_t hold = 0;

  // `raw`: the block before processing (decides); `block`: scaled in place.
  void Apply(const float* raw, float* block) noexcept {
    double sum = 0.0;
    for (std::uint32_t i = 0; i < kBlock; ++i) sum += double(raw[i]) * double(raw[i]);
    const float rms = static_cast<float>(std::sqrt(sum / double(kBlock)));
    float target;
    if (rms >= kThreshold) {
      hold = kHoldSamples;
      target = 1.0f;
    } else if (hold > kBlock) {
      hold -= kBlock;
      target = 1.0f;
    } else {
      hold = 0;
      target = 0.0f;
    }
    constexpr float step = 1.0f / float(kBlock);
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      if (gain < target) gain = std::min(gain + step, target);
      if (gain > target) gain = std::max(gain - step, target);
      block[i] *= gain;
    }
  }
};
