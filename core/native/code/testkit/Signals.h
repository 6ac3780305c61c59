// Test signals and their measures: tones, white noise, RMS, peak, levels in
// dB, frequency (strongest FFT peak, or zero crossings) and the delay
// between two signals.
#pragma once

#include <cstddef>
#include <vector>

namespace qm::testkit {

// amp * sin(2 pi freq t), `frames` samples at `rate`, the same value in each
// of `channels` interleaved channels.
std::vector<float> Tone(std::size_t frames, double freq, double amp, int rate, int channels = 1);
// The same for `seconds` (truncated to whole samples).
std::vector<float> Sine(double freq, double seconds, double amp, int rate, int channels = 1);

// A voice-like tone: harmonics of f0 up to 3 kHz at 0.2 / h (phases 0.3 h^2),
// from sample `offset` on.
std::vector<float> HarmonicTone(double f0, int rate, std::size_t n, std::size_t offset = 0);

// Gaussian white noise of the given RMS, reproducible from `seed`.
std::vector<float> WhiteNoise(std::size_t n, double rms, unsigned seed);

double Rms(const float* x, std::size_t n);
inline double Rms(const std::vector<float>& x) { return Rms(x.data(), x.size()); }
// Largest magnitude.
double Peak(const float* x, std::size_t n);
inline double Peak(const std::vector<float>& x) { return Peak(x.data(), x.size()); }

// An amplitude in dB, floored at -240 dB (1e-12).
double AmplitudeDb(double amplitude);
// A power (mean square) in dB, 1e-30 added.
double PowerDb(double power);

// Frequency of the strongest spectral peak: Hann window over the signal,
// FFT of `fftSize` points (the signal's length when 0; the signal is
// zero-padded or cut to it), parabolic fit on the log magnitude.
double PeakFrequency(const std::vector<float>& x, int rate, std::size_t fftSize = 0);

// Frequency of a clean tone from its rising zero crossings (interpolated);
// 0 with fewer than two.
double ZeroCrossingFrequency(const float* x, std::size_t n, int rate);

// Lag in 0..maxLag at which `later` best matches `x` (largest correlation).
long CrossCorrelationLag(const std::vector<float>& x, const std::vector<float>& later, long maxLag);

}  // namespace qm::testkit
