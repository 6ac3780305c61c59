// Chorus (type 14): three modulated delay voices per channel.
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

// Thickens the signal by mixing each sample with three copies read from a delay line at sine-swept
// positions. One phase drives all voices and channels at fixed offsets, while mix, depth and
// centre delay are smoothed frame by frame. onPrepare sizes the lines, clearState empties them and
// jumps the smoothers to the current parameters, and render pushes a sample before it reads the
// voices.
constexpr ParameterDesc kChorusParams[] = {
    {"Mix", "%", ParameterType::Float, 0.0f, 100.0f, 50.0f, "Share of the chorus voices"},
    {"Rate", "Hz", ParameterType::Float, 0.0f, 20.0f, 0.8f, "Modulation speed"},
    {"Depth", "ms", ParameterType::Float, 0.0f, 10.0f, 3.0f, "Modulation width"},
    {"Delay", "ms", ParameterType::Float, 5.0f, 50.0f, 20.0f, "Centre delay of the voices"},
};

class Chorus final : public EffectBase {
 public:
  Chorus() : EffectBase(kTypeChorus, kChorusParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // The longest read is 50 ms of centre delay plus 10 ms of depth plus one sample; 62 ms and
    // four samples leave room for the fractional read.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(62.0f, sampleRate_) + 4);
    mix_.setup(sr, 20.0f); depth_.setup(sr, 50.0f); delay_.setup(sr, 50.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) lines_[c].clear();
    phase_ = 0.0f;
    mix_.snap(value(0) * 0.01f); depth_.snap(value(2)); delay_.snap(value(3));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    mix_.setTarget(value(0) * 0.01f); depth_.setTarget(value(2)); delay_.setTarget(value(3));
    const float inc = dsp::kTwoPi * value(1) / static_cast<float>(sampleRate_);
    const float msToS = 0.001f * static_cast<float>(sampleRate_);
    constexpr float kVoiceOffset = dsp::kTwoPi / 3.0f;
    for (int i = 0; i < frames; ++i) {
      const float m = mix_.next(), depth = depth_.next() * msToS, base = delay_.next() * msToS;
      phase_ += inc;
      // One subtraction is enough, since at 20 Hz or less a step is a tiny part of a cycle.
      if (phase_ >= dsp::kTwoPi) phase_ -= dsp::kTwoPi;
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        const float x = in[k];
        lines_[c].push(x);
        // Channels get a quarter-cycle offset for width.
        const float ph = phase_ + static_cast<float>(c) * (dsp::kPi * 0.5f);
        float wet = 0.0f;
        // With the defaults of 20 ms and 3 ms the voices move between 17 and 23 ms, a third of a
        // cycle apart. The added 1 is the distance of the sample just pushed.
        for (int v = 0; v < 3; ++v) wet += lines_[c].readFrac(1.0f + base + depth * std::sin(ph + kVoiceOffset * static_cast<float>(v)));
        out[k] = (1.0f - m) * x + m * wet * (1.0f / 3.0f);
      }
    }
  }

 private:
  DelayLine lines_[kMaxChannels];
  Smoother mix_, depth_, delay_;
  float phase_ = 0.0f;
};

}  // namespace

std::unique_ptr<Processor> makeChorus() { return std::make_unique<Chorus>(); }

}  // namespace qmaudio::fx
