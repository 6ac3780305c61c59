// Tremolo (type 22): the level modulated by a sine, triangle or square, with
// a phase spread across channels.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

constexpr ParameterDesc kTremoloParams[] = {
    {"Rate", "Hz", ParameterType::Float, 0.1f, 20.0f, 5.0f, "Modulation speed"},
    {"Depth", "%", ParameterType::Float, 0.0f, 100.0f, 100.0f, "How far the level dips"},
    {"Shape", "", ParameterType::Int, 0.0f, 2.0f, 0.0f, "0 sine, 1 triangle, 2 square"},
    {"Spread", "deg", ParameterType::Float, -180.0f, 180.0f, 0.0f, "Phase offset from one channel to the next"},
};

// One phase counter, measured in cycles, drives every channel; each channel adds its own offset,
// derives an LFO value and turns it into a gain.
class Tremolo final : public EffectBase {
 public:
  Tremolo() : EffectBase(kTypeTremolo, kTremoloParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    depth_.setup(sr, 20.0f);
    edge_ = dsp::onePoleCoef(sr, 2.0f);
  }
  void clearState() noexcept override {
    phase_ = 0.0f;
    depth_.snap(value(1) * 0.01f);
    // Starts halfway between full level and the deepest dip, for example 0.5 at 100 % depth. Only
    // the square shape glides from this value, since the others overwrite the gain on each frame.
    for (auto& g : gain_) g = 1.0f - value(1) * 0.01f * 0.5f;
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    depth_.setTarget(value(1) * 0.01f);
    const float inc = value(0) / static_cast<float>(sampleRate_);
    const int shape = intValue(2);
    // Degrees become cycles, so 90 degrees is 0.25.
    const float spread = value(3) / 360.0f;
    for (int i = 0; i < frames; ++i) {
      const float depth = depth_.next();
      for (int c = 0; c < channels; ++c) {
        float t = phase_ + spread * static_cast<float>(c);
        // Subtracting floor also wraps negative offsets: -0.25 becomes 0.75.
        t -= std::floor(t);
        float lfo;  // 0..1
        // The triangle peaks at t = 0.5, whereas the sine shape peaks at t = 0.
        if (shape == 1) lfo = 1.0f - 2.0f * std::fabs(t - 0.5f);
        else if (shape == 2) lfo = t < 0.5f ? 1.0f : 0.0f;
        else lfo = 0.5f + 0.5f * std::cos(dsp::kTwoPi * t);
        // The gain stays between 1 - depth and 1, so the effect only lowers the level. With depth
        // 0.5 and the LFO at 0 the target is 0.5.
        const float target = 1.0f - depth * (1.0f - lfo);
        // The square's edges get a 2 ms slope so they do not click.
        gain_[c] = shape == 2 ? gain_[c] + (target - gain_[c]) * edge_ : target;
        const size_t k = static_cast<size_t>(i * channels + c);
        out[k] = in[k] * gain_[c];
      }
      phase_ += inc;
      if (phase_ >= 1.0f) phase_ -= 1.0f;
    }
  }

 private:
  float phase_ = 0.0f, edge_ = 1.0f;
  float gain_[kMaxChannels] = {};
  Smoother depth_;
};

}  // namespace

std::unique_ptr<Processor> makeTremolo() { return std::make_unique<Tremolo>(); }

}  // namespace qmaudio::fx
