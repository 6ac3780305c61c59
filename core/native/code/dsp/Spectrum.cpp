/*
 * Turns a real signal into a series of short-time spectra. FramedSpectrum steps through the signal
 * by the hop, weights each frame with the window from MakeWindow and hands it to RealSpectrum.
 * That makes and destroys its own buffers and plan per call, so calls share only FFTW's planner.
 * Bad arguments and failed allocations or plans surface as exceptions.
 */
#include "dsp/Spectrum.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "dsp/FftwPlanner.h"

namespace qm::dsp {

std::vector<float> MakeWindow(const std::string& name, int n) {
  if (n < 0) throw std::length_error("window length is negative");
  const bool boxcar = name == "boxcar";
  const bool hamming = name == "hamming";
  const bool hann = name == "hann";
  if (!boxcar && !hamming && !hann) throw std::invalid_argument("Unsupported window type: " + name);
  std::vector<float> w(static_cast<std::size_t>(n), 1.0f);
  if (boxcar) return w;
  if (n == 1) throw std::invalid_argument("a " + name + " window needs at least 2 points");
  // Dividing by n - 1 makes the window symmetric: hann with n = 5 gives 0, 0.5, 1, 0.5, 0. One
  // point would divide by zero.
  const double denom = static_cast<double>(n - 1);
  for (int i = 0; i < n; ++i) {
    const double c = std::cos(static_cast<double>(i) * 6.283185307179586 / denom);
    w[static_cast<std::size_t>(i)] = hamming ? static_cast<float>(0.54 - 0.46 * c)
                                             : static_cast<float>(0.5 * (1.0 - c));
  }
  return w;
}

Spectrum RealSpectrum(const std::vector<float>& frame) {
  const std::size_t n = frame.size();
  Spectrum result(n / 2 + 1);
  if (n == 0) return result;
  // FFTW may write into its input while planning: plan on a copy.
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  if (!in || !out) {
    fftwf_free(in);
    fftwf_free(out);
    throw std::bad_alloc();
  }
  EnableThreadSafeFftwPlanner();
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  std::memcpy(in, frame.data(), n * sizeof(float));
  if (plan) {
    fftwf_execute(plan);
    // The bins are unscaled: a frame of n ones gives n in bin 0.
    for (std::size_t k = 0; k < result.size(); ++k) result[k] = {out[k][0], out[k][1]};
    fftwf_destroy_plan(plan);
  }
  fftwf_free(in);
  fftwf_free(out);
  // Thrown only after both buffers are freed, so a failed plan leaks nothing.
  if (!plan) throw std::runtime_error("FFTW could not plan a transform of " + std::to_string(n));
  return result;
}

std::vector<Spectrum> FramedSpectrum(const std::vector<float>& signal, std::string window,
                                     int frame_length, int hop) {
  if (hop < 1) throw std::invalid_argument("hop must be at least 1");
  if (frame_length < 1) throw std::invalid_argument("frame length must be at least 1");
  const std::size_t f = static_cast<std::size_t>(frame_length);
  std::vector<float> padded(signal);
  // The zeros let a frame start at any sample: 10 samples with frame and hop 4 give frames at 0, 4
  // and 8, the last half zeros.
  padded.resize(signal.size() + f, 0.0f);
  const std::vector<float> w = MakeWindow(window, frame_length);
  std::vector<Spectrum> frames;
  frames.reserve(signal.size() / static_cast<std::size_t>(hop) + 1);
  std::vector<float> frame(f);
  for (std::size_t s = 0; s < signal.size(); s += static_cast<std::size_t>(hop)) {
    for (std::size_t i = 0; i < f; ++i) frame[i] = padded[s + i] * w[i];
    frames.push_back(RealSpectrum(frame));
  }
  return frames;
}

}  // namespace qm::dsp
