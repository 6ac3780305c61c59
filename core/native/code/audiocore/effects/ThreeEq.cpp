// Three-band EQ (type 28): low, mid and high gains split by two crossovers.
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

constexpr float kButterworthQ = 0.70710678f;

// Read by position: 0 to 2 are the band gains, 3 and 4 the crossover frequencies.
constexpr ParameterDesc kThreeEqParams[] = {
    {"Low gain", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Gain of the low band"},
    {"Mid gain", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Gain of the middle band"},
    {"High gain", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Gain of the high band"},
    {"Low crossover", "Hz", ParameterType::Float, 10.0f, 22000.0f, 400.0f, "Split between low and middle"},
    {"High crossover", "Hz", ParameterType::Float, 10.0f, 22000.0f, 4000.0f, "Split between middle and high"},
};

// 24 dB/octave Linkwitz-Riley crossovers; the low band passes an all-pass at
// the upper split so the three bands sum flat at unity gains.
class ThreeEq final : public EffectBase {
 public:
  ThreeEq() : EffectBase(kTypeThreeEq, kThreeEqParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    for (auto* s : {&lowG_, &midG_, &highG_}) s->setup(sr, 20.0f);
    f1_.setup(sr, 15.0f); f2_.setup(sr, 15.0f);
  }
  void clearState() noexcept override {
    for (auto& b : bands_) b = Bands{};
    lowG_.snap(dsp::dbToGain(value(0))); midG_.snap(dsp::dbToGain(value(1))); highG_.snap(dsp::dbToGain(value(2)));
    // The splits are smoothed as log2 of the frequency, so a sweep covers equal musical intervals
    // in equal steps. render turns them back with exp2, and the targets there must use the same
    // scale.
    f1_.snap(std::log2(lowSplit())); f2_.snap(std::log2(highSplit()));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    lowG_.setTarget(dsp::dbToGain(value(0))); midG_.setTarget(dsp::dbToGain(value(1))); highG_.setTarget(dsp::dbToGain(value(2)));
    f1_.setTarget(std::log2(lowSplit())); f2_.setTarget(std::log2(highSplit()));
    const float sr = static_cast<float>(sampleRate_);
    // Filter coefficients are refreshed once per kCoefStep frames to limit their cost, while the
    // band gains move on every frame. The last chunk may be shorter, and advancing by n keeps the
    // frequency glide in step with the audio.
    for (int i0 = 0; i0 < frames; i0 += kCoefStep) {
      const int n = std::min(kCoefStep, frames - i0);
      const float f1 = std::exp2(f1_.advance(n)), f2 = std::exp2(f2_.advance(n));
      const SvfCoefs lp1 = makeSvf(SvfType::Lowpass, f1, kButterworthQ, 0, sr);
      const SvfCoefs hp1 = makeSvf(SvfType::Highpass, f1, kButterworthQ, 0, sr);
      const SvfCoefs lp2 = makeSvf(SvfType::Lowpass, f2, kButterworthQ, 0, sr);
      const SvfCoefs hp2 = makeSvf(SvfType::Highpass, f2, kButterworthQ, 0, sr);
      const SvfCoefs ap2 = makeSvf(SvfType::Allpass, f2, kButterworthQ, 0, sr);
      for (int i = i0; i < i0 + n; ++i) {
        const float gl = lowG_.next(), gm = midG_.next(), gh = highG_.next();
        for (int c = 0; c < channels; ++c) {
          const size_t k = static_cast<size_t>(i * channels + c);
          Bands& b = bands_[c];
          const float x = in[k];
          // Two equal Butterworth stages in series make one Linkwitz-Riley slope. The mid and high
          // bands pick up the phase of the upper split when they are summed, and ap2 gives the low
          // band that same phase; without it the bands would partly cancel around the crossovers.
          const float low = b.ap.tick(ap2, b.lpA.tick(lp1, b.lpB.tick(lp1, x)));
          // Everything above the lower split, which the next two lines divide again at f2.
          const float rest = b.hpA.tick(hp1, b.hpB.tick(hp1, x));
          const float mid = b.lpC.tick(lp2, b.lpD.tick(lp2, rest));
          const float high = b.hpC.tick(hp2, b.hpD.tick(hp2, rest));
          out[k] = gl * low + gm * mid + gh * high;
        }
      }
    }
  }

 private:
  // Ordering the two settings keeps the middle band valid when they are entered the wrong way
  // round: 4000 and 400 still split at 400 and then 4000.
  float lowSplit() const noexcept { return std::min(value(3), value(4)); }
  float highSplit() const noexcept { return std::max(value(3), value(4)); }
  struct Bands {
    // One state for each filter stage. Stages that share coefficients still need separate memory,
    // as each one sees a different input.
    SvfState lpA, lpB, ap, hpA, hpB, lpC, lpD, hpC, hpD;
  };
  Bands bands_[kMaxChannels];
  Smoother lowG_, midG_, highG_, f1_, f2_;
};

}  // namespace

std::unique_ptr<Processor> makeThreeEq() { return std::make_unique<ThreeEq>(); }

}  // namespace qmaudio::fx
