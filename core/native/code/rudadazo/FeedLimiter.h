// The peak limiter of the virtual-microphone feed: per interleaved frame, the
// gain drops at once to ceiling / peak when the frame's peak is above the
// ceiling, and otherwise recovers toward 1 with a 0.1 s time constant. A
// frame holding a non-finite sample is zeroed and leaves the gain alone.
//
// Mixer thread: no allocation, no lock; one expf per block and one division
// per clipping frame.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

class FeedLimiter {
 public:
  static constexpr float kCeiling = 0.891f;
  static constexpr float kReleaseSeconds = 0.1f;

  void Process(float* block, std::uint32_t frames, std::uint32_t channels, std::uint32_t rate) noexcept {
    if (!block || channels == 0) return;
    const float r = rate ? static_cast<float>(rate) : 48000.0f;
    const float d = 1.0f - std::exp(-1.0f / (r * kReleaseSeconds));
    float gain = gain_.load(std::memory_order_relaxed);
    for (std::uint32_t f = 0; f < frames; ++f) {
      float* frame = block + static_cast<std::size_t>(f) * channels;
      float peak = 0.0f;
      bool finite = true;
      for (std::uint32_t c = 0; c < channels; ++c) {
        if (!std::isfinite(frame[c])) {
          finite = false;
          break;
        }
        peak = std::fmax(peak, std::fabs(frame[c]));
      }
      if (!finite) {
        for (std::uint32_t c = 0; c < channels; ++c) frame[c] = 0.0f;
        continue;
      }
      const float target = peak > kCeiling ? kCeiling / peak : 1.0f;
      if (gain > target) gain = target;
      else gain += (target - gain) * d;
      for (std::uint32_t c = 0; c < channels; ++c) frame[c] *= gain;
    }
    gain_.store(gain, std::memory_order_relaxed);
  }

  // Any thread (a relaxed read of the mixer's last value).
  float Gain() const noexcept { return gain_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> gain_{1.0f};  // lives as long as the owner, across chain re-opens
};
