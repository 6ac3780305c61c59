/*
 * Cleans audio one hop at a time by scaling each frequency bin of a windowed, half-overlapping
 * frame. Process transforms the last two hops, smooths the power per bin, has UpdateNoise refresh
 * the noise estimate, then derives and applies the gains and overlap-adds the result. The smoothed
 * powers, tracked minima, previous clean power and overlap carry over between calls, so one
 * instance serves one continuous stream.
 */
#include "SpectralSuppressor.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "dsp/Finite.h"
#include "dsp/FftwPlanner.h"

namespace qm::deepfilter {
namespace {

constexpr float kSmoothing = 0.8f;        // power smoothing per frame
constexpr size_t kSubWindows = 8;         // minimum search: 8 x 12 frames (~1 s)
constexpr size_t kSubFrames = 12;
constexpr float kMinimumBias = 2.2f;      // mean noise power over its tracked minimum
constexpr float kDecisionDirected = 0.98f;
constexpr float kMinPriorSnr = 1e-3f;     // -30 dB
constexpr float kTiny = 1e-20f;

}  // namespace

SpectralSuppressor::SpectralSuppressor(size_t hop, float atten_lim_db)
    : hop_(hop), size_(2 * hop), bins_(hop + 1) {
  float lim = std::fabs(atten_lim_db);
  bypass_ = lim < 0.01f;
  // A lower bound on every bin's gain; the sign of the limit is ignored. 13 dB gives 10^(-0.65),
  // about 0.224.
  gain_floor_ = lim >= 100.0f ? 0.0f : std::pow(10.0f, -lim / 20.0f);

  window_.resize(size_);
  // The window is applied before the forward and after the inverse transform, so its square
  // counts. The squares at n and n + hop add up to 1, so unchanged spectra give back the input.
  for (size_t n = 0; n < size_; ++n)
    window_[n] = std::sqrt(0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(n) / float(size_)));
  history_.assign(size_, 0.0f);
  overlap_.assign(hop_, 0.0f);
  smoothed_.assign(bins_, 0.0f);
  current_min_.assign(bins_, 0.0f);
  past_min_.assign(bins_ * kSubWindows, 0.0f);
  noise_.assign(bins_, 0.0f);
  prev_clean_.assign(bins_, 0.0f);

  qm::dsp::EnableThreadSafeFftwPlanner();
  time_ = fftwf_alloc_real(size_);
  spectrum_ = fftwf_alloc_complex(bins_);
  forward_ = fftwf_plan_dft_r2c_1d(int(size_), time_, spectrum_, FFTW_ESTIMATE);
  inverse_ = fftwf_plan_dft_c2r_1d(int(size_), spectrum_, time_, FFTW_ESTIMATE);
  // The destructor does not run when a constructor throws, so the plans and buffers are released
  // by hand.
  if (!forward_ || !inverse_) {
    if (forward_) fftwf_destroy_plan(forward_);
    if (inverse_) fftwf_destroy_plan(inverse_);
    fftwf_free(time_);
    fftwf_free(spectrum_);
    throw std::bad_alloc();
  }
}

SpectralSuppressor::~SpectralSuppressor() {
  fftwf_destroy_plan(forward_);
  fftwf_destroy_plan(inverse_);
  fftwf_free(time_);
  fftwf_free(spectrum_);
}

void SpectralSuppressor::UpdateNoise() {
  float* slot = &past_min_[sub_index_ * bins_];
  for (size_t k = 0; k < bins_; ++k) {
    float s = smoothed_[k];
    current_min_[k] = sub_frames_ == 0 ? s : std::min(current_min_[k], s);
  }
  // After 12 frames the sub-window's minimum replaces the oldest of the 8 stored ones. The
  // estimate thus falls at once with the power, but rises only when old minima have dropped out.
  if (++sub_frames_ == kSubFrames) {
    std::copy(current_min_.begin(), current_min_.end(), slot);
    sub_index_ = (sub_index_ + 1) % kSubWindows;
    subs_filled_ = std::min(subs_filled_ + 1, kSubWindows);
    sub_frames_ = 0;
  }
  for (size_t k = 0; k < bins_; ++k) {
    float m = current_min_[k];
    // Unfilled slots still hold zeros, which would pull the minimum to 0, so the search stops at
    // subs_filled_.
    for (size_t u = 0; u < subs_filled_; ++u) m = std::min(m, past_min_[u * bins_ + k]);
    // kTiny keeps the divisions by noise_ defined in digital silence.
    noise_[k] = std::max(kMinimumBias * m, kTiny);
  }
}

float SpectralSuppressor::Process(const float* in, float* out) {
  // Slide the analysis history by one hop (in may alias out: read it first).
  // A non-finite sample counts as silence: in the history it would make
  // every later estimate NaN.
  std::copy(history_.begin() + long(hop_), history_.end(), history_.begin());
  std::transform(in, in + hop_, history_.begin() + long(hop_), qm::dsp::finiteOrZero);

  for (size_t n = 0; n < size_; ++n) time_[n] = history_[n] * window_[n];
  fftwf_execute(forward_);

  for (size_t k = 0; k < bins_; ++k) {
    float p = spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
    // The first frame is taken as it is: blending it with the initial zeros would start the
    // minimum far too low.
    smoothed_[k] = frames_ == 0 ? p : kSmoothing * smoothed_[k] + (1.0f - kSmoothing) * p;
  }
  UpdateNoise();
  ++frames_;

  double speech = 0, noise = 0;
  for (size_t k = 0; k < bins_; ++k) {
    float p = spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
    float posterior = p / noise_[k];
    // Weighs the last frame's cleaned power against this frame's excess over the noise. With no
    // previous power and a posterior of 51, prior is 0.02 * 50 = 1 and the gain 0.5.
    float prior = kDecisionDirected * prev_clean_[k] / noise_[k] +
                  (1.0f - kDecisionDirected) * std::max(posterior - 1.0f, 0.0f);
    prior = std::max(prior, kMinPriorSnr);
    float gain = bypass_ ? 1.0f : std::max(prior / (1.0f + prior), gain_floor_);
    prev_clean_[k] = gain * gain * p;
    speech += std::max(p - noise_[k], 0.0f);
    noise += noise_[k];
    spectrum_[k][0] *= gain;
    spectrum_[k][1] *= gain;
  }

  fftwf_execute(inverse_);
  // FFTW's transforms are unnormalised: forward and inverse together multiply by size_.
  const float scale = 1.0f / float(size_);
  for (size_t n = 0; n < hop_; ++n) out[n] = overlap_[n] + time_[n] * window_[n] * scale;
  for (size_t n = 0; n < hop_; ++n) overlap_[n] = time_[hop_ + n] * window_[hop_ + n] * scale;

  // The small terms keep the logarithm finite when the frame is silent.
  return float(10.0 * std::log10((speech + 1e-12) / (noise + 1e-12)));
}

}  // namespace qm::deepfilter
