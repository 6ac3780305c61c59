// Level effects: distortion, normalize, limiter, compressor and the envelope
// follower.
#include <cmath>

#include "Dsp.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// ---------------------------------------------------------------- Distortion
constexpr ParamInfo kDistortionParams[] = {
    {"Level", "", ParamKind::Float, 0.0f, 1.0f, 0.5f, "Drive into the soft clipper (0 = clean)"},
};

// Soft clipper built on tanh. More drive lifts quiet samples towards full scale while an input of
// 1 stays at 1.
class Distortion final : public EffectBase {
 public:
  Distortion() : EffectBase(kTypeDistortion, kDistortionParams) {}

 protected:
  void onPrepare() override { drive_.setup(static_cast<float>(sampleRate_), 20.0f); }
  void clearState() noexcept override { drive_.snap(drive()); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    drive_.setTarget(drive());
    for (int i = 0; i < frames; ++i) {
      const float k = drive_.next();
      // Follows the smoothed drive, so it must be worked out again in each frame; a value from the
      // target would shift the level during a glide.
      const float norm = 1.0f / std::tanh(k);
      for (int c = 0; c < channels; ++c) {
        const size_t j = static_cast<size_t>(i * channels + c);
        out[j] = std::tanh(k * in[j]) * norm;
      }
    }
  }

 private:
  // The offset keeps the divisor tanh(k) above zero at level 0, where the curve is almost straight
  // and the output nearly equals the input.
  float drive() const noexcept { return 0.001f + 50.0f * value(0) * value(0); }
  Smoother drive_;
};

// ---------------------------------------------------------------- Normalize
constexpr ParamInfo kNormalizeParams[] = {
    {"Fade time", "ms", ParamKind::Float, 0.0f, 20000.0f, 5000.0f, "Time the gain takes to rise"},
    {"Threshold", "", ParamKind::Float, 0.0f, 1.0f, 0.1f, "Lowest peak level that is amplified to full scale"},
    {"Max amp", "x", ParamKind::Float, 1.0f, 100000.0f, 20.0f, "Largest gain"},
};

// Raises quiet material towards full scale. A held peak shared by all channels sets the gain: it
// jumps up with a louder sample and decays slowly, so the gain falls at once and climbs back
// gradually.
class Normalize final : public EffectBase {
 public:
  Normalize() : EffectBase(kTypeNormalize, kNormalizeParams) {}

 protected:
  void onPrepare() override { gain_.setup(static_cast<float>(sampleRate_), 5.0f); }
  // The gain starts at 1, so sound after a reset begins unamplified.
  void clearState() noexcept override { peak_ = 0.0f; gain_.snap(1.0f); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    // The held peak decays over the fade time, so the gain rises over it.
    const float fadeMs = std::max(value(0), 1.0f);
    // Factor per frame that brings the held peak down to a thousandth over the fade time. With
    // 5000 ms at 48000 Hz that takes 240000 frames.
    const float decay = std::exp(std::log(1e-3f) / (fadeMs * 0.001f * static_cast<float>(sampleRate_)));
    // The floor keeps the division below finite when both the threshold and the signal are zero.
    const float threshold = std::max(value(1), 1e-6f);
    const float maxAmp = value(2);
    for (int i = 0; i < frames; ++i) {
      const size_t base = static_cast<size_t>(i * channels);
      float p = 0.0f;
      for (int c = 0; c < channels; ++c) p = std::max(p, std::fabs(in[base + static_cast<size_t>(c)]));
      peak_ = std::max(p, peak_ * decay);
      // A held peak of 0.5 gives gain 2. With threshold 0.1, a peak of 0.02 gives 10 and not 50,
      // so noise under the threshold is not pulled up to full scale.
      const float target = std::min(maxAmp, 1.0f / std::max(peak_, threshold));
      // A lower gain is taken over in the same frame, so a sudden peak is not multiplied by the
      // old, larger gain. Only a rise is smoothed.
      if (target < gain_.current()) gain_.snap(target);
      else gain_.setTarget(target);
      const float g = gain_.next();
      for (int c = 0; c < channels; ++c) out[base + static_cast<size_t>(c)] = in[base + static_cast<size_t>(c)] * g;
    }
  }

 private:
  float peak_ = 0.0f;
  Smoother gain_;
};

// ---------------------------------------------------------------- Limiter
constexpr ParamInfo kLimiterParams[] = {
    {"Release", "ms", ParamKind::Float, 1.0f, 1000.0f, 10.0f, "Time the gain takes to recover"},
    {"Ceiling", "dB", ParamKind::Float, -12.0f, 0.0f, 0.0f, "Highest output peak"},
    {"Maximizer gain", "dB", ParamKind::Float, 0.0f, 12.0f, 0.0f, "Gain before limiting"},
    {"Linked", "", ParamKind::Bool, 0.0f, 1.0f, 1.0f, "One gain for all channels"},
};

// Keeps peaks at the ceiling by cutting the gain at once and letting it recover at the release
// rate. The drive is applied first, so raising it pushes more of the signal into the limiter.
class Limiter final : public EffectBase {
 public:
  Limiter() : EffectBase(kTypeLimiter, kLimiterParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    ceiling_.setup(sr, 20.0f); drive_.setup(sr, 20.0f);
  }
  void clearState() noexcept override {
    // 1 means no reduction. Starting from the zeros the array is created with would fade the sound
    // in from silence.
    for (auto& g : gain_) g = 1.0f;
    ceiling_.snap(dsp::dbToGain(value(1))); drive_.snap(dsp::dbToGain(value(2)));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float rel = dsp::onePoleCoef(static_cast<float>(sampleRate_), value(0));
    ceiling_.setTarget(dsp::dbToGain(value(1))); drive_.setTarget(dsp::dbToGain(value(2)));
    const bool linked = boolValue(3);
    float x[kMaxChannels];
    for (int i = 0; i < frames; ++i) {
      const float ceil = ceiling_.next(), drive = drive_.next();
      const size_t base = static_cast<size_t>(i * channels);
      float peak = 0.0f;
      // A pass of its own, because linked mode needs the peak of the whole frame before the first
      // channel is written.
      for (int c = 0; c < channels; ++c) {
        x[c] = in[base + static_cast<size_t>(c)] * drive;
        peak = std::max(peak, std::fabs(x[c]));
      }
      for (int c = 0; c < channels; ++c) {
        const float p = linked ? peak : std::fabs(x[c]);
        float& g = gain_[linked ? 0 : c];
        // With a ceiling of 1, a peak of 1.6 gives 0.625. The division runs only when p is above
        // the ceiling, so silence does not divide by zero.
        const float target = p > ceil ? ceil / p : 1.0f;
        // A linked gain is updated on channel 0 only; doing it for each channel would speed up the
        // release by the channel count.
        if (!linked || c == 0) g = target < g ? target : g + (target - g) * rel;
        out[base + static_cast<size_t>(c)] = x[c] * g;
      }
    }
  }

 private:
  float gain_[kMaxChannels] = {};
  Smoother ceiling_, drive_;
};

// ---------------------------------------------------------------- Compressor
constexpr ParamInfo kCompressorParams[] = {
    {"Threshold", "dB", ParamKind::Float, -60.0f, 0.0f, 0.0f, "Level above which the gain is reduced"},
    {"Ratio", "", ParamKind::Float, 1.0f, 50.0f, 2.5f, "Input dB over the threshold per output dB"},
    {"Attack", "ms", ParamKind::Float, 0.1f, 500.0f, 20.0f, "Time the detector takes to rise"},
    {"Release", "ms", ParamKind::Float, 10.0f, 5000.0f, 100.0f, "Time the detector takes to fall"},
    {"Makeup gain", "dB", ParamKind::Float, 0.0f, 30.0f, 0.0f, "Gain after compression"},
    {"Linked", "", ParamKind::Bool, 0.0f, 1.0f, 1.0f, "One detector for all channels"},
};

// Peak compressor. render derives the gain cut from a followed envelope, not from the sample
// itself, so short peaks can pass before the attack has caught up.
class Compressor final : public EffectBase {
 public:
  Compressor() : EffectBase(kTypeCompressor, kCompressorParams) {}

 protected:
  void onPrepare() override { makeup_.setup(static_cast<float>(sampleRate_), 20.0f); }
  void clearState() noexcept override {
    for (auto& e : env_) e = 0.0f;
    makeup_.snap(dsp::dbToGain(value(4)));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float sr = static_cast<float>(sampleRate_);
    const float threshold = value(0);
    // Part of the excess to remove: at the default ratio of 2.5 it is 0.6, so a level 10 dB over
    // the threshold is cut by 6 dB.
    const float slope = 1.0f - 1.0f / value(1);
    const float att = dsp::onePoleCoef(sr, value(2)), rel = dsp::onePoleCoef(sr, value(3));
    makeup_.setTarget(dsp::dbToGain(value(4)));
    const bool linked = boolValue(5);
    // Linked mode uses just env_[0] and gains[0].
    const int detectors = linked ? 1 : channels;
    for (int i = 0; i < frames; ++i) {
      const size_t base = static_cast<size_t>(i * channels);
      const float makeup = makeup_.next();
      float gains[kMaxChannels];
      for (int d = 0; d < detectors; ++d) {
        float p = 0.0f;
        if (linked) {
          for (int c = 0; c < channels; ++c) p = std::max(p, std::fabs(in[base + static_cast<size_t>(c)]));
        } else {
          p = std::fabs(in[base + static_cast<size_t>(d)]);
        }
        float& e = env_[d];
        // Rising peaks use the attack coefficient and falling ones the release. The envelope is a
        // linear amplitude; the change to dB comes after it.
        e += (p - e) * (p > e ? att : rel);
        const float over = dsp::gainToDb(e) - threshold;
        // Below the threshold the gain is exactly 1, so only the make-up gain acts there.
        gains[d] = over > 0.0f ? dsp::dbToGain(-over * slope) : 1.0f;
      }
      for (int c = 0; c < channels; ++c)
        out[base + static_cast<size_t>(c)] = in[base + static_cast<size_t>(c)] * gains[linked ? 0 : c] * makeup;
    }
  }

 private:
  float env_[kMaxChannels] = {};
  Smoother makeup_;
};

// ---------------------------------------------------------------- Envelope follower
constexpr ParamInfo kEnvelopeParams[] = {
    {"Attack", "ms", ParamKind::Float, 0.1f, 1000.0f, 20.0f, "Time the envelope takes to rise"},
    {"Release", "ms", ParamKind::Float, 10.0f, 5000.0f, 100.0f, "Time the envelope takes to fall"},
    {"Envelope", "", ParamKind::Float, 0.0f, 1.0f, 0.0f, "Measured peak envelope (written by the effect)"},
    {"Use sidechain", "", ParamKind::Bool, 0.0f, 1.0f, 0.0f, "Follow a sidechain input instead of the signal"},
};

// Measures the peak envelope across all channels and passes the audio through unchanged. The
// result leaves through the Envelope parameter, not through the sound.
class EnvelopeFollower final : public EffectBase {
 public:
  EnvelopeFollower() : EffectBase(kTypeEnvelopeFollower, kEnvelopeParams) {}

 protected:
  void clearState() noexcept override { env_ = 0.0f; }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float sr = static_cast<float>(sampleRate_);
    const float att = dsp::onePoleCoef(sr, value(0)), rel = dsp::onePoleCoef(sr, value(1));
    // Counts samples, not frames, as the copy below covers all channels.
    const size_t n = static_cast<size_t>(frames * channels);
    for (int i = 0; i < frames; ++i) {
      float p = 0.0f;
      for (int c = 0; c < channels; ++c) p = std::max(p, std::fabs(in[static_cast<size_t>(i * channels + c)]));
      // Runs for each frame, though a value is published once per call, so attack and release do
      // not depend on the block size.
      env_ += (p - env_) * (p > env_ ? att : rel);
    }
    // When the buffers are the same the audio is already in place.
    if (in != out) std::copy(in, in + n, out);
    // Index 2 is the Envelope row of the table. The value after the last frame is sent, capped at
    // that row's maximum of 1; env_ itself stays uncapped.
    publish(2, std::min(env_, 1.0f));
  }

 private:
  float env_ = 0.0f;
};

}  // namespace

// Each call makes a new effect owned by the caller; the classes themselves cannot be named outside
// this unit.
std::unique_ptr<Effect> makeDistortion() { return std::make_unique<Distortion>(); }
std::unique_ptr<Effect> makeNormalize() { return std::make_unique<Normalize>(); }
std::unique_ptr<Effect> makeLimiter() { return std::make_unique<Limiter>(); }
std::unique_ptr<Effect> makeCompressor() { return std::make_unique<Compressor>(); }
std::unique_ptr<Effect> makeEnvelopeFollower() { return std::make_unique<EnvelopeFollower>(); }

}  // namespace qmaudio::fx
