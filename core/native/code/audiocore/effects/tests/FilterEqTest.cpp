// Filters and equalisers, measured on sine tones.
#include <gtest/gtest.h>

#include "EffectTypes.h"
#include "PreparedEffect.h"
#include "SignalTools.h"

using namespace qmaudio::fx;
using namespace fxtest;

namespace {

// Gain in dB the effect applies to a sine of `freq`, measured after 0.2 s.
double gainAt(int type, double freq, const std::vector<std::pair<int, float>>& floats,
              const std::vector<std::pair<int, int>>& ints = {}) {
  // A setter that refuses its value is recorded as a failure, yet the measurement still runs, so
  // one wrong index can show up as two failures.
  auto fx = makePrepared(type);
  for (auto [i, v] : floats) EXPECT_TRUE(fx->setFloat(i, v));
  for (auto [i, v] : ints) EXPECT_TRUE(fx->setInt(i, v));
  const auto in = sine(freq, 0.5);
  const auto out = channel(run(*fx, interleave(in, 2), 2), 2, 1);
  // Input and output are measured over the same window, so the tone's own level cancels out: an
  // output at half the input amplitude gives a ratio of 0.5, which is -6.02 dB.
  return db(toneAmplitude(slice(out, 0.2, 0.5), freq) / toneAmplitude(slice(in, 0.2, 0.5), freq));
}

struct FilterCase {
  int type;
  bool lowpass;
};

}  // namespace

TEST(Filters, OneKilohertzCutoffSeparatesPassAndStopBands) {
  const FilterCase cases[] = {{kTypeLowpass, true}, {kTypeClassicLowpass, true}, {kTypeSimpleLowpass, true},
                              {kTypeHighpass, false}, {kTypeSimpleHighpass, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(effectTypeName(c.type));
    const std::vector<std::pair<int, float>> cutoff = {{0, 1000.0f}};
    // Both probes lie three octaves from the cutoff, at 1000 x 8 and 1000 / 8, and swap roles for
    // a high-pass. A first-order slope would reach only about -18 dB there, so the -20 dB limit
    // demands a steeper filter.
    const double stop = gainAt(c.type, c.lowpass ? 8000.0 : 125.0, cutoff);
    const double pass = gainAt(c.type, c.lowpass ? 125.0 : 8000.0, cutoff);
    const double corner = gainAt(c.type, 1000.0, cutoff);
    EXPECT_LT(stop, -20.0);
    EXPECT_NEAR(pass, 0.0, 0.5);
    EXPECT_NEAR(corner, -3.0, 0.6);
  }
}

TEST(Filters, ResonanceRaisesTheCorner) {
  // The gain of a second-order low-pass at its cutoff equals its Q, and 20 log10(4) is 12.04 dB.
  EXPECT_NEAR(gainAt(kTypeLowpass, 1000.0, {{0, 1000.0f}, {1, 4.0f}}), 12.0, 0.5);  // Q 4
  // This type's resonance does not act as a linear Q: a value of 12 gives 9 dB at the corner, 3 dB
  // less than the number set.
  EXPECT_NEAR(gainAt(kTypeClassicLowpass, 1000.0, {{0, 1000.0f}, {1, 12.0f}}), 9.0, 0.6);
  EXPECT_NEAR(gainAt(kTypeHighpass, 1000.0, {{0, 1000.0f}, {1, 2.0f}}), 6.0, 0.5);
}

TEST(Equalizers, ParametricBandBoostsItsCentreOnly) {
  // Index 0 is the centre in Hz, 1 the width in octaves and 2 the gain in dB.
  const std::vector<std::pair<int, float>> band = {{0, 1000.0f}, {1, 1.0f}, {2, 12.0f}};
  EXPECT_NEAR(gainAt(kTypeParamEq, 1000.0, band), 12.0, 0.3);
  EXPECT_NEAR(gainAt(kTypeParamEq, 707.0, band), 6.0, 1.5);  // band edge, one octave wide
  EXPECT_NEAR(gainAt(kTypeParamEq, 60.0, band), 0.0, 0.5);
  EXPECT_NEAR(gainAt(kTypeParamEq, 15000.0, band), 0.0, 0.5);
}

TEST(Equalizers, ThreeBandSumsFlatAndCutsOneBand) {
  for (double f : {50.0, 400.0, 1000.0, 4000.0, 12000.0}) EXPECT_NEAR(gainAt(kTypeThreeEq, f, {}), 0.0, 0.1) << f;
  const std::vector<std::pair<int, float>> noLow = {{0, -80.0f}};
  EXPECT_LT(gainAt(kTypeThreeEq, 50.0, noLow), -30.0);
  EXPECT_NEAR(gainAt(kTypeThreeEq, 1500.0, noLow), 0.0, 0.5);
  const std::vector<std::pair<int, float>> midUp = {{1, 6.0f}};
  EXPECT_NEAR(gainAt(kTypeThreeEq, 1300.0, midUp), 6.0, 0.5);
  EXPECT_NEAR(gainAt(kTypeThreeEq, 20.0, midUp), 0.0, 0.5);
}

TEST(Equalizers, MultibandKinds) {
  struct Case {
    int kind;
    float freq, gain;
    double probe, expected, tol;
  };
  const Case cases[] = {
      {0, 1000, 0, 1000, 0.0, 0.01},     // off
      {2, 1000, 0, 8000, -72.0, 4.0},    // low-pass 24 dB: 2 x 36 dB at three octaves
      {1, 1000, 0, 8000, -36.0, 2.0},    // low-pass 12 dB
      {4, 1000, 0, 125, -72.0, 4.0},     // high-pass 24 dB
      {5, 200, 6, 30, 6.0, 0.5},         // low shelf
      {6, 5000, -6, 18000, -6.0, 0.5},   // high shelf
      {7, 2000, 9, 2000, 9.0, 0.3},      // peaking
      {10, 2000, 0, 700, 0.0, 0.1},      // all-pass
  };
  // Each band takes four parameters, so band C starts at 2 x 4 = 8: its kind is at 8, its
  // frequency at 9 and its gain at 11. Index 10 keeps its default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Band C carries the filter; the others stay off.
    const double g = gainAt(kTypeMultibandEq, c.probe, {{9, c.freq}, {11, c.gain}}, {{8, c.kind}});
    EXPECT_NEAR(g, c.expected, c.tol);
  }
  // A notch has no finite ideal depth at its centre, so this checks an upper limit instead of an
  // expected value.
  EXPECT_LT(gainAt(kTypeMultibandEq, 2000.0, {{9, 2000.0f}}, {{8, 9}}), -30.0);  // notch
}
