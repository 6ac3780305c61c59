// Fader (type 7): a smoothed gain.
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Multiplies interleaved audio by a gain that glides to the Gain parameter instead of jumping.
// Clearing puts the gain straight on the parameter, so a cleared fader starts at its set level;
// render then moves the target once per block.
constexpr ParameterDesc kFaderParams[] = {
    {"Gain", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Gain (-80 dB is silence)"},
};

class Fader final : public EffectBase {
 public:
  Fader() : EffectBase(kTypeFader, kFaderParams) {}

 protected:
  void onPrepare() override { gain_.setup(static_cast<float>(sampleRate_), 20.0f); }
  void clearState() noexcept override { gain_.snap(levelGain(value(0))); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    gain_.setTarget(levelGain(value(0)));
    for (int i = 0; i < frames; ++i) {
      // One step per frame, not per sample: the channels of a frame share a gain, and the glide
      // time does not depend on the channel count.
      const float g = gain_.next();
      for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = in[static_cast<size_t>(i * channels + c)] * g;
    }
  }

 private:
  Smoother gain_;
};

}  // namespace

std::unique_ptr<Processor> makeFader() { return std::make_unique<Fader>(); }

}  // namespace qmaudio::fx
