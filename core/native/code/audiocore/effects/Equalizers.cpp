// Equalisers: one parametric band, three bands split by crossovers, and five
// free bands.
#include <cmath>

#include "Dsp.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

using dsp::makeSvf;
using dsp::Smoother;
using dsp::SvfCoefs;
using dsp::SvfState;
using dsp::SvfType;

// Filter coefficients are costly to compute, so they are held for this many samples while
// parameters glide.
constexpr int kSub = 16;   // samples between coefficient updates
// 1/sqrt(2). Two such second-order filters in series form one 24 dB/octave Linkwitz-Riley slope.
constexpr float kButterworthQ = 0.70710678f;

// ---------------------------------------------------------------- Parametric EQ
constexpr ParamInfo kParamEqParams[] = {
    {"Center", "Hz", ParamKind::Float, 20.0f, 22000.0f, 8000.0f, "Centre frequency"},
    {"Bandwidth", "octaves", ParamKind::Float, 0.2f, 5.0f, 1.0f, "Width of the band"},
    {"Gain", "dB", ParamKind::Float, -30.0f, 30.0f, 0.0f, "Boost or cut at the centre"},
};

// Converts a bandwidth in octaves to Q as sqrt(2^bw) / (2^bw - 1). One octave gives 1.414, two
// give 0.667. A width of 0 would divide by zero; the table's minimum of 0.2 keeps it out of reach.
float octavesToQ(float bw) {
  const float p = std::exp2(bw);
  return std::sqrt(p) / (p - 1.0f);
}

// One bell filter with coefficients shared by all channels and a separate state for each. The
// smoothers hold converted values, log2 of the frequency and Q instead of octaves, so clearState()
// and render() must apply the same conversions.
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
    // Frequency is smoothed as log2, which makes a glide even in octaves: midway between 1000 and
    // 4000 Hz lies 2000, not 2500.
    freq_.snap(std::log2(value(0))); q_.snap(octavesToQ(value(1))); gain_.snap(value(2));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    freq_.setTarget(std::log2(value(0))); q_.setTarget(octavesToQ(value(1))); gain_.setTarget(value(2));
    for (int i0 = 0; i0 < frames; i0 += kSub) {
      // The last step may be shorter: 40 frames run as 16, 16 and 8.
      const int n = std::min(kSub, frames - i0);
      // advance(n) moves each smoother by the number of samples these coefficients will serve, so
      // glide time does not depend on block size.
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

// ---------------------------------------------------------------- Three-band EQ
constexpr ParamInfo kThreeEqParams[] = {
    {"Low gain", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Gain of the low band"},
    {"Mid gain", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Gain of the middle band"},
    {"High gain", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Gain of the high band"},
    {"Low crossover", "Hz", ParamKind::Float, 10.0f, 22000.0f, 400.0f, "Split between low and middle"},
    {"High crossover", "Hz", ParamKind::Float, 10.0f, 22000.0f, 4000.0f, "Split between middle and high"},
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
    f1_.snap(std::log2(lowSplit())); f2_.snap(std::log2(highSplit()));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    lowG_.setTarget(dsp::dbToGain(value(0))); midG_.setTarget(dsp::dbToGain(value(1))); highG_.setTarget(dsp::dbToGain(value(2)));
    f1_.setTarget(std::log2(lowSplit())); f2_.setTarget(std::log2(highSplit()));
    const float sr = static_cast<float>(sampleRate_);
    for (int i0 = 0; i0 < frames; i0 += kSub) {
      const int n = std::min(kSub, frames - i0);
      const float f1 = std::exp2(f1_.advance(n)), f2 = std::exp2(f2_.advance(n));
      // Each set of coefficients is used by two filter stages below, which doubles the 12
      // dB/octave slope to 24.
      const SvfCoefs lp1 = makeSvf(SvfType::Lowpass, f1, kButterworthQ, 0, sr);
      const SvfCoefs hp1 = makeSvf(SvfType::Highpass, f1, kButterworthQ, 0, sr);
      const SvfCoefs lp2 = makeSvf(SvfType::Lowpass, f2, kButterworthQ, 0, sr);
      const SvfCoefs hp2 = makeSvf(SvfType::Highpass, f2, kButterworthQ, 0, sr);
      const SvfCoefs ap2 = makeSvf(SvfType::Allpass, f2, kButterworthQ, 0, sr);
      for (int i = i0; i < i0 + n; ++i) {
        // Gains move every sample, as they cost one multiplication each, while the crossovers move
        // once per step.
        const float gl = lowG_.next(), gm = midG_.next(), gh = highG_.next();
        for (int c = 0; c < channels; ++c) {
          const size_t k = static_cast<size_t>(i * channels + c);
          Bands& b = bands_[c];
          const float x = in[k];
          // The inner tick runs first. The all-pass gives the low band the phase shift that the
          // mid and high bands get together from their split at f2; without it the sum would not
          // stay flat around the crossovers.
          const float low = b.ap.tick(ap2, b.lpA.tick(lp1, b.lpB.tick(lp1, x)));
          const float rest = b.hpA.tick(hp1, b.hpB.tick(hp1, x));
          // The part above f1 is split again at f2, so mid is what lies between both splits.
          const float mid = b.lpC.tick(lp2, b.lpD.tick(lp2, rest));
          const float high = b.hpC.tick(hp2, b.hpD.tick(hp2, rest));
          out[k] = gl * low + gm * mid + gh * high;
        }
      }
    }
  }

 private:
  // Taking the smaller and larger value keeps the bands in order even if the two parameters are
  // set the wrong way round: 5000 and 400 Hz still split at 400 and then 5000.
  float lowSplit() const noexcept { return std::min(value(3), value(4)); }
  float highSplit() const noexcept { return std::max(value(3), value(4)); }
  // Each filter stage keeps its own memory and is ticked once per sample; two stages with the same
  // coefficients must not share a state.
  struct Bands {
    SvfState lpA, lpB, ap, hpA, hpB, lpC, lpD, hpC, hpD;
  };
  Bands bands_[kMaxChannels];
  Smoother lowG_, midG_, highG_, f1_, f2_;
};

// ---------------------------------------------------------------- Multiband EQ
// Filter kinds of a band.
enum BandKind {
  // The numbers are the values of the filter parameter, 0..10, so the order must match the text in
  // QM_BAND.
  kBandOff = 0, kLowpass12, kLowpass24, kHighpass12, kHighpass24, kLowShelf, kHighShelf, kPeaking, kBandpass, kNotch,
  kAllpass, kBandKindCount
};

// Expands to four table rows per band, in the order filter, frequency, Q, gain. The i * 4 + n
// indexing in MultibandEq depends on that order; band C, with i = 2, owns parameters 8 to 11.
#define QM_BAND(letter, freq)                                                                                         \
  {"Band " letter " filter", "", ParamKind::Int, 0.0f, 10.0f, 0.0f,                                                  \
   "0 off, 1 low-pass 12 dB, 2 low-pass 24 dB, 3 high-pass 12 dB, 4 high-pass 24 dB, 5 low shelf, 6 high shelf, "     \
   "7 peaking, 8 band-pass, 9 notch, 10 all-pass"},                                                                   \
      {"Band " letter " frequency", "Hz", ParamKind::Float, 20.0f, 22000.0f, freq, "Frequency of the band"},         \
      {"Band " letter " Q", "", ParamKind::Float, 0.1f, 10.0f, 0.707f, "Quality factor (width) of the band"},        \
      {"Band " letter " gain", "dB", ParamKind::Float, -30.0f, 30.0f, 0.0f, "Gain of shelf and peaking bands"}

// Five bands of four rows make 20 parameters, within the base's kMaxParams of 24.
constexpr ParamInfo kMultibandParams[] = {
    QM_BAND("A", 250.0f), QM_BAND("B", 500.0f), QM_BAND("C", 1000.0f), QM_BAND("D", 4000.0f), QM_BAND("E", 8000.0f),
};
#undef QM_BAND

class MultibandEq final : public EffectBase {
 public:
  static constexpr int kBands = 5;
  MultibandEq() : EffectBase(kTypeMultibandEq, kMultibandParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    for (auto& b : bands_) { b.freq.setup(sr, 15.0f); b.q.setup(sr, 15.0f); b.gain.setup(sr, 15.0f); }
  }
  void clearState() noexcept override {
    for (int i = 0; i < kBands; ++i) {
      Band& b = bands_[i];
      for (auto& s : b.s1) s.clear();
      for (auto& s : b.s2) s.clear();
      b.freq.snap(std::log2(value(i * 4 + 1))); b.q.snap(value(i * 4 + 2)); b.gain.snap(value(i * 4 + 3));
    }
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float sr = static_cast<float>(sampleRate_);
    int kinds[kBands];
    for (int i = 0; i < kBands; ++i) {
      Band& b = bands_[i];
      // Read once per block and not smoothed, so a new filter kind takes over at a block boundary.
      kinds[i] = intValue(i * 4);
      b.freq.setTarget(std::log2(value(i * 4 + 1))); b.q.setTarget(value(i * 4 + 2)); b.gain.setTarget(value(i * 4 + 3));
    }
    // The bands work in place on `out`, each filtering the result of the one before, so the input
    // has to be there first.
    if (in != out) std::copy(in, in + static_cast<size_t>(frames * channels), out);
    for (int i0 = 0; i0 < frames; i0 += kSub) {
      const int n = std::min(kSub, frames - i0);
      for (int bi = 0; bi < kBands; ++bi) {
        Band& b = bands_[bi];
        // Advanced before the off check, so the smoothers of a band that is off keep following its
        // parameters and it does not start from stale values when switched on.
        const float f = std::exp2(b.freq.advance(n)), q = b.q.advance(n), g = b.gain.advance(n);
        const int kind = kinds[bi];
        if (kind == kBandOff) continue;
        SvfCoefs c1, c2;
        bool second = false;
        switch (kind) {
          case kLowpass12: c1 = makeSvf(SvfType::Lowpass, f, q, 0, sr); break;
          // The 24 dB kinds run the same filter twice, so Q counts twice as well: at 0.707 each
          // pass takes 3 dB at the corner, 6 dB in total.
          case kLowpass24: c1 = c2 = makeSvf(SvfType::Lowpass, f, q, 0, sr); second = true; break;
          case kHighpass12: c1 = makeSvf(SvfType::Highpass, f, q, 0, sr); break;
          case kHighpass24: c1 = c2 = makeSvf(SvfType::Highpass, f, q, 0, sr); second = true; break;
          // Only the shelf and peaking kinds use the gain; the others pass 0.
          case kLowShelf: c1 = makeSvf(SvfType::LowShelf, f, q, g, sr); break;
          case kHighShelf: c1 = makeSvf(SvfType::HighShelf, f, q, g, sr); break;
          case kPeaking: c1 = makeSvf(SvfType::Bell, f, q, g, sr); break;
          case kBandpass: c1 = makeSvf(SvfType::Bandpass, f, q, 0, sr); break;
          case kNotch: c1 = makeSvf(SvfType::Notch, f, q, 0, sr); break;
          // Takes kind 10 and any value without a case, so c1 is set on every path.
          default: c1 = makeSvf(SvfType::Allpass, f, q, 0, sr); break;
        }
        for (int i = i0; i < i0 + n; ++i)
          for (int c = 0; c < channels; ++c) {
            const size_t k = static_cast<size_t>(i * channels + c);
            float y = b.s1[c].tick(c1, out[k]);
            if (second) y = b.s2[c].tick(c2, y);
            out[k] = y;
          }
      }
    }
  }

 private:
  // s1 serves every active kind, s2 only the second pass of the 24 dB kinds. Both hold one state
  // per channel.
  struct Band {
    SvfState s1[kMaxChannels], s2[kMaxChannels];
    Smoother freq, q, gain;
  };
  Band bands_[kBands];
};

}  // namespace

std::unique_ptr<Effect> makeParamEq() { return std::make_unique<ParamEq>(); }
std::unique_ptr<Effect> makeThreeEq() { return std::make_unique<ThreeEq>(); }
std::unique_ptr<Effect> makeMultibandEq() { return std::make_unique<MultibandEq>(); }

}  // namespace qmaudio::fx
