// Filters, smoothing and delay lines shared by the built-in effects and our
// plug-ins: gain conversions, a denormal guard, a one-pole smoother, the
// state-variable filter and a circular delay line. Everything here is
// real-time safe once constructed or allocated (no allocation in tick, next,
// push or read); only DelayLine::allocate allocates (control thread).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define QM_DSP_HAVE_MXCSR 1
#endif

namespace qm::dsp {

inline constexpr float kPi = std::numbers::pi_v<float>;
inline constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Sets flush-to-zero and denormals-are-zero for the current scope.
class DenormalGuard {
 public:
  DenormalGuard() noexcept {
#ifdef QM_DSP_HAVE_MXCSR
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040u);
#endif
  }
  ~DenormalGuard() {
#ifdef QM_DSP_HAVE_MXCSR
    _mm_setcsr(saved_);
#endif
  }
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned saved_ = 0;
};

// A sample a processor may keep in its state: NaN and infinities become silence.
inline float finiteOrZero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

inline float dbToGain(float db) noexcept { return std::pow(10.0f, db * 0.05f); }
inline float gainToDb(float g) noexcept { return 20.0f * std::log10(std::max(g, 1e-12f)); }

// One-pole coefficient for a time constant in milliseconds.
inline float onePoleCoef(float sampleRate, float ms) noexcept {
  if (ms <= 0.0f) return 1.0f;
  return 1.0f - std::exp(-1.0f / (sampleRate * ms * 0.001f));
}

// Exponential parameter smoother (one pole).
class Smoother {
 public:
  void setup(float sampleRate, float ms) noexcept { coef_ = onePoleCoef(sampleRate, ms); }
  void snap(float v) noexcept { cur_ = target_ = v; }
  void setTarget(float v) noexcept { target_ = v; }
  float target() const noexcept { return target_; }
  float current() const noexcept { return cur_; }
  float next() noexcept {
    cur_ += (target_ - cur_) * coef_;
    return cur_;
  }
  // Advances n samples at once (for per-block coefficient updates).
  float advance(int n) noexcept {
    const float k = 1.0f - std::pow(1.0f - coef_, static_cast<float>(n));
    cur_ += (target_ - cur_) * k;
    return cur_;
  }

 private:
  float cur_ = 0.0f, target_ = 0.0f, coef_ = 1.0f;
};

// Topology-preserving state-variable filter (trapezoidal integration):
// stays stable and quiet while its coefficients move.
enum class SvfType { Lowpass, Highpass, Bandpass, Notch, Bell, LowShelf, HighShelf, Allpass };

struct SvfCoefs {
  float a1 = 1, a2 = 0, a3 = 0, m0 = 1, m1 = 0, m2 = 0;
};

inline SvfCoefs makeSvf(SvfType type, float freq, float q, float gainDb, float sampleRate) noexcept {
  freq = std::clamp(freq, 1.0f, 0.49f * sampleRate);
  q = std::max(q, 0.025f);
  float g = std::tan(kPi * freq / sampleRate);
  float k = 1.0f / q;
  const float a = std::pow(10.0f, gainDb / 40.0f);
  SvfCoefs c;
  switch (type) {
    case SvfType::Lowpass: c.m0 = 0; c.m1 = 0; c.m2 = 1; break;
    case SvfType::Highpass: c.m0 = 1; c.m1 = -k; c.m2 = -1; break;
    case SvfType::Bandpass: c.m0 = 0; c.m1 = k; c.m2 = 0; break;
    case SvfType::Notch: c.m0 = 1; c.m1 = -k; c.m2 = 0; break;
    case SvfType::Allpass: c.m0 = 1; c.m1 = -2 * k; c.m2 = 0; break;
    case SvfType::Bell:
      k = 1.0f / (q * a);
      c.m0 = 1; c.m1 = k * (a * a - 1); c.m2 = 0;
      break;
    case SvfType::LowShelf:
      g /= std::sqrt(a);
      c.m0 = 1; c.m1 = k * (a - 1); c.m2 = a * a - 1;
      break;
    case SvfType::HighShelf:
      g *= std::sqrt(a);
      c.m0 = a * a; c.m1 = k * (1 - a) * a; c.m2 = 1 - a * a;
      break;
  }
  c.a1 = 1.0f / (1.0f + g * (g + k));
  c.a2 = g * c.a1;
  c.a3 = g * c.a2;
  return c;
}

struct SvfState {
  float ic1 = 0, ic2 = 0;
  void clear() noexcept { ic1 = ic2 = 0; }
  float tick(const SvfCoefs& c, float v0) noexcept {
    const float v3 = v0 - ic2;
    const float v1 = c.a1 * ic1 + c.a2 * v3;
    const float v2 = ic2 + c.a2 * ic1 + c.a3 * v3;
    ic1 = 2 * v1 - ic1;
    ic2 = 2 * v2 - ic2;
    return c.m0 * v0 + c.m1 * v1 + c.m2 * v2;
  }
};

// Circular delay line with a power-of-two size and fractional reads.
class DelayLine {
 public:
  void allocate(int maxDelaySamples) {
    int size = 1;
    while (size < maxDelaySamples + 4) size <<= 1;
    buf_.assign(static_cast<size_t>(size), 0.0f);
    mask_ = size - 1;
    pos_ = 0;
  }
  void clear() noexcept { std::fill(buf_.begin(), buf_.end(), 0.0f); pos_ = 0; }
  int capacity() const noexcept { return mask_ - 3; }
  void push(float v) noexcept {
    buf_[static_cast<size_t>(pos_)] = v;
    pos_ = (pos_ + 1) & mask_;
  }
  // Sample written `delay` pushes ago (delay >= 1 reads the last push).
  float read(int delay) const noexcept {
    return buf_[static_cast<size_t>((pos_ - delay) & mask_)];
  }
  // Linear interpolation; delay in samples, at least 1.
  float readFrac(float delay) const noexcept {
    delay = std::clamp(delay, 1.0f, static_cast<float>(capacity()));
    const int d = static_cast<int>(delay);
    const float f = delay - static_cast<float>(d);
    const float a = read(d), b = read(d + 1);
    return a + (b - a) * f;
  }

 private:
  std::vector<float> buf_{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  int mask_ = 7;
  int pos_ = 0;
};

}  // namespace qm::dsp
