// Low-pass and high-pass filters (12 dB per octave): one state-variable
// filter behind five types, the resonant lowpass (3) and highpass (5), the
// classic lowpass (4, resonance in dB) and the simple lowpass (20) and
// highpass (26) with a fixed Butterworth Q.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

// Runs five filter types through one class, which the constructors at the end set up with a filter
// kind, a parameter table and a source for Q. Render glides cutoff and Q, recomputes the
// coefficients once per kCoefStep frames and runs each channel through its own filter state.
// Clearing empties those states and puts the glides on the current parameters.
constexpr ParameterDesc kResonantParams[] = {
    {"Cutoff", "Hz", ParameterType::Float, 10.0f, 22000.0f, 5000.0f, "Cutoff frequency"},
    {"Resonance", "Q", ParameterType::Float, 0.5f, 10.0f, 0.707f, "Resonance (quality factor)"},
};
constexpr ParameterDesc kClassicLowpassParams[] = {
    {"Cutoff", "Hz", ParameterType::Float, 1.0f, 22000.0f, 5000.0f, "Cutoff frequency"},
    {"Resonance", "dB", ParameterType::Float, 0.0f, 24.0f, 0.0f, "Resonance peak height"},
};
constexpr ParameterDesc kSimpleParams[] = {
    {"Cutoff", "Hz", ParameterType::Float, 10.0f, 22000.0f, 1000.0f, "Cutoff frequency"},
};

// Where Q comes from: parameter 1 as it stands, parameter 1 in decibels, or a constant.
enum class QSource { Param, Decibels, Butterworth };

class SvfFilter final : public EffectBase {
 public:
  // Table and q have to agree: Param and Decibels read parameter 1, which kSimpleParams does not
  // have.
  SvfFilter(int type, std::span<const ParameterDesc> table, dsp::SvfType kind, QSource q)
      : EffectBase(type, table), kind_(kind), qSource_(q) {}

 protected:
  void clearState() noexcept override {
    for (auto& s : state_) s.clear();
    // The cutoff glides as a base-2 logarithm, so it moves evenly in octaves: halfway from 1000 to
    // 4000 Hz is 2000, not 2500. The tables' minimums of 1 and 10 Hz keep the logarithm finite.
    logFreq_.snap(std::log2(value(0)));
    q_.snap(targetQ());
    coefs_ = dsp::makeSvf(kind_, value(0), targetQ(), 0.0f, static_cast<float>(sampleRate_));
  }

  void onPrepare() override {
    logFreq_.setup(static_cast<float>(sampleRate_), 15.0f);
    q_.setup(static_cast<float>(sampleRate_), 15.0f);
  }

  void render(const float* in, float* out, int frames, int channels) noexcept override {
    logFreq_.setTarget(std::log2(value(0)));
    q_.setTarget(targetQ());
    for (int i0 = 0; i0 < frames; i0 += kCoefStep) {
      // The last step is shorter when the block is no multiple of kCoefStep; both smoothers
      // advance by the same n, so the glide time does not depend on block size.
      const int n = std::min(kCoefStep, frames - i0);
      const float f = std::exp2(logFreq_.advance(n));
      coefs_ = dsp::makeSvf(kind_, f, q_.advance(n), 0.0f, static_cast<float>(sampleRate_));
      for (int i = i0; i < i0 + n; ++i)
        for (int c = 0; c < channels; ++c) {
          const size_t k = static_cast<size_t>(i * channels + c);
          out[k] = state_[static_cast<size_t>(c)].tick(coefs_, in[k]);
        }
    }
  }

 private:
  float targetQ() const noexcept {
    switch (qSource_) {
      case QSource::Param: return value(1);
      // 0 dB gives the Butterworth Q of 0.7071, which has no peak; 12 dB multiplies it by about
      // 3.98, giving a Q near 2.8.
      case QSource::Decibels: return 0.7071f * dsp::dbToGain(value(1));
      case QSource::Butterworth: break;
    }
    return 0.7071f;
  }
  dsp::SvfType kind_;
  QSource qSource_;
  dsp::Smoother logFreq_, q_;
  dsp::SvfCoefs coefs_;
  dsp::SvfState state_[kMaxChannels];
};

}  // namespace

std::unique_ptr<Processor> makeLowpass() {
  return std::make_unique<SvfFilter>(kTypeLowpass, kResonantParams, dsp::SvfType::Lowpass, QSource::Param);
}
std::unique_ptr<Processor> makeClassicLowpass() {
  return std::make_unique<SvfFilter>(kTypeClassicLowpass, kClassicLowpassParams, dsp::SvfType::Lowpass, QSource::Decibels);
}
std::unique_ptr<Processor> makeHighpass() {
  return std::make_unique<SvfFilter>(kTypeHighpass, kResonantParams, dsp::SvfType::Highpass, QSource::Param);
}
std::unique_ptr<Processor> makeSimpleLowpass() {
  return std::make_unique<SvfFilter>(kTypeSimpleLowpass, kSimpleParams, dsp::SvfType::Lowpass, QSource::Butterworth);
}
std::unique_ptr<Processor> makeSimpleHighpass() {
  return std::make_unique<SvfFilter>(kTypeSimpleHighpass, kSimpleParams, dsp::SvfType::Highpass, QSource::Butterworth);
}

}  // namespace qmaudio::fx
