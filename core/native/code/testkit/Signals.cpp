/*
 * Builds sample vectors and measures them, with no state kept between calls. The generators
 * compute their samples from an index or a seed, so equal arguments repeat the same signal. The
 * frequency and lag measures read x as one channel, so interleaved audio has to be split first.
 */
#include "testkit/Signals.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace qm::testkit {

std::vector<float> Tone(std::size_t frames, double freq, double amp, int rate, int channels) {
  const auto ch = static_cast<std::size_t>(channels);
  std::vector<float> x(frames * ch);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < ch; ++c) x[i * ch + c] = v;
  }
  return x;
}

std::vector<float> Sine(double freq, double seconds, double amp, int rate, int channels) {
  return Tone(static_cast<std::size_t>(seconds * rate), freq, amp, rate, channels);
}

std::vector<float> HarmonicTone(double f0, int rate, std::size_t n, std::size_t offset) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    // offset continues the phase across calls: blocks of 480 samples taken at offsets 0 and 480
    // join without a step.
    const double t = static_cast<double>(i + offset) / rate;
    double v = 0;
    // With f0 = 200 the sum ends at h = 14, as 15 * 200 is no longer below 3000; f0 must be
    // positive for it to end.
    for (int h = 1; h * f0 < 3000; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t + 0.3 * h * h) / h;
    x[i] = static_cast<float>(0.2 * v);
  }
  return x;
}

std::vector<float> WhiteNoise(std::size_t n, double rms, unsigned seed) {
  std::mt19937 gen(seed);
  // With mean 0 the standard deviation is the RMS.
  std::normal_distribution<float> white(0.0f, static_cast<float>(rms));
  std::vector<float> x(n);
  for (float& v : x) v = white(gen);
  return x;
}

double Rms(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

double Peak(const float* x, std::size_t n) {
  double p = 0;
  for (std::size_t i = 0; i < n; ++i) p = std::max(p, static_cast<double>(std::fabs(x[i])));
  return p;
}

double AmplitudeDb(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-12)); }

double PowerDb(double power) { return 10.0 * std::log10(power + 1e-30); }

double PeakFrequency(const std::vector<float>& x, int rate, std::size_t fftSize) {
  const std::size_t nfft = fftSize ? fftSize : x.size();
  if (nfft < 16) return 0.0;
  const std::size_t n = std::min(x.size(), nfft);
  std::vector<double> buf(nfft, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    buf[i] = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
  std::vector<fftw_complex> spec(nfft / 2 + 1);
  // FFTW_ESTIMATE leaves buf untouched while planning, so the signal can be filled in first.
  fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(nfft), buf.data(), spec.data(), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  auto mag = [&](std::size_t k) { return std::log(std::hypot(spec[k][0], spec[k][1]) + 1e-30); };
  // Bin 0 and the last bin are left out, so that best has a neighbour on both sides for the fit.
  std::size_t best = 1;
  for (std::size_t k = 1; k + 1 < spec.size(); ++k)
    if (mag(k) > mag(best)) best = k;
  const double a = mag(best - 1), b = mag(best), c = mag(best + 1);
  // Offset of the parabola's top from best, in bins: a = 1, b = 3, c = 2 gives 1/6, toward the
  // larger neighbour.
  const double d = 0.5 * (a - c) / (a - 2 * b + c);
  return (static_cast<double>(best) + d) * rate / static_cast<double>(nfft);
}

double ZeroCrossingFrequency(const float* x, std::size_t n, int rate) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // Linear crossing time in samples: -0.25 at 9 and 0.75 at 10 give 9.25.
      const double t = static_cast<double>(i - 1) + static_cast<double>(-x[i - 1]) / static_cast<double>(x[i] - x[i - 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // 11 crossings span 10 periods: from 10 to 490 at a rate of 48000 that is 1000 Hz.
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

long CrossCorrelationLag(const std::vector<float>& x, const std::vector<float>& later, long maxLag) {
  long best = 0;
  double bestV = -1e300;
  for (long lag = 0; lag <= maxLag; ++lag) {
    const auto l = static_cast<std::size_t>(lag);
    const std::size_t n = std::min(x.size(), later.size() > l ? later.size() - l : 0);
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * later[i + l];
    // Strictly greater, so the smallest lag wins a tie; the sums are not divided by the overlap.
    if (s > bestV) {
      bestV = s;
      best = lag;
    }
  }
  return best;
}

}  // namespace qm::testkit
