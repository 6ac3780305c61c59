// Compressor (type 18): threshold, ratio, attack, release and make-up gain,
// one detector for all channels or one per channel.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Turns down loud passages: a detector follows the absolute peak, the excess over the threshold in
// dB becomes a gain cut, and that cut and the smoothed make-up gain scale the frame. Linked mode
// feeds one detector with the loudest channel, so the balance between channels holds; otherwise
// each channel has its own. The envelopes in env_ carry over from one render call to the next.
constexpr ParameterDesc kCompressorParams[] = {
    {"Threshold", "dB", ParameterType::Float, -60.0f, 0.0f, 0.0f, "Level above which the gain is reduced"},
    {"Ratio", "", ParameterType::Float, 1.0f, 50.0f, 2.5f, "Input dB over the threshold per output dB"},
    {"Attack", "ms", ParameterType::Float, 0.1f, 500.0f, 20.0f, "Time the detector takes to rise"},
    {"Release", "ms", ParameterType::Float, 10.0f, 5000.0f, 100.0f, "Time the detector takes to fall"},
    {"Makeup gain", "dB", ParameterType::Float, 0.0f, 30.0f, 0.0f, "Gain after compression"},
    {"Linked", "", ParameterType::Bool, 0.0f, 1.0f, 1.0f, "One detector for all channels"},
};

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
    // Share of the excess that is removed. At ratio 4 it is 0.75, so 12 dB over the threshold is
    // cut by 9 dB and 3 dB remain; at ratio 1 it is 0 and nothing is cut.
    const float slope = 1.0f - 1.0f / value(1);
    const float att = dsp::onePoleCoef(sr, value(2)), rel = dsp::onePoleCoef(sr, value(3));
    makeup_.setTarget(dsp::dbToGain(value(4)));
    const bool linked = boolValue(5);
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
        // The envelope closes a share of its gap to the peak in each frame, by attack when rising
        // and by release when falling.
        e += (p - e) * (p > e ? att : rel);
        const float over = dsp::gainToDb(e) - threshold;
        // The gain has no smoothing of its own; it moves as slowly as the envelope lets it.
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

}  // namespace

std::unique_ptr<Processor> makeCompressor() { return std::make_unique<Compressor>(); }

}  // namespace qmaudio::fx
