// Delay lines and level effects, measured on impulses and tones.
#include <gtest/gtest.h>

#include "EffectTypes.h"
#include "PreparedEffect.h"
#include "SignalTools.h"

using namespace qmaudio::fx;
using namespace fxtest;

namespace {

// The samples are interleaved, so the first `channels` entries form frame 0 and each channel
// receives a single 1 there.
std::vector<float> impulse(double seconds, int channels) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate) * static_cast<size_t>(channels), 0.0f);
  for (int c = 0; c < channels; ++c) x[static_cast<size_t>(c)] = 1.0f;
  return x;
}

}  // namespace

TEST(Delays, EchoRepeatsAtTheDelayWithFeedback) {
  auto fx = makePrepared(kTypeEcho);
  fx->setFloat(0, 250.0f);  // delay
  fx->setFloat(1, 50.0f);   // feedback
  const auto out = channel(run(*fx, impulse(1.0, 2), 2), 2, 0);
  const size_t d = 250 * 48;
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_NEAR(out[d], 1.0f, 1e-6);
  EXPECT_NEAR(out[2 * d], 0.5f, 1e-6);
  EXPECT_NEAR(out[3 * d], 0.25f, 1e-6);
  double elsewhere = 0;
  for (size_t i = 1; i < out.size(); ++i)
    if (i % d != 0) elsewhere = std::max(elsewhere, static_cast<double>(std::fabs(out[i])));
  EXPECT_LT(elsewhere, 1e-6);
}

// Noise resembles itself only at zero lag, so the correlation peak marks the delay without
// ambiguity: 30 ms is 1440 samples. The generator relies on unsigned wrap-around and a fixed seed,
// and its top 24 bits scale to -0.5..0.5.
TEST(Delays, EchoOfNoiseFoundByCrossCorrelation) {
  auto fx = makePrepared(kTypeEcho);
  fx->setFloat(0, 30.0f);
  fx->setFloat(1, 0.0f);
  fx->setFloat(2, -80.0f);  // echo only
  std::vector<float> noise(48000);
  uint32_t s = 1;
  for (auto& v : noise) { s = s * 1664525u + 1013904223u; v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f; }
  const auto out = channel(run(*fx, interleave(noise, 2), 2), 2, 1);
  EXPECT_EQ(crossCorrelationLag(noise, out, 4000), 30 * 48);
}

// At 48 samples per millisecond, the left echo of 100 ms lands at 4800 and the right one of 150 ms
// at 7200. The second run feeds only the left channel, so any signal on the right must have
// crossed over.
TEST(Delays, ClassicEchoUsesPerChannelTimesAndPingPong) {
  auto fx = makePrepared(kTypeClassicEcho);
  fx->setFloat(0, 100.0f);  // wet only
  fx->setFloat(1, 50.0f);
  fx->setFloat(2, 100.0f);  // left
  fx->setFloat(3, 150.0f);  // right
  auto out = run(*fx, impulse(1.0, 2), 2);
  auto l = channel(out, 2, 0), r = channel(out, 2, 1);
  EXPECT_NEAR(l[4800], 1.0f, 1e-6);
  EXPECT_NEAR(r[7200], 1.0f, 1e-6);
  EXPECT_NEAR(l[9600], 0.5f, 1e-6);
  fx->reset();
  fx->setFloat(0, 100.0f); fx->setFloat(1, 50.0f); fx->setFloat(2, 100.0f); fx->setFloat(3, 100.0f);
  fx->setBool(4, true);
  std::vector<float> leftOnly(48000 * 2, 0.0f);
  leftOnly[0] = 1.0f;
  out = run(*fx, leftOnly, 2);
  l = channel(out, 2, 0); r = channel(out, 2, 1);
  EXPECT_NEAR(l[4800], 1.0f, 1e-6);   // first echo on its own side
  EXPECT_NEAR(r[9600], 0.5f, 1e-6);   // second echo crosses over
  EXPECT_NEAR(l[9600], 0.0f, 1e-6);
}

// Parameter 0 delays the first channel and parameter 1 the second. The zero lag on the second
// shows that the channels do not share one time.
TEST(Delays, DelayShiftsEachChannel) {
  auto fx = makePrepared(kTypeDelay);
  fx->setFloat(0, 10.0f);
  fx->setFloat(1, 0.0f);
  std::vector<float> noise(24000);
  uint32_t s = 7;
  for (auto& v : noise) { s = s * 1664525u + 1013904223u; v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f; }
  const auto out = run(*fx, interleave(noise, 2), 2);
  EXPECT_EQ(crossCorrelationLag(noise, channel(out, 2, 0), 2000), 480);
  EXPECT_EQ(crossCorrelationLag(noise, channel(out, 2, 1), 2000), 0);
}

TEST(Delays, FlangeNotchSitsWhereItsDelayPutsIt) {
  auto fx = makePrepared(kTypeFlange);
  fx->setFloat(1, 0.5f);  // depth: 0.1 + 4.9 * 0.5 * 0.5 ms at a still sweep
  fx->setFloat(2, 0.0f);  // rate 0
  const double delayMs = 0.1 + 4.9 * 0.5 * 0.5;
  // The direct and delayed signals cancel where the delay is half a period: 1.325 ms puts the
  // notch near 377 Hz. At twice that frequency the delay is a full period and the two add in
  // phase.
  const double notch = 1000.0 / (2.0 * delayMs);
  // Sets the parameters again after each reset and compares input and output over the same window,
  // leaving out the first 0.1 s so that the start-up does not count.
  auto measure = [&](double f) {
    fx->reset();
    fx->setFloat(1, 0.5f); fx->setFloat(2, 0.0f);
    const auto in = sine(f, 0.3);
    const auto out = channel(run(*fx, interleave(in, 2), 2), 2, 0);
    return db(toneAmplitude(slice(out, 0.1, 0.3), f) / toneAmplitude(slice(in, 0.1, 0.3), f));
  };
  EXPECT_LT(measure(notch), -25.0);
  EXPECT_NEAR(measure(2 * notch), 0.0, 0.5);  // comb peak
}

// A sine of amplitude 0.5 lies 14 dB above the threshold, so ratio 4 leaves 3.5 dB of that: -16.5.
// Only the second half is measured, once the gain has settled. The quiet case, at about -26 dB,
// stays below the threshold and should show just the 6 dB of makeup.
TEST(Dynamics, CompressorHoldsTheStaticCurve) {
  struct Case { float ratio; double expectedDb; };
  // -6 dBFS peak in, -20 dB threshold: out = -20 + 14 / ratio.
  for (const Case c : {Case{2.0f, -13.0}, Case{4.0f, -16.5}, Case{50.0f, -19.72}}) {
    auto fx = makePrepared(kTypeCompressor);
    fx->setFloat(0, -20.0f);
    fx->setFloat(1, c.ratio);
    fx->setFloat(2, 1.0f);
    fx->setFloat(3, 200.0f);
    const auto out = channel(run(*fx, interleave(sine(1000.0, 1.0, 0.5), 2), 2), 2, 0);
    EXPECT_NEAR(db(peak(slice(out, 0.5, 1.0))), c.expectedDb, 0.5) << c.ratio;
  }
  auto quiet = makePrepared(kTypeCompressor);
  quiet->setFloat(0, -20.0f);
  quiet->setFloat(4, 6.0f);  // makeup only applies below the threshold
  const auto out = channel(run(*quiet, interleave(sine(1000.0, 0.5, 0.05), 2), 2), 2, 0);
  EXPECT_NEAR(db(peak(slice(out, 0.2, 0.5)) / 0.05), 6.0, 0.1);
}

// The maximizer gain of 12 dB lifts the 0.9 sine to about 3.6, far over the ceiling of 0.501, and
// the ten-sample burst adds a sudden overload at 0.5 s. The factor 1.0001 allows for float
// rounding only.
TEST(Dynamics, LimiterNeverExceedsItsCeiling) {
  auto fx = makePrepared(kTypeLimiter);
  fx->setFloat(1, -6.0f);   // ceiling
  fx->setFloat(2, 12.0f);   // maximizer gain
  auto in = sine(200.0, 1.0, 0.9);
  for (size_t i = 24000; i < 24010; ++i) in[i] = 2.0f;  // a burst far above
  const auto out = run(*fx, interleave(in, 2), 2);
  EXPECT_LE(peak(slice(out, 0.05, 1.0)), std::pow(10.0, -6.0 / 20.0) * 1.0001);
  // Quiet material under the ceiling passes with the maximizer gain.
  auto fx2 = makePrepared(kTypeLimiter);
  fx2->setFloat(2, 6.0f);
  const auto soft = channel(run(*fx2, interleave(sine(200.0, 0.5, 0.1), 2), 2), 2, 0);
  EXPECT_NEAR(db(peak(slice(soft, 0.1, 0.5)) / 0.1), 6.0, 0.05);
}

// Reaching full scale from 0.05 takes a gain of 20. The check covers the second half, after the
// gain has had time to rise.
TEST(Dynamics, NormalizeBringsAQuietSignalToFullScale) {
  auto fx = makePrepared(kTypeNormalize);
  fx->setFloat(0, 100.0f);  // fade time
  fx->setFloat(1, 0.01f);
  fx->setFloat(2, 100.0f);
  const auto out = channel(run(*fx, interleave(sine(500.0, 1.0, 0.05), 2), 2), 2, 0);
  EXPECT_NEAR(peak(slice(out, 0.5, 1.0)), 1.0, 0.03);
}

// 1500 Hz is the third harmonic of the 500 Hz input. Dividing by the fundamental cancels any
// overall gain change, so the result reflects the waveshape alone.
TEST(Dynamics, DistortionAddsOddHarmonicsWithItsLevel) {
  auto thirdDb = [](float level) {
    auto fx = makePrepared(kTypeDistortion);
    fx->setFloat(0, level);
    const auto out = channel(run(*fx, interleave(sine(500.0, 0.5, 0.5), 2), 2), 2, 0);
    const auto s = slice(out, 0.1, 0.5);
    return db(toneAmplitude(s, 1500.0) / toneAmplitude(s, 500.0));
  };
  EXPECT_LT(thirdDb(0.0f), -80.0);
  EXPECT_GT(thirdDb(1.0f), -15.0);
}

// The audio must pass through bit for bit, hence the exact comparison. The measured level comes
// back through parameter 2, and ASSERT stops the test if that read fails, since env would then say
// nothing.
TEST(Dynamics, EnvelopeFollowerReportsThePeakLevel) {
  auto fx = makePrepared(kTypeEnvelopeFollower);
  fx->setFloat(0, 0.1f);  // attack
  const auto in = interleave(sine(500.0, 0.5, 0.5), 2);
  const auto out = run(*fx, in, 2);
  EXPECT_EQ(out, in);
  float env = 0;
  ASSERT_TRUE(fx->getFloat(2, &env));
  EXPECT_NEAR(env, 0.5, 0.05);
}
