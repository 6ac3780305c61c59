// Signal generators and measurements for the DSP block and effect tests.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "dsp/StreamFormat.h"
#include "testkit/Signals.h"

namespace fxtest {

constexpr int kRate = qm::dsp::kSampleRate;
constexpr int kBlock = qm::dsp::kBlockFrames;
constexpr double kPi = std::numbers::pi;

inline std::vector<float> sine(double freq, double seconds, double amp = 0.5, int rate = kRate) {
  return qm::testkit::Sine(freq, seconds, amp, rate);
}

inline std::vector<float> interleave(const std::vector<float>& mono, int channels) {
  std::vector<float> out(mono.size() * static_cast<size_t>(channels));
  for (size_t i = 0; i < mono.size(); ++i)
    for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = mono[i];
  return out;
}

inline std::vector<float> channel(const std::vector<float>& x, int channels, int c) {
  // The division drops an incomplete last frame, so the index below stays within x for a c from 0
  // to channels - 1.
  std::vector<float> out(x.size() / static_cast<size_t>(channels));
  for (size_t i = 0; i < out.size(); ++i) out[i] = x[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
  return out;
}

// Runs an interleaved signal through a processor in blocks of kBlock frames.
template <typename Processor>
std::vector<float> run(Processor& fx, const std::vector<float>& in, int channels) {
  std::vector<float> out(in.size());
  const size_t frames = in.size() / static_cast<size_t>(channels);
  // The processor keeps its state from block to block, so the result is one continuous run; f
  // counts frames and is multiplied by channels to reach samples.
  for (size_t f = 0; f < frames; f += kBlock) {
    const int n = static_cast<int>(std::min<size_t>(kBlock, frames - f));
    fx.process(in.data() + f * static_cast<size_t>(channels), out.data() + f * static_cast<size_t>(channels), n, channels);
  }
  return out;
}

inline std::vector<float> slice(const std::vector<float>& x, double fromSec, double toSec, int rate = kRate) {
  // Only the upper bound is clipped to the signal, so fromSec has to lie within it. At 48 kHz, 0.5
  // to 2.0 takes samples 24000 to 95999.
  const size_t a = static_cast<size_t>(fromSec * rate), b = std::min(x.size(), static_cast<size_t>(toSec * rate));
  return std::vector<float>(x.begin() + static_cast<long>(a), x.begin() + static_cast<long>(b));
}

inline double rms(const std::vector<float>& x) { return qm::testkit::Rms(x); }
inline double peak(const std::vector<float>& x) { return qm::testkit::Peak(x); }
inline double db(double v) { return qm::testkit::AmplitudeDb(v); }

// Amplitude of one frequency (Hann-windowed single-bin DFT), as a sine's peak.
inline double toneAmplitude(const std::vector<float>& x, double freq, int rate = kRate) {
  std::complex<double> acc = 0;
  double wsum = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n));
    // Correlating with a complex exponential works at any frequency, not just at multiples of rate
    // / n.
    acc += w * x[i] * std::polar(1.0, -2 * kPi * freq * static_cast<double>(i) / rate);
    wsum += w;
  }
  // A real sine splits its amplitude between +freq and -freq, hence the 2; dividing by the
  // window's sum undoes its gain. A sine of 0.5 gives |acc| near 0.25 * wsum and so returns about
  // 0.5.
  return 2.0 * std::abs(acc) / wsum;
}

// Frequency of the strongest spectral peak, on a 2^19-point FFT (zero-padded).
inline double peakFrequency(const std::vector<float>& x, int rate = kRate) {
  // At 48 kHz the bins of this length lie about 0.09 Hz apart.
  return qm::testkit::PeakFrequency(x, rate, std::size_t{1} << 19);
}

// Lag (in samples, 0..maxLag) at which b best matches a.
inline int crossCorrelationLag(const std::vector<float>& a, const std::vector<float>& b, int maxLag) {
  return static_cast<int>(qm::testkit::CrossCorrelationLag(a, b, maxLag));
}

// Spectral centroid in Hz, over 0..maxHz.
inline double spectralCentroid(const std::vector<float>& x, double maxHz, int rate = kRate) {
  const int nfft = 1 << 16;
  std::vector<double> buf(nfft, 0.0);
  // Longer signals are cut to their first 65536 samples, about 1.37 s at 48 kHz; shorter ones are
  // windowed over their own length and padded with zeros.
  const size_t n = std::min<size_t>(x.size(), nfft);
  for (size_t i = 0; i < n; ++i) buf[i] = x[i] * (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n)));
  std::vector<fftw_complex> spec(nfft / 2 + 1);
  // FFTW_ESTIMATE leaves the arrays untouched while planning, so buf may be filled beforehand; a
  // measuring plan would overwrite it.
  fftw_plan p = fftw_plan_dft_r2c_1d(nfft, buf.data(), spec.data(), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  double num = 0, den = 0;
  // Starting at bin 1 keeps any DC offset from pulling the centroid down.
  for (int k = 1; k < nfft / 2 && k * rate / static_cast<double>(nfft) < maxHz; ++k) {
    const double m2 = spec[static_cast<size_t>(k)][0] * spec[static_cast<size_t>(k)][0] + spec[static_cast<size_t>(k)][1] * spec[static_cast<size_t>(k)][1];
    num += m2 * k * rate / static_cast<double>(nfft);
    den += m2;
  }
  return num / den;
}

}  // namespace fxtest

namespace fxtest {

// f0 (Hz) of x[start, start+win) by normalised autocorrelation with a
// parabolic peak fit, searching minHz..maxHz; 0 when not clearly periodic.
inline double f0At(const std::vector<float>& x, size_t start, size_t win, double minHz, double maxHz, int rate = kRate) {
  const int minLag = static_cast<int>(rate / maxHz), maxLag = static_cast<int>(rate / minHz) + 1;
  // The sums below read up to maxLag + 1 samples beyond the window, so a window too near the end
  // counts as having no pitch.
  if (start + win + static_cast<size_t>(maxLag) + 1 > x.size()) return 0;
  std::vector<double> n(static_cast<size_t>(maxLag) + 2);
  // One extra lag on each side gives the parabola both neighbours even when the best lag is the
  // first or last allowed.
  for (int t = minLag - 1; t <= maxLag + 1; ++t) {
    double r = 0, m = 0;
    for (size_t i = start; i < start + win; ++i) {
      const double a = x[i], b = x[i + static_cast<size_t>(t)];
      r += a * b;
      m += a * a + b * b;
    }
    // Since 2ab never exceeds a^2 + b^2, the value stays within -1..1 and nears 1 when the window
    // matches its shifted copy; silence gives 0.
    n[static_cast<size_t>(t)] = m > 0 ? 2 * r / m : 0;
  }
  int best = minLag;
  // The strict comparison keeps the shorter lag on a tie, which favours the period itself over its
  // multiples.
  for (int t = minLag; t <= maxLag; ++t)
    if (n[static_cast<size_t>(t)] > n[static_cast<size_t>(best)]) best = t;
  if (n[static_cast<size_t>(best)] < 0.9) return 0;
  const double a = n[static_cast<size_t>(best - 1)], b = n[static_cast<size_t>(best)], c = n[static_cast<size_t>(best + 1)];
  // The vertex of the parabola through the three points refines the whole-sample lag. With a =
  // 0.97, b = 0.99, c = 0.98 it moves 1/6 sample towards c: lag 320 becomes 320.17, or 149.92 Hz
  // instead of 150.
  return rate / (best + 0.5 * (a - c) / (a - 2 * b + c));
}

}  // namespace fxtest
