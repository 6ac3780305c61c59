// Short-time spectral noise suppressor: square-root Hann frames of 2 x hop
// samples at 50 % overlap, a minimum-statistics noise estimate per bin, and a
// decision-directed Wiener gain held above the attenuation limit.
//
// Threads: Process is safe on the audio thread (no allocation, no lock, no
// I/O). Construction and destruction plan and free transforms: not.
#pragma once

#include <cstddef>
#include <vector>

#include <fftw3.h>

namespace qm::deepfilter {

class SpectralSuppressor {
 public:
  // hop: samples per Process call. atten_lim_db: most attenuation; 100 or
  // more means no limit, below 0.01 means no suppression at all.
  SpectralSuppressor(size_t hop, float atten_lim_db);
  ~SpectralSuppressor();
  SpectralSuppressor(const SpectralSuppressor&) = delete;
  SpectralSuppressor& operator=(const SpectralSuppressor&) = delete;

  size_t hop() const { return hop_; }

  // One hop from in to out (may alias); out lags in by one hop, and a
  // non-finite input sample counts as silence. Returns the frame's estimated
  // signal-to-noise ratio in dB.
  float Process(const float* in, float* out);

 private:
  void UpdateNoise();

  size_t hop_, size_, bins_;
  float gain_floor_;
  bool bypass_;
  std::vector<float> window_;
  std::vector<float> history_;  // last size_ input samples
  std::vector<float> overlap_;  // second half of the previous synthesis frame
  float* time_ = nullptr;       // FFTW buffers
  fftwf_complex* spectrum_ = nullptr;
  fftwf_plan forward_ = nullptr, inverse_ = nullptr;

  // Per bin: smoothed power, running minimum of the current sub-window,
  // minima of past sub-windows, noise estimate, previous clean power.
  std::vector<float> smoothed_, current_min_, past_min_, noise_, prev_clean_;
  size_t frames_ = 0, sub_frames_ = 0, sub_index_ = 0, subs_filled_ = 0;
};

}  // namespace qm::deepfilter
