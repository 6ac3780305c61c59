// Multiband EQ (type 36): five free bands, each off or one of ten filter kinds.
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

// Filter kinds of a band.
enum BandKind {
  // The numbers are the values of the band's filter parameter, so their order has to match the
  // list in QM_BAND's description. kAllpass is 10, the top of that parameter's range.
  kBandOff = 0, kLowpass12, kLowpass24, kHighpass12, kHighpass24, kLowShelf, kHighShelf, kPeaking, kBandpass, kNotch,
  kAllpass, kBandKindCount
};

// Expands to four table rows in the order filter, frequency, Q, gain. The class finds them at band
// * 4 plus 0 to 3, so the frequency of band C (index 2) is parameter 9.
#define QM_BAND(letter, freq)                                                                                          \
  {"Band " letter " filter", "", ParameterType::Int, 0.0f, 10.0f, 0.0f,                                                \
   "0 off, 1 low-pass 12 dB, 2 low-pass 24 dB, 3 high-pass 12 dB, 4 high-pass 24 dB, 5 low shelf, 6 high shelf, "      \
   "7 peaking, 8 band-pass, 9 notch, 10 all-pass"},                                                                    \
      {"Band " letter " frequency", "Hz", ParameterType::Float, 20.0f, 22000.0f, freq, "Frequency of the band"},       \
      {"Band " letter " Q", "", ParameterType::Float, 0.1f, 10.0f, 0.707f, "Quality factor (width) of the band"},      \
      {"Band " letter " gain", "dB", ParameterType::Float, -30.0f, 30.0f, 0.0f, "Gain of shelf and peaking bands"}

// The number of bands here has to equal kBands, since render and clearState index 20 parameters.
constexpr ParameterDesc kMultibandParams[] = {
    QM_BAND("A", 250.0f), QM_BAND("B", 500.0f), QM_BAND("C", 1000.0f), QM_BAND("D", 4000.0f), QM_BAND("E", 8000.0f),
};
#undef QM_BAND

// Runs the bands in series, A to E, each filtering the previous one's result in the output buffer.
// Frequency, Q and gain glide per band and the coefficients are renewed every kCoefStep frames,
// while the filter kind is read once per block and switches without a glide.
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
      // Frequency is smoothed as a logarithm, for even movement in octaves; render turns it back
      // with exp2.
      b.freq.snap(std::log2(value(i * 4 + 1))); b.q.snap(value(i * 4 + 2)); b.gain.snap(value(i * 4 + 3));
    }
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float sr = static_cast<float>(sampleRate_);
    int kinds[kBands];
    for (int i = 0; i < kBands; ++i) {
      Band& b = bands_[i];
      kinds[i] = intValue(i * 4);
      b.freq.setTarget(std::log2(value(i * 4 + 1))); b.q.setTarget(value(i * 4 + 2)); b.gain.setTarget(value(i * 4 + 3));
    }
    // The bands work in place on out, so the input has to be there first. With all bands off this
    // copy is the whole result.
    if (in != out) std::copy(in, in + static_cast<size_t>(frames * channels), out);
    for (int i0 = 0; i0 < frames; i0 += kCoefStep) {
      const int n = std::min(kCoefStep, frames - i0);
      for (int bi = 0; bi < kBands; ++bi) {
        Band& b = bands_[bi];
        // Advanced before the test for an off band, so its glides keep following the parameters
        // and a band switched on later does not sweep in from old settings.
        const float f = std::exp2(b.freq.advance(n)), q = b.q.advance(n), g = b.gain.advance(n);
        const int kind = kinds[bi];
        if (kind == kBandOff) continue;
        SvfCoefs c1, c2;
        bool second = false;
        switch (kind) {
          case kLowpass12: c1 = makeSvf(SvfType::Lowpass, f, q, 0, sr); break;
          // 24 dB per octave comes from two equal 12 dB sections in a row. Both take the same Q,
          // so a resonance peak counts twice in decibels.
          case kLowpass24: c1 = c2 = makeSvf(SvfType::Lowpass, f, q, 0, sr); second = true; break;
          case kHighpass12: c1 = makeSvf(SvfType::Highpass, f, q, 0, sr); break;
          case kHighpass24: c1 = c2 = makeSvf(SvfType::Highpass, f, q, 0, sr); second = true; break;
          case kLowShelf: c1 = makeSvf(SvfType::LowShelf, f, q, g, sr); break;
          case kHighShelf: c1 = makeSvf(SvfType::HighShelf, f, q, g, sr); break;
          case kPeaking: c1 = makeSvf(SvfType::Bell, f, q, g, sr); break;
          case kBandpass: c1 = makeSvf(SvfType::Bandpass, f, q, 0, sr); break;
          case kNotch: c1 = makeSvf(SvfType::Notch, f, q, 0, sr); break;
          // Takes kAllpass and any number without a case of its own.
          default: c1 = makeSvf(SvfType::Allpass, f, q, 0, sr); break;
        }
        // One band handles the whole step before the next band starts; the coefficients are
        // constant within the step, so the order does not alter the result.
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
  struct Band {
    // Filter memory per channel; s2 is used by the two 24 dB kinds only.
    SvfState s1[kMaxChannels], s2[kMaxChannels];
    Smoother freq, q, gain;
  };
  Band bands_[kBands];
};

}  // namespace

std::unique_ptr<Processor> makeMultibandEq() { return std::make_unique<MultibandEq>(); }

}  // namespace qmaudio::fx
