// Envelope follower (type 31): passes the signal and publishes its peak
// envelope through a parameter.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

constexpr ParameterDesc kEnvelopeParams[] = {
    {"Attack", "ms", ParameterType::Float, 0.1f, 1000.0f, 20.0f, "Time the envelope takes to rise"},
    {"Release", "ms", ParameterType::Float, 10.0f, 5000.0f, 100.0f, "Time the envelope takes to fall"},
    {"Envelope", "", ParameterType::Float, 0.0f, 1.0f, 0.0f, "Measured peak envelope (written by the effect)"},
    {"Use sidechain", "", ParameterType::Bool, 0.0f, 1.0f, 0.0f, "Follow a sidechain input instead of the signal"},
};

class EnvelopeFollower final : public EffectBase {
 public:
  EnvelopeFollower() : EffectBase(kTypeEnvelopeFollower, kEnvelopeParams) {}

 protected:
  void clearState() noexcept override { env_ = 0.0f; }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float sr = static_cast<float>(sampleRate_);
    // Computed once per block, so a changed attack or release time applies from the next block.
    const float att = dsp::onePoleCoef(sr, value(0)), rel = dsp::onePoleCoef(sr, value(1));
    const size_t n = static_cast<size_t>(frames * channels);
    for (int i = 0; i < frames; ++i) {
      float p = 0.0f;
      // The loudest channel of the frame drives the one shared envelope; fabs makes negative peaks
      // count too.
      for (int c = 0; c < channels; ++c) p = std::max(p, std::fabs(in[static_cast<size_t>(i * channels + c)]));
      // Moves a fraction of the remaining distance, with the attack coefficient when rising and
      // the release one otherwise. From 0.5 towards a peak of 1 with a coefficient of 0.1, the
      // envelope becomes 0.55.
      env_ += (p - env_) * (p > env_ ? att : rel);
    }
    if (in != out) std::copy(in, in + n, out);
    // Published once per block with the value after its last frame. The cap fits the parameter's
    // 0..1 range, while env_ itself may go above 1.
    publish(2, std::min(env_, 1.0f));
  }

 private:
  float env_ = 0.0f;
};

}  // namespace

std::unique_ptr<Processor> makeEnvelopeFollower() { return std::make_unique<EnvelopeFollower>(); }

}  // namespace qmaudio::fx
