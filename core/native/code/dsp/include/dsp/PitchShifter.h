// Real-time pitch shifter with formant control.
//
// A phase vocoder that moves each spectral peak, with the bins around it, to
// its new frequency and advances its phase so the partial keeps its exact
// shifted frequency; durations are unchanged. With formant preservation on,
// the spectral envelope (cepstral) is kept where it was, optionally stretched
// by a formant factor, so a voice can change pitch without sounding smaller
// or bigger, or change its formants alone. The envelope correction moves a
// frame's energy between bands and never adds any, so the output level
// follows the input's.
//
// Threads:
//   - constructor, prepare, destructor: control thread (allocate, plan FFTs).
//   - set*/get*: any thread, lock-free; pitch and formant changes glide over
//     about 30 ms, the mix over about 20 ms.
//   - process, reset: audio thread; no allocation, no locks, no I/O.
#pragma once

#include <atomic>
#include <memory>

#include "dsp/StreamFormat.h"

namespace qm::dsp {

class PitchShifter {
 public:
  static constexpr float kMinSemitones = -24.0f;
  static constexpr float kMaxSemitones = 24.0f;
  static constexpr float kMinFormantFactor = 0.5f;
  static constexpr float kMaxFormantFactor = 2.0f;

  PitchShifter();
  ~PitchShifter();
  PitchShifter(const PitchShifter&) = delete;
  PitchShifter& operator=(const PitchShifter&) = delete;

  // Up to 8 channels of the format; each is shifted on its own. Any block
  // length is taken (the shifter works in its own frames). Clears the state.
  void prepare(const StreamFormat& format);
  // Interleaved frames; `in` and `out` may be the same buffer. Channels
  // beyond the prepared count pass through. Before prepare() it copies.
  // NaN and infinite samples are taken as silence.
  void process(const float* in, float* out, int frames, int channels) noexcept;
  // Clears the signal state; keeps the settings.
  void reset() noexcept;

  // Pitch shift in semitones, clamped to [-24, 24]. NaN is ignored.
  void setPitchSemitones(float semitones) noexcept;
  // Pitch as a frequency ratio, clamped to [0.25, 4].
  void setPitchRatio(float ratio) noexcept;
  // Stretch of the spectral envelope, clamped to [0.5, 2]; only used while
  // formants are preserved (1 = formants stay where they were).
  void setFormantFactor(float factor) noexcept;
  // On: the envelope is kept (and stretched by the formant factor).
  // Off: formants move with the pitch, like a tape speed change.
  void setPreserveFormants(bool on) noexcept;
  // Wet share, 0 (dry) to 1 (only the shifted voice). The dry signal is
  // delayed by the latency so the two stay aligned.
  void setMix(float wet) noexcept;

  float pitchSemitones() const noexcept;
  float formantFactor() const noexcept;
  bool preserveFormants() const noexcept;
  float mix() const noexcept;

  // Delay the shifter adds, in frames at the prepared rate.
  int latencyFrames() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<float> ratio_{1.0f};
  std::atomic<float> formant_{1.0f};
  std::atomic<bool> preserve_{false};
  std::atomic<float> mix_{1.0f};
};

}  // namespace qm::dsp
