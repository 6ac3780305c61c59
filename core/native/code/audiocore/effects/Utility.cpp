// Gain, position and modulation effects: oscillator, fader, tremolo, pan and
// channel mix.
#include <cmath>
#include <cstdint>

#include "Dsp.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// ---------------------------------------------------------------- Oscillator
constexpr ParamInfo kOscillatorParams[] = {
    {"Type", "", ParamKind::Int, 0.0f, 5.0f, 0.0f, "0 sine, 1 square, 2 rising saw, 3 falling saw, 4 triangle, 5 noise"},
    {"Rate", "Hz", ParamKind::Float, 1.0f, 22000.0f, 220.0f, "Frequency"},
};

// Band-limited step correction for the square and saw shapes.
inline float polyBlep(float t, float dt) noexcept {
  // Just after the wrap, the correction rises from -1 at t = 0 to 0 at t = dt. It rounds off a
  // jump that falls between samples and so reduces aliasing.
  if (t < dt) { t /= dt; return t + t - t * t - 1.0f; }
  // In the last dt before the wrap, it climbs from 0 to +1. Both branches assume a step of height
  // 2 located at the wrap.
  if (t > 1.0f - dt) { t = (t - 1.0f) / dt; return t * t + t + t + 1.0f; }
  return 0.0f;
}

// Replaces the input with a tone on every channel.
class Oscillator final : public EffectBase {
 public:
  Oscillator() : EffectBase(kTypeOscillator, kOscillatorParams) {}

 protected:
  // The fixed seed makes the noise repeat identically after each clear. It must not be zero,
  // because the xorshift below would then stay at zero.
  void clearState() noexcept override { phase_ = 0.0f; noise_ = 0x12345678u; }
  void render(const float*, float* out, int frames, int channels) noexcept override {
    const int shape = intValue(0);
    // Caps the step at half a cycle per sample, the Nyquist limit. 22000 Hz at a rate of 32000
    // would be 0.69 and becomes 0.5.
    const float dt = std::min(value(1) / static_cast<float>(sampleRate_), 0.5f);
    for (int i = 0; i < frames; ++i) {
      float v;
      const float t = phase_;
      switch (shape) {
        // The square jumps up at t = 0 and down at t = 0.5, so the second correction is shifted by
        // half a cycle and subtracted. At t = 0 the sum is 1 - 1 = 0, the middle of the jump.
        case 1: v = (t < 0.5f ? 1.0f : -1.0f) + polyBlep(t, dt) - polyBlep(std::fmod(t + 0.5f, 1.0f), dt); break;
        // This saw drops at the wrap, hence the minus sign; the falling saw jumps up there and
        // adds the correction.
        case 2: v = 2.0f * t - 1.0f - polyBlep(t, dt); break;
        case 3: v = 1.0f - 2.0f * t + polyBlep(t, dt); break;
        // A triangle has no jumps, only corners, so it goes without step correction.
        case 4: v = 1.0f - 4.0f * std::fabs(t - 0.5f); break;
        case 5:
          noise_ ^= noise_ << 13; noise_ ^= noise_ >> 17; noise_ ^= noise_ << 5;
          // Scales the 32-bit state to the range -1 to 1.
          v = static_cast<float>(noise_) * (2.0f / 4294967296.0f) - 1.0f;
          break;
        default: v = std::sin(dsp::kTwoPi * t); break;
      }
      phase_ += dt;
      if (phase_ >= 1.0f) phase_ -= 1.0f;
      for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = v;
    }
  }

 private:
  float phase_ = 0.0f;
  uint32_t noise_ = 0x12345678u;
};

// ---------------------------------------------------------------- Fader
constexpr ParamInfo kFaderParams[] = {
    {"Gain", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Gain (-80 dB is silence)"},
};

// The bottom of the range becomes exactly zero, where a plain conversion of -80 dB would leave
// 0.0001. Fader, Pan and ChannelMix use it for both snapping and targets, so the two agree.
float faderGain(float db) { return db <= -80.0f ? 0.0f : dsp::dbToGain(db); }

// One smoothed gain is taken per frame and shared by its channels, which keeps the balance between
// them steady while the level moves.
class Fader final : public EffectBase {
 public:
  Fader() : EffectBase(kTypeFader, kFaderParams) {}

 protected:
  void onPrepare() override { gain_.setup(static_cast<float>(sampleRate_), 20.0f); }
  void clearState() noexcept override { gain_.snap(faderGain(value(0))); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    gain_.setTarget(faderGain(value(0)));
    for (int i = 0; i < frames; ++i) {
      const float g = gain_.next();
      for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = in[static_cast<size_t>(i * channels + c)] * g;
    }
  }

 private:
  Smoother gain_;
};

// ---------------------------------------------------------------- Tremolo
constexpr ParamInfo kTremoloParams[] = {
    {"Rate", "Hz", ParamKind::Float, 0.1f, 20.0f, 5.0f, "Modulation speed"},
    {"Depth", "%", ParamKind::Float, 0.0f, 100.0f, 100.0f, "How far the level dips"},
    {"Shape", "", ParamKind::Int, 0.0f, 2.0f, 0.0f, "0 sine, 1 triangle, 2 square"},
    {"Spread", "deg", ParamKind::Float, -180.0f, 180.0f, 0.0f, "Phase offset from one channel to the next"},
};

// Keeps a single phase for the effect and a separate gain per channel. The stored gain matters to
// the square shape, which eases towards its target from the previous frame's value.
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
    for (auto& g : gain_) g = 1.0f - value(1) * 0.01f * 0.5f;
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    depth_.setTarget(value(1) * 0.01f);
    // Cycles per sample; 5 Hz at 48000 gives about 0.0001, so one subtraction is enough to wrap
    // the phase.
    const float inc = value(0) / static_cast<float>(sampleRate_);
    const int shape = intValue(2);
    const float spread = value(3) / 360.0f;
    for (int i = 0; i < frames; ++i) {
      const float depth = depth_.next();
      for (int c = 0; c < channels; ++c) {
        // The offset grows with the channel number: a spread of 180 degrees puts channel 1 half a
        // cycle away from channel 0.
        float t = phase_ + spread * static_cast<float>(c);
        t -= std::floor(t);
        float lfo;  // 0..1
        if (shape == 1) lfo = 1.0f - 2.0f * std::fabs(t - 0.5f);
        else if (shape == 2) lfo = t < 0.5f ? 1.0f : 0.0f;
        else lfo = 0.5f + 0.5f * std::cos(dsp::kTwoPi * t);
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

// ---------------------------------------------------------------- Pan
constexpr ParamInfo kPanParams[] = {
    {"Position", "%", ParamKind::Float, -100.0f, 100.0f, 0.0f, "-100 left, 0 centre, 100 right"},
    {"Gain", "dB", ParamKind::Float, -80.0f, 20.0f, 0.0f, "Overall gain"},
};

// Stereo balance with an equal-power law normalised to unity at the centre.
class Pan final : public EffectBase {
 public:
  Pan() : EffectBase(kTypePan, kPanParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    pos_.setup(sr, 20.0f); gain_.setup(sr, 20.0f);
  }
  void clearState() noexcept override { pos_.snap(value(0) * 0.01f); gain_.snap(faderGain(value(1))); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    pos_.setTarget(value(0) * 0.01f); gain_.setTarget(faderGain(value(1)));
    for (int i = 0; i < frames; ++i) {
      const float p = pos_.next(), g = gain_.next();
      // Maps -1..1 onto an angle of 0..90 degrees, with the centre at 45.
      const float th = (p + 1.0f) * (dsp::kPi * 0.25f);
      // The factor sqrt(2) brings the centre to 1, and min() stops the near side from being
      // boosted. Only the far side drops: at position 50 the left gain is about 0.54 and the right
      // stays at 1.
      const float gl = std::min(1.0f, std::sqrt(2.0f) * std::cos(th)) * g;
      const float gr = std::min(1.0f, std::sqrt(2.0f) * std::sin(th)) * g;
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        // A mono signal and channels past the first two have no side, so they receive the overall
        // gain only.
        const float cg = channels < 2 || c > 1 ? g : (c == 0 ? gl : gr);
        out[k] = in[k] * cg;
      }
    }
  }

 private:
  Smoother pos_, gain_;
};

// ---------------------------------------------------------------- Channel mix
#define QM_CH(n) {"Gain channel " #n, "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Gain of channel " #n}
// The mode comes first, so the gain of channel c sits at index 1 + c. The table holds eight gains,
// which kMaxChannels must not exceed.
constexpr ParamInfo kChannelMixParams[] = {
    {"Mode", "", ParamKind::Int, 0.0f, 2.0f, 0.0f, "0 per-channel gains, 1 mono sum on every channel, 2 swap left and right"},
    QM_CH(1), QM_CH(2), QM_CH(3), QM_CH(4), QM_CH(5), QM_CH(6), QM_CH(7), QM_CH(8),
};
#undef QM_CH

// Applies the smoothed channel gains first and routes afterwards, so in the mono and swap modes a
// gain belongs to the input channel, not to the output.
class ChannelMix final : public EffectBase {
 public:
  ChannelMix() : EffectBase(kTypeChannelMix, kChannelMixParams) {}

 protected:
  void onPrepare() override {
    for (auto& g : gains_) g.setup(static_cast<float>(sampleRate_), 20.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < kMaxChannels; ++c) gains_[c].snap(faderGain(value(1 + c)));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const int mode = intValue(0);
    for (int c = 0; c < channels; ++c) gains_[c].setTarget(faderGain(value(1 + c)));
    // Holds one whole frame of scaled input, because the swap and the sum need the other channels'
    // values before any output is written.
    float x[kMaxChannels];
    for (int i = 0; i < frames; ++i) {
      const size_t base = static_cast<size_t>(i * channels);
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) {
        x[c] = in[base + static_cast<size_t>(c)] * gains_[c].next();
        sum += x[c];
      }
      for (int c = 0; c < channels; ++c) {
        float v = x[c];
        // The sum is divided by the channel count, so this is an average: 0.8 and 0.4 give 0.6 on
        // both outputs.
        if (mode == 1) v = sum / static_cast<float>(channels);
        else if (mode == 2 && channels >= 2 && c < 2) v = x[1 - c];
        out[base + static_cast<size_t>(c)] = v;
      }
    }
  }

 private:
  Smoother gains_[kMaxChannels];
};

}  // namespace

// The classes live in the unnamed namespace, so these functions are the way other source files
// create them.
std::unique_ptr<Effect> makeOscillator() { return std::make_unique<Oscillator>(); }
std::unique_ptr<Effect> makeFader() { return std::make_unique<Fader>(); }
std::unique_ptr<Effect> makeTremolo() { return std::make_unique<Tremolo>(); }
std::unique_ptr<Effect> makePan() { return std::make_unique<Pan>(); }
std::unique_ptr<Effect> makeChannelMix() { return std::make_unique<ChannelMix>(); }

}  // namespace qmaudio::fx
