// The pitch-shift effect type: shifted tone, same duration, delayed by the
// latency it reports.
#include <gtest/gtest.h>

#include "EffectTypes.h"
#include "PreparedEffect.h"
#include "SignalTools.h"

using namespace qmaudio::fx;
using namespace fxtest;

namespace {

// Envelope (10 ms RMS) span above half its maximum, in seconds: [start, end).
std::pair<double, double> burstSpan(const std::vector<float>& x) {
  const size_t w = 480;
  std::vector<double> env;
  for (size_t i = 0; i + w <= x.size(); i += w / 4) env.push_back(rms(std::vector<float>(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + w))));
  const double hi = *std::max_element(env.begin(), env.end());
  size_t a = 0, b = 0;
  for (size_t i = 0; i < env.size(); ++i)
    if (env[i] > hi / 2) { if (a == 0) a = i; b = i; }
  return {static_cast<double>(a * (w / 4)) / kRate, static_cast<double>(b * (w / 4)) / kRate};
}

}  // namespace

TEST(PitchShifter, EffectTypeShiftsBySevenSemitonesKeepingDuration) {
  auto fx = makePrepared(kTypePitchShift);
  ASSERT_TRUE(fx->setFloat(0, static_cast<float>(std::exp2(7.0 / 12.0))));
  // 220 Hz burst of 0.5 s between silences.
  auto burst = sine(220.0, 0.5, 0.5);
  std::vector<float> in(static_cast<size_t>(kRate) * 2, 0.0f);
  std::copy(burst.begin(), burst.end(), in.begin() + kRate / 2);
  const auto out = channel(run(*fx, interleave(in, 2), 2), 2, 0);
  const double lat = static_cast<double>(fx->latencyFrames()) / kRate;
  EXPECT_LE(lat, 0.040);
  EXPECT_NEAR(peakFrequency(slice(out, 0.6 + lat, 0.9 + lat)), 329.63, 329.63 * 0.01);
  const auto [a0, b0] = burstSpan(in);
  const auto [a1, b1] = burstSpan(out);
  EXPECT_NEAR(b1 - a1, b0 - a0, 0.015);  // same duration
  EXPECT_NEAR(a1 - a0, lat, 0.015);      // delayed by the reported latency
}
