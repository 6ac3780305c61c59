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

#include "Dsp.h"
#include "PitchShifter.h"
#include "PluginKit.h"

namespace qm::vst::kit {

class VoiceCore {
 public:
  VoiceCore() noexcept { gain_.snap(1.0f); }

  void prepare(double sampleRate, int maxFrames);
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

  qmaudio::fx::PitchShifter shifter_;
  std::vector<float> wet_;
  qmaudio::fx::dsp::Smoother gain_;
  State state_ = State::Idle;
  bool neutral_ = true;
  int warmLeft_ = 0;
  int holdLeft_ = 0;
  int holdFrames_ = 12000;
  float fade_ = 0.0f;       // share of the shifted signal in the output
  float fadeTarget_ = 0.0f;
  float fadeStep_ = 1.0f / 960.0f;
};

// A plug-in whose voice is the average of both inputs, run through one
// VoiceCore and written to both outputs. Subclasses map their parameters
// onto the core in applyTargets(), called before every block (audio thread).
class VoicePlugin : public Plugin {
 public:
  VoicePlugin(HostCallback host, const PluginInfo& info) : Plugin(host, info) {}

 protected:
  virtual void applyTargets() noexcept = 0;

  void prepare(double rate, int maxFrames) override {
    mono_.assign(static_cast<std::size_t>(maxFrames), 0.0f);
    applyTargets();
    core_.prepare(rate, maxFrames);
  }

  void reset() noexcept override {
    applyTargets();
    core_.reset();
  }

  void process(const float* inL, const float* inR, float* outL, float* outR,
               int frames) noexcept override {
    applyTargets();
    float* m = mono_.data();
    for (int i = 0; i < frames; ++i) m[i] = 0.5f * (inL[i] + inR[i]);
    core_.process(m, m, frames);
    std::copy(m, m + frames, outL);
    if (outR != outL) std::copy(m, m + frames, outR);
  }

  int latencyFrames() const noexcept override { return core_.latencyFrames(); }

  VoiceCore core_;

 private:
  std::vector<float> mono_;
};

}  // namespace qm::vst::kit
