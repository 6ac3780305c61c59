// Parametric EQ (type 12): one bell band (centre, bandwidth, gain).
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::makeSvf;
using dsp::Smoother;
using dsp::SvfCoefs;
using dsp::SvfState;
using dsp::SvfType;

// Boosts or cuts around one centre frequency with a single bell filter. Render glides frequency, Q
// and gain, builds one set of coefficients per kCoefStep frames and applies it to all channels,
// each with its own filter state.
constexpr ParameterDesc kParamEqParams[] = {
    {"Center", "Hz", ParameterType::Float, 20.0f, 22000.0f, 8000.0f, "Centre frequency"},
    {"Bandwidth", "octaves", ParameterType::Float, 0.2f, 5.0f, 1.0f, "Width of the band"},
    {"Gain", "dB", ParameterType::Float, -30.0f, 30.0f, 0.0f, "Boost or cut at the centre"},
};

// Converts a width in octaves to Q: 1 octave gives 1.414, 2 octaves give 0.667. A width of 0 would
// divide by zero; the table's minimum of 0.2 gives about 7.2.
float octavesToQ(float bw) {
  const float p = std::exp2(bw);
  return std::sqrt(p) / (p - 1.0f);
}

class ParamEq final : public EffectBase {
 public:
  ParamEq() : EffectBase(kTypeParamEq, kParamEqParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    freq_.setup(sr, 15.0f); q_.setup(sr, 15.0f); gain_.setup(sr, 15.0f);
  }
  void clearState() noexcept override {
    for (auto& s : state_) s.clear();
    // Snapping starts a cleared filter on its current settings. The units must match those in
    // render: log2 of the frequency, Q rather than octaves, gain in decibels.
    freq_.snap(std::log2(value(0))); q_.snap(octavesToQ(value(1))); gain_.snap(value(2));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    freq_.setTarget(std::log2(value(0))); q_.setTarget(octavesToQ(value(1))); gain_.setTarget(value(2));
    for (int i0 = 0; i0 < frames; i0 += kCoefStep) {
      // The last step may be shorter, and the three smoothers have to advance by exactly the
      // frames filtered.
      const int n = std::min(kCoefStep, frames - i0);
      const SvfCoefs co = makeSvf(SvfType::Bell, std::exp2(freq_.advance(n)), q_.advance(n), gain_.advance(n),
                                  static_cast<float>(sampleRate_));
      for (int i = i0; i < i0 + n; ++i)
        for (int c = 0; c < channels; ++c) {
          const size_t k = static_cast<size_t>(i * channels + c);
          out[k] = state_[c].tick(co, in[k]);
        }
    }
  }

 private:
  Smoother freq_, q_, gain_;
  SvfState state_[kMaxChannels];
};

}  // namespace

std::unique_ptr<Processor> makeParamEq() { return std::make_unique<ParamEq>(); }

}  // namespace qmaudio::fx
