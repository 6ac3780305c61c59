// Convolution reverb (type 32). With no impulse response loaded the wet path
// is silent: only the dry level applies.
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

// Scales each sample by the smoothed dry level and writes it out. gain turns the dry parameter
// into a factor, clearState jumps to it and render glides towards it. The enum names the rows of
// the parameter table below by position, so both must keep the same order.
enum : int { kImpulse, kConvWet, kConvDry, kConvLinked };
constexpr ParameterDesc kConvolutionParams[] = {
    {"Impulse response", "", ParameterType::Data, 0.0f, 0.0f, 0.0f, "Impulse response to convolve with"},
    {"Wet level", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Level of the convolved signal"},
    {"Dry level", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Level of the direct signal"},
    {"Linked", "", ParameterType::Bool, 0.0f, 1.0f, 1.0f, "One impulse response for all channels"},
};

class ConvolutionReverb final : public EffectBase {
 public:
  ConvolutionReverb() : EffectBase(kTypeConvolutionReverb, kConvolutionParams) {}

 protected:
  void onPrepare() override { dry_.setup(static_cast<float>(sampleRate_), 20.0f); }
  void clearState() noexcept override { dry_.snap(gain()); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    dry_.setTarget(gain());
    for (int i = 0; i < frames; ++i) {
      // The smoother steps once per frame, outside the channel loop; stepping it per sample would
      // shorten the glide and give the channels of one frame different gains.
      const float g = dry_.next();
      for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = in[static_cast<size_t>(i * channels + c)] * g;
    }
  }

 private:
  float gain() const noexcept { return levelGain(value(kConvDry)); }
  dsp::Smoother dry_;
};

}  // namespace

std::unique_ptr<Processor> makeConvolutionReverb() { return std::make_unique<ConvolutionReverb>(); }

}  // namespace qmaudio::fx
