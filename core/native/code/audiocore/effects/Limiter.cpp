// Limiter (type 11): a peak limiter with make-up gain, ceiling and release,
// linked across channels or per channel.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Boosts the input by the maximizer gain, then scales it so that peaks stay at the ceiling. The
// gain falls at once when a frame is too loud and climbs back by a fixed fraction of the remaining
// gap per frame. Ceiling and maximizer gain glide, while release and linking are read once per
// block.
constexpr ParameterDesc kLimiterParams[] = {
    {"Release", "ms", ParameterType::Float, 1.0f, 1000.0f, 10.0f, "Time the gain takes to recover"},
    {"Ceiling", "dB", ParameterType::Float, -12.0f, 0.0f, 0.0f, "Highest output peak"},
    {"Maximizer gain", "dB", ParameterType::Float, 0.0f, 12.0f, 0.0f, "Gain before limiting"},
    {"Linked", "", ParameterType::Bool, 0.0f, 1.0f, 1.0f, "One gain for all channels"},
};

class Limiter final : public EffectBase {
 public:
  Limiter() : EffectBase(kTypeLimiter, kLimiterParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    ceiling_.setup(sr, 20.0f); drive_.setup(sr, 20.0f);
  }
  void clearState() noexcept override {
    // The field itself starts at zeros, which would fade the signal in from silence at the release
    // rate, so clearState has to run before the first render.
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
      // The whole frame is boosted and measured first, because the linked gain needs the peak of
      // all channels before any output is written.
      for (int c = 0; c < channels; ++c) {
        x[c] = in[base + static_cast<size_t>(c)] * drive;
        peak = std::max(peak, std::fabs(x[c]));
      }
      for (int c = 0; c < channels; ++c) {
        const float p = linked ? peak : std::fabs(x[c]);
        float& g = gain_[linked ? 0 : c];
        // The comparison also keeps a silent frame from dividing by zero. With a ceiling of 1 and
        // a peak of 2 the target is 0.5, and the output lands on 1.
        const float target = p > ceil ? ceil / p : 1.0f;
        // In linked mode only channel 0 moves the shared gain; otherwise a stereo frame would
        // release it twice.
        if (!linked || c == 0) g = target < g ? target : g + (target - g) * rel;
        out[base + static_cast<size_t>(c)] = x[c] * g;
      }
    }
  }

 private:
  float gain_[kMaxChannels] = {};
  Smoother ceiling_, drive_;
};

}  // namespace

std::unique_ptr<Processor> makeLimiter() { return std::make_unique<Limiter>(); }

}  // namespace qmaudio::fx
