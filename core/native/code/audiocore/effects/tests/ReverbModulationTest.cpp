// Reverb tail, modulation, panning, gain and the oscillator.
#include <gtest/gtest.h>

#include "EffectTypes.h"
#include "PreparedEffect.h"
#include "SignalTools.h"

using namespace qmaudio::fx;
using namespace fxtest;

namespace {

// Decay time (s) from Schroeder backward integration, fitted over -5..-25 dB.
double schroederT60(const std::vector<float>& x) {
  std::vector<double> e(x.size());
  double acc = 0;
  // Summing from the end makes e[i] the energy left from sample i onward. The curve can therefore
  // never rise, and e[0] is the total. The decrement inside the condition lets the unsigned index
  // stop after 0.
  for (size_t i = x.size(); i-- > 0;) { acc += static_cast<double>(x[i]) * x[i]; e[i] = acc; }
  size_t a = 0, b = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    const double d = 10 * std::log10(e[i] / e[0]);
    // Zero can mean "not found yet" because index 0 is the 0 dB reference and never reaches -5 dB.
    // For a silent input the division gives NaN, both comparisons fail, and the function returns
    // 0.
    if (a == 0 && d <= -5) a = i;
    if (d <= -25) { b = i; break; }
  }
  if (a == 0 || b <= a) return 0;
  // The two points are 20 dB apart, a third of 60 dB: if they lie 0.5 s apart, the result is 1.5
  // s.
  return 3.0 * static_cast<double>(b - a) / kRate;  // 20 dB of fall -> 60 dB
}

// Both channels get a single full-scale frame followed by silence, so whatever comes out later is
// the effect's own response.
std::vector<float> impulseStereo(double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate) * 2, 0.0f);
  x[0] = x[1] = 1.0f;
  return x;
}

}  // namespace

TEST(Reverb, TailDecaysAtTheSetDecayTime) {
  for (float decayMs : {600.0f, 1500.0f, 3000.0f}) {
    auto fx = makePrepared(kTypeRoomReverb);
    fx->setFloat(0, decayMs);
    fx->setFloat(4, 100.0f);   // same decay at high frequencies
    fx->setFloat(10, 100.0f);  // late tail only
    fx->setFloat(11, 0.0f);    // wet 0 dB
    fx->setFloat(12, -80.0f);  // no dry
    // The run lasts three decay times plus half a second, which is 2.3 s for 600 ms. That covers
    // the fit as well as the late window, which ends at 1.5 s in that case.
    const auto out = channel(run(*fx, impulseStereo(decayMs * 0.003 + 0.5), 2), 2, 0);
    const double t60 = schroederT60(out);
    EXPECT_NEAR(t60, decayMs * 0.001, decayMs * 0.001 * 0.2) << decayMs;
    // Fully gone after twice the decay time past the onset.
    const double start = peak(slice(out, 0.0, 0.2));
    const double late = rms(slice(out, 2.0 * decayMs * 0.001 + 0.1, 2.0 * decayMs * 0.001 + 0.3));
    // At twice the decay time an ideal tail is 120 dB down, so -70 dB leaves plenty of room.
    EXPECT_LT(db(late / start), -70.0);
  }
}

TEST(Reverb, HighFrequenciesDieFasterAndDelaysHold) {
  auto fx = makePrepared(kTypeRoomReverb);
  fx->setFloat(1, 50.0f);   // early delay
  fx->setFloat(12, -80.0f);
  fx->setFloat(10, 0.0f);   // early reflections only
  const auto er = channel(run(*fx, impulseStereo(0.3), 2), 2, 0);
  size_t first = 0;
  while (first < er.size() && std::fabs(er[first]) < 1e-3f) ++first;
  // At 48 frames per millisecond, 50 ms is frame 2400. If nothing crossed the threshold, first
  // would equal the buffer length and fail here.
  EXPECT_NEAR(static_cast<double>(first), 50.0 * 48, 2.0);

  // Each call builds its own effect, so no tail carries over between measurements. Dividing by the
  // level while the tone still plays removes differences in how loud the reverb gets at each
  // frequency.
  auto tail = [](float ratio, double freq) {
    auto r = makePrepared(kTypeRoomReverb);
    r->setFloat(4, ratio);
    r->setFloat(3, 4000.0f);
    r->setFloat(12, -80.0f);
    r->setFloat(10, 100.0f);
    auto in = interleave(sine(freq, 0.3, 0.5), 2);
    // The zeros appended after the 0.3 s tone give the tail time to ring out.
    in.resize(static_cast<size_t>(2.0 * kRate) * 2, 0.0f);
    const auto out = channel(run(*r, in, 2), 2, 0);
    return rms(slice(out, 0.9, 1.1)) / rms(slice(out, 0.2, 0.3));
  };
  // At 4 kHz the tail falls much faster with a 20 % ratio than with 100 %.
  EXPECT_LT(db(tail(20.0f, 4000.0)), db(tail(100.0f, 4000.0)) - 20.0);
  // Low frequencies barely care about the ratio.
  EXPECT_NEAR(db(tail(20.0f, 200.0)), db(tail(100.0f, 200.0)), 6.0);
}

TEST(Modulation, TremoloDipsAtItsRate) {
  auto fx = makePrepared(kTypeTremolo);
  fx->setFloat(0, 4.0f);
  fx->setFloat(1, 100.0f);
  const auto in = sine(2000.0, 1.0, 0.5);
  const auto out = channel(run(*fx, interleave(in, 2), 2), 2, 0);
  // 5 ms RMS envelope: its strongest modulation is at 4 Hz and it reaches ~0.
  std::vector<float> env;
  // Windows of 240 frames hold ten whole cycles of the 2 kHz tone, so the envelope shows only the
  // tremolo. They also yield 200 values per second, the rate passed to peakFrequency below.
  for (size_t i = 0; i + 240 <= out.size(); i += 240) env.push_back(static_cast<float>(rms(std::vector<float>(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + 240)))));
  double lo = 1, hi = 0;
  for (float v : env) { lo = std::min(lo, static_cast<double>(v)); hi = std::max(hi, static_cast<double>(v)); }
  EXPECT_LT(lo, 0.02 * hi);
  EXPECT_NEAR(hi, 0.5 / std::sqrt(2.0), 0.02);
  double mean = 0;
  for (float v : env) mean += v;
  mean /= static_cast<double>(env.size());
  // Without this the constant part of the envelope would outweigh the 4 Hz modulation in the peak
  // search.
  for (auto& v : env) v -= static_cast<float>(mean);
  EXPECT_NEAR(peakFrequency(env, 200), 4.0, 0.1);
}

TEST(Modulation, PanFaderAndChannelMixGains) {
  struct Case {
    int type;
    std::vector<std::pair<int, float>> floats;
    int mode;  // channel-mix mode, -1 none
    // An expected value of -200 stands for silence and is not compared as a number.
    double leftDb, rightDb;
  };
  const Case cases[] = {
      {kTypePan, {}, -1, 0.0, 0.0},
      {kTypePan, {{0, 100.0f}}, -1, -200.0, 0.0},
      {kTypePan, {{0, -50.0f}}, -1, 0.0, -5.33},   // sqrt(2) sin(pi/8)
      {kTypePan, {{1, -6.0f}}, -1, -6.0, -6.0},
      {kTypeFader, {{0, -12.0f}}, -1, -12.0, -12.0},
      {kTypeFader, {{0, -80.0f}}, -1, -200.0, -200.0},
      {kTypeChannelMix, {{2, -80.0f}}, 0, 0.0, -200.0},
      {kTypeChannelMix, {{2, -80.0f}}, 2, -200.0, 0.0},   // swapped
      {kTypeChannelMix, {{2, -80.0f}}, 1, -6.02, -6.02},  // mono sum
      {kTypeConvolutionReverb, {{2, -10.0f}}, -1, -10.0, -10.0},
  };
  for (const auto& c : cases) {
    auto fx = makePrepared(c.type);
    for (auto [i, v] : c.floats) fx->setFloat(i, v);
    // The mode is an Int parameter, so it cannot travel in the float list.
    if (c.mode >= 0) fx->setInt(0, c.mode);
    const auto out = run(*fx, interleave(sine(1000.0, 0.4, 0.5), 2), 2);
    const auto l = slice(channel(out, 2, 0), 0.2, 0.4), r = slice(channel(out, 2, 1), 0.2, 0.4);
    // The input amplitude of 0.5 counts as 0 dB. Amplitudes below 1e-9 are mapped to -200, which
    // avoids taking the logarithm of zero.
    auto level = [](const std::vector<float>& x) { const double a = toneAmplitude(x, 1000.0); return a < 1e-9 ? -200.0 : db(a / 0.5); };
    for (auto [got, want] : {std::pair{level(l), c.leftDb}, std::pair{level(r), c.rightDb}}) {
      if (want < -100.0) { EXPECT_LT(got, -80.0) << effectTypeName(c.type); }
      else EXPECT_NEAR(got, want, 0.05) << effectTypeName(c.type);
    }
  }
}

TEST(Generators, OscillatorShapesAndRate) {
  auto fx = makePrepared(kTypeOscillator);
  fx->setFloat(1, 440.0f);
  const std::vector<float> silence(static_cast<size_t>(kRate) * 2, 0.0f);
  auto out = channel(run(*fx, silence, 2), 2, 1);
  // The input is silent, so the 440 Hz tone must come from the effect itself.
  EXPECT_NEAR(peakFrequency(out), 440.0, 0.05);
  EXPECT_NEAR(rms(out), 1.0 / std::sqrt(2.0), 0.01);
  fx->setInt(0, 1);  // square: odd harmonics at 1/n
  out = channel(run(*fx, silence, 2), 2, 0);
  // 1320 Hz is the third harmonic, expected at one third of the fundamental or -9.54 dB. The
  // second, 880 Hz, must be almost absent in a square wave.
  EXPECT_NEAR(db(toneAmplitude(out, 1320.0) / toneAmplitude(out, 440.0)), db(1.0 / 3.0), 0.3);
  EXPECT_LT(db(toneAmplitude(out, 880.0) / toneAmplitude(out, 440.0)), -40.0);
  fx->setInt(0, 2);  // saw: every harmonic at 1/n
  out = channel(run(*fx, silence, 2), 2, 0);
  EXPECT_NEAR(db(toneAmplitude(out, 880.0) / toneAmplitude(out, 440.0)), db(0.5), 0.3);
}
