// Pitch measures the shifter benchmarks and tests share: f0 of a 40 ms
// window at 12 kHz (normalised square difference; the shortest lag within
// 0.9 of the best, so a period's multiples do not win), and the pitch
// figures of a shifted signal against its input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qmbench {

// The range f0At can read: lags 20-200 at 12 kHz.
constexpr double kMinF0 = 60.0, kMaxF0 = 600.0;

// f0 (Hz) of x[start, start+480) at 12 kHz by normalised square difference;
// 0 when unvoiced (clarity below 0.9).
inline double f0At(const std::vector<float>& x, size_t start) {
  constexpr int W = 480, minLag = 20, maxLag = 200;
  if (start + W + maxLag > x.size()) return 0;
  static thread_local std::vector<double> n(maxLag + 2);
  for (int t = 0; t <= maxLag + 1; ++t) {
    double r = 0, m = 0;
    for (int i = 0; i < W; ++i) {
      const double a = x[start + static_cast<size_t>(i)], b = x[start + static_cast<size_t>(i + t)];
      r += a * b;
      m += a * a + b * b;
    }
    n[static_cast<size_t>(t)] = m > 1e-9 ? 2 * r / m : 0;
  }
  double gmax = 0;
  for (int t = minLag; t <= maxLag; ++t) gmax = std::max(gmax, n[static_cast<size_t>(t)]);
  if (gmax < 0.9) return 0;
  for (int t = minLag; t <= maxLag; ++t) {
    const double v = n[static_cast<size_t>(t)];
    if (v >= 0.9 * gmax && v >= n[static_cast<size_t>(t - 1)] && v >= n[static_cast<size_t>(t + 1)]) {
      const double a = n[static_cast<size_t>(t - 1)], c = n[static_cast<size_t>(t + 1)];
      const double d = 0.5 * (a - c) / (a - 2 * v + c);
      return 12000.0 / (t + d);
    }
  }
  return 0;
}

struct ShiftStats {
  double gross = 0;    // % of frames voiced in both more than 1 st off
  double voiced = 0;   // % of the input's voiced frames voiced in the output
  double octave = 0;   // % of frames voiced in both an octave below the target
};

// in and out at 12 kHz; out delayed by latMs against in. Frames whose target
// pitch lies outside the measure's range are not judged (an output above
// 600 Hz can only be read an octave or more low).
inline ShiftStats shiftStats(const std::vector<float>& a, const std::vector<float>& b, double semis, double latMs) {
  const size_t shift = static_cast<size_t>(latMs * 12.0);
  const double ratio = std::exp2(semis / 12.0);
  int inVoiced = 0, both = 0, gross = 0, octave = 0;
  for (size_t s = 0; s + shift + 800 < b.size(); s += 120) {
    const double fi = f0At(a, s);
    if (fi <= 0) continue;
    if (fi * ratio > kMaxF0 || fi * ratio < kMinF0) continue;
    ++inVoiced;
    const double fo = f0At(b, s + shift);
    if (fo <= 0) continue;
    ++both;
    const double e = 12 * std::log2(fo / fi) - semis;
    if (std::fabs(e) > 1.0) ++gross;
    if (std::fabs(e + 12.0) < 1.0) ++octave;
  }
  ShiftStats r;
  if (both) { r.gross = 100.0 * gross / both; r.octave = 100.0 * octave / both; }
  if (inVoiced) r.voiced = 100.0 * both / inVoiced;
  return r;
}

}  // namespace qmbench
