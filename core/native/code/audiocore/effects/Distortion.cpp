// Distortion (type 9): a soft clipper driven by the level.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Bends the waveform through tanh, with a drive taken from the level parameter. drive computes the
// target, the smoother moves towards it frame by frame, and render divides by tanh of the drive so
// that an input of 1 still comes out as 1.
constexpr ParameterDesc kDistortionParams[] = {
    {"Level", "", ParameterType::Float, 0.0f, 1.0f, 0.5f, "Drive into the soft clipper (0 = clean)"},
};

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
      const float norm = 1.0f / std::tanh(k);
      for (int c = 0; c < channels; ++c) {
        const size_t j = static_cast<size_t>(i * channels + c);
        out[j] = std::tanh(k * in[j]) * norm;
      }
    }
  }

 private:
  // Squaring gives finer control at low levels: 0.5 gives about 12.5 and 1 gives about 50. The
  // small offset keeps tanh above zero for the division in render.
  float drive() const noexcept { return 0.001f + 50.0f * value(0) * value(0); }
  Smoother drive_;
};

}  // namespace

std::unique_ptr<Processor> makeDistortion() { return std::make_unique<Distortion>(); }

}  // namespace qmaudio::fx
