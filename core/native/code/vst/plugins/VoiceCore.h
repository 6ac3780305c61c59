// The mono voice processor behind the voice transformer and the mutator: the
// phase-vocoder pitch shifter with spectral-envelope (formant) control, a
// wet/dry mix and an output level.
//
// At the neutral point (no pitch change, formant factor 1) the shifter is
// not run and the voice passes unchanged and undelayed. Leaving it, the
// shifter is reset and fed for one latency, then faded in over 20 ms;
// returning to it (and staying there for 250 ms) fades back to the dry voice.
//
// Threads: prepare (allocates) on the control thread; setTargets, process
// and reset on the audio thread (no allocation, no locks).
#pragma once

#include <algorithm>
#include <vector>

#include "PluginKit.h"
#include "dsp/Filters.h"
#include "dsp/PitchShifter.h"
#include "dsp/StreamFormat.h"

namespace qm::vst::kit {

class VoiceCore {
 public:
  VoiceCore() noexcept { gain_.snap(1.0f); }

  // The voice is mono: the format's channel count is not used.
  void prepare(const qm::dsp::StreamFormat& format);
  void reset() noexcept;

  // Semitones (-24..24), formant factor (0.5..2, 1 = formants kept),
  // wet share (0..1), output level in dB. Changes glide.
  void setTargets(float semitones, float formantFactor, float mix, float gainDb) noexcept;

  // Mono block of at most the prepared frames; `in` and `out` may alias.
  void process(const float* in, float* out, int frames) noexcept;

  // Delay while shifting, in frames.
  int latencyFrames() const noexcept { return shifter_.latencyFrames(); }
  // True while the shifter runs (warming, fading or shifting).
  bool shifting() const noexcept { return state_ != State::Idle; }

 private:
  enum class State { Idle, Warming, Active };

  qm::dsp::PitchShifter shifter_;
  std::vector<float> wet_;
  qm::dsp::Smoother gain_;
  State state_ = State::Idle;
  bool neutral_ = true;
  int warmLeft_ = 0;
  int holdLeft_ = 0;
  int holdFrames_ = qm::dsp::kSampleRate / 4;
  float fade_ = 0.0f;       // share of the shifted signal in the output
  float fadeTarget_ = 0.0f;
  float fadeStep_ = 1.0f / (0.02f * qm::dsp::kSampleRate);
};

// A plug-in processor whose voice is the average of its input channels, run
// through one VoiceCore and written to every output channel. Subclasses map
// their parameters onto the core in applyTargets(), called before every
// block (audio thread).
class VoiceProcessor : public PluginProcessor {
 public:
  using PluginProcessor::PluginProcessor;

  bool prepare(const qm::dsp::StreamFormat& format) override;
  void reset() noexcept override;
  void process(const float* in, float* out, int frames, int channels) noexcept override;
  int latencyFrames() const override { return core_.latencyFrames(); }

 protected:
  virtual void applyTargets() noexcept = 0;

  VoiceCore core_;

 private:
  std::vector<float> mono_;
};

}  // namespace qm::vst::kit
