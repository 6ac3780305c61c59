// Flange (type 8): a short delay swept by a sine, mixed with the input.
#include <cmath>

#include "DelayTap.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::DelayLine;
using dsp::Smoother;

// Writes each sample to its channel's delay line, reads it back at a distance that a sine keeps
// moving, and blends the two by Mix. One phase drives all channels, so they sweep together, and it
// carries over from block to block. The lines are sized in onPrepare, which has to run before
// render uses them.
constexpr ParameterDesc kFlangeParams[] = {
    {"Mix", "%", ParameterType::Float, 0.0f, 100.0f, 50.0f, "Share of the swept signal"},
    {"Depth", "", ParameterType::Float, 0.01f, 1.0f, 1.0f, "Sweep width (1 = 0.1 to 5 ms)"},
    {"Rate", "Hz", ParameterType::Float, 0.0f, 20.0f, 0.1f, "Sweep speed"},
};

class Flange final : public EffectBase {
 public:
  Flange() : EffectBase(kTypeFlange, kFlangeParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // The longest sweep is 5 ms and the read adds one sample, so 6 ms plus 4 samples leaves room
    // for the fractional read. At 48 kHz the furthest read is 241 samples back.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(6.0f, sampleRate_) + 4);
    mix_.setup(sr, 20.0f); depth_.setup(sr, 50.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) lines_[c].clear();
    phase_ = 0.0f;
    mix_.snap(value(0) * 0.01f); depth_.snap(value(1));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    mix_.setTarget(value(0) * 0.01f); depth_.setTarget(value(1));
    const float inc = dsp::kTwoPi * value(2) / static_cast<float>(sampleRate_);
    const float msToS = 0.001f * static_cast<float>(sampleRate_);
    for (int i = 0; i < frames; ++i) {
      const float m = mix_.next(), depth = depth_.next();
      // The sine is mapped to 0 to 1 before scaling. Depth 1 sweeps 0.1 to 5 ms, depth 0.5 sweeps
      // 0.1 to 2.55 ms.
      const float d = (0.1f + 4.9f * depth * (0.5f + 0.5f * std::sin(phase_))) * msToS;
      phase_ += inc;
      // One subtraction is enough, as even 20 Hz advances the phase by a tiny part of a turn per
      // frame.
      if (phase_ >= dsp::kTwoPi) phase_ -= dsp::kTwoPi;
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        // Copied before out is written, so in and out may be the same buffer.
        const float x = in[k];
        lines_[c].push(x);
        out[k] = (1.0f - m) * x + m * lines_[c].readFrac(1.0f + d);
      }
    }
  }

 private:
  DelayLine lines_[kMaxChannels];
  Smoother mix_, depth_;
  float phase_ = 0.0f;
};

}  // namespace

std::unique_ptr<Processor> makeFlange() { return std::make_unique<Flange>(); }

}  // namespace qmaudio::fx
