// Normalize (type 10): raises the signal's peak towards full scale, with a
// threshold, a gain that rises over the fade time and a largest gain.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

constexpr ParameterDesc kNormalizeParams[] = {
    {"Fade time", "ms", ParameterType::Float, 0.0f, 20000.0f, 5000.0f, "Time the gain takes to rise"},
    {"Threshold", "", ParameterType::Float, 0.0f, 1.0f, 0.1f, "Lowest peak level that is amplified to full scale"},
    {"Max amp", "x", ParameterType::Float, 1.0f, 100000.0f, 20.0f, "Largest gain"},
};

class Normalize final : public EffectBase {
 public:
  Normalize() : EffectBase(kTypeNormalize, kNormalizeParams) {}

 protected:
  void onPrepare() override { gain_.setup(static_cast<float>(sampleRate_), 5.0f); }
  void clearState() noexcept override { peak_ = 0.0f; gain_.snap(1.0f); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    // The held peak decays over the fade time, so the gain rises over it.
    const float fadeMs = std::max(value(0), 1.0f);
    const float decay = std::exp(std::log(1e-3f) / (fadeMs * 0.001f * static_cast<float>(sampleRate_)));
    const float threshold = std::max(value(1), 1e-6f);
    const float maxAmp = value(2);
    for (int i = 0; i < frames; ++i) {
      const size_t base = static_cast<size_t>(i * channels);
      float p = 0.0f;
      for (int c = 0; c < channels; ++c) p = std::max(p, std::fabs(in[base + static_cast<size_t>(c)]));
      peak_ = std::max(p, peak_ * decay);
      const float target = std::min(maxAmp, 1.0f / std::max(peak_, threshold));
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

}  // namespace

std::unique_ptr<Processor> makeNormalize() { return std::make_unique<Normalize>(); }

}  // namespace qmaudio::fx
