// Test signals and spectral measurements for the noise suppressors: white
// noise with 440 Hz bursts, band power by FFT, levels in dB.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "testkit/Signals.h"

namespace qm::probe {

constexpr int kRate = 48000;

inline double Db(double power) { return qm::testkit::PowerDb(power); }

// White noise (sigma 0.05) with 440 Hz tone bursts (amplitude 0.1), 250 ms
// on and 250 ms off, the way syllables come and go; a stationary tone would
// count as noise to any suppressor.
struct NoisyTone {
  static constexpr size_t kBurst = kRate / 4;
  std::vector<float> mix;
  explicit NoisyTone(size_t n, unsigned seed = 7) : mix(n) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> white(0.0f, 0.05f);
    for (size_t i = 0; i < n; ++i) {
      bool on = (i / kBurst) % 2 == 0;
      float tone = on ? float(0.1 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate)) : 0.0f;
      mix[i] = white(gen) + tone;
    }
  }
};

// Mean power per Hann-windowed 4096-point block in [lo_hz, hi_hz].
inline double BandPower(const std::vector<float>& x, size_t from, size_t n, double lo_hz, double hi_hz) {
  constexpr size_t N = 4096;
  std::vector<std::complex<double>> a(N);
  double total = 0;
  int blocks = 0;
  for (size_t s = from; s + N <= from + n && s + N <= x.size(); s += N) {
    for (size_t i = 0; i < N; ++i)
      a[i] = x[s + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / N));
    for (size_t i = 1, j = 0; i < N; ++i) {  // iterative radix-2 FFT
      size_t bit = N >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= N; len <<= 1) {
      std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / double(len));
      for (size_t i = 0; i < N; i += len) {
        std::complex<double> w = 1;
        for (size_t k = 0; k < len / 2; ++k, w *= step) {
          auto u = a[i + k], v = a[i + k + len / 2] * w;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
    }
    for (size_t k = size_t(lo_hz * N / kRate); k <= size_t(hi_hz * N / kRate) && k <= N / 2; ++k)
      total += std::norm(a[k]);
    ++blocks;
  }
  return blocks ? total / blocks : 0.0;
}

struct Effect {
  double noise_change_db;  // 1.5-10 kHz band, whole span
  double tone_change_db;   // 400-480 Hz band, inside the bursts
};

// Compares out with in over [from, x.size()), from a burst start on. Bursts
// are measured 50 ms inside their edges, so delays below that do not matter.
inline Effect Measure(const std::vector<float>& in, const std::vector<float>& out, size_t from) {
  Effect e{};
  size_t n = in.size() - from;
  e.noise_change_db = Db(BandPower(out, from, n, 1500, 10000)) - Db(BandPower(in, from, n, 1500, 10000));
  double tin = 0, tout = 0;
  const size_t margin = kRate / 20, len = NoisyTone::kBurst - 2 * margin;
  for (size_t s = from; s + NoisyTone::kBurst <= in.size(); s += 2 * NoisyTone::kBurst) {
    tin += BandPower(in, s + margin, len, 400, 480);
    tout += BandPower(out, s + margin, len, 400, 480);
  }
  e.tone_change_db = Db(tout) - Db(tin);
  return e;
}

}  // namespace qm::probe
