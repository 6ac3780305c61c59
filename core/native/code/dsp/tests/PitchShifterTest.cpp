// Pitch shifter: frequency, latency, mix alignment, formants, glides, and
// planning beside the other FFTW users of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SignalTools.h"
#include "dsp/PitchShifter.h"
#include "dsp/Spectrum.h"

using namespace qm::dsp;
using namespace fxtest;

namespace {

std::vector<float> shiftMono(PitchShifter& ps, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  // Feeds the signal in engine-sized blocks and cuts the last one to what remains, so a length
  // that is no multiple of kBlock is still processed to its end.
  for (size_t f = 0; f < in.size(); f += kBlock) {
    const int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - f));
    ps.process(in.data() + f, out.data() + f, n, 1);
  }
  return out;
}

// A vowel-like tone: harmonics of f0 shaped by one resonance at `formant` Hz.
std::vector<float> vowel(double f0, double formant, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate), 0.0f);
  for (int h = 1; h * f0 < 10000.0; ++h) {
    const double f = h * f0;
    const double d = (f - formant) / 300.0;
    // A Gaussian bump 300 Hz wide on a floor of 0.002: a harmonic at the formant gets 0.052, one
    // 300 Hz away about 0.032, and those far off keep the floor, so every harmonic is present.
    const double a = 0.05 * std::exp(-0.5 * d * d) + 0.002;
    // The added h starts each harmonic at its own phase, so the partials do not all rise from zero
    // together at the first sample.
    for (size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(a * std::sin(2 * kPi * f * static_cast<double>(i) / kRate + h));
  }
  return x;
}

}  // namespace

TEST(PitchShifter, TonesLandOnTheShiftedFrequency) {
  struct Case { double f0, semitones; bool formants; };
  const Case cases[] = {{220, 7, false}, {220, -7, false}, {110, 12, false}, {330, -12, false},
                        {220, 0.5, false}, {220, 7, true}, {180, -5, true}};
  for (const auto& c : cases) {
    PitchShifter ps;
    ps.setPitchSemitones(static_cast<float>(c.semitones));
    ps.setPreserveFormants(c.formants);
    ps.prepare({kRate, kBlock, 1});
    const auto out = shiftMono(ps, sine(c.f0, 2.0, 0.5));
    // Twelve semitones double the frequency: 220 Hz by 7 gives 220 * 2^(7/12), about 329.63 Hz,
    // and the 0.1 % tolerance below allows about 0.33 Hz either way.
    const double expected = c.f0 * std::exp2(c.semitones / 12.0);
    // The first half second is left out, so the latency and the onset of the tone do not enter the
    // measurement.
    const double got = peakFrequency(slice(out, 0.5, 2.0));
    EXPECT_NEAR(got, expected, expected * 0.001) << c.f0 << " Hz by " << c.semitones;
    // Without formant correction the level stays within 1.5 dB of the input's.
    if (!c.formants) { EXPECT_NEAR(db(rms(slice(out, 0.5, 2.0)) / rms(sine(c.f0, 1.0, 0.5))), 0.0, 1.5) << c.semitones; }
  }
}

TEST(PitchShifter, MovingPitchIsTrackedWithinFiveHundredthsOfASemitone) {
  // A voiced-like tone: 12 harmonics, f0 gliding 110..190 Hz at 3 Hz.
  std::vector<float> in(static_cast<size_t>(3 * kRate));
  double phase = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double f0 = 150.0 + 40.0 * std::sin(2 * kPi * 3.0 * static_cast<double>(i) / kRate);
    // The phase is summed sample by sample. Computing sin(2 pi f0 t) directly from a moving f0
    // would give an instantaneous frequency other than f0.
    phase += 2 * kPi * f0 / kRate;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += 0.3 / h * std::sin(h * phase);
    in[i] = static_cast<float>(v);
  }
  for (double semis : {5.0, -4.0}) {
    PitchShifter ps;
    ps.setPitchSemitones(static_cast<float>(semis));
    ps.prepare({kRate, kBlock, 1});
    const auto out = shiftMono(ps, in);
    const size_t lat = static_cast<size_t>(ps.latencyFrames());
    std::vector<double> errs;
    // Windows advance by 10 ms, and the output is read `lat` samples later so that both describe
    // the same moment of the glide. The margin of 3000 covers what f0At reads beyond the start: a
    // 960-sample window plus a longest lag of 601 and its neighbour.
    for (size_t s = kRate / 2; s + lat + 3000 < in.size(); s += 480) {
      const double fi = f0At(in, s, 960, 80.0, 500.0), fo = f0At(out, s + lat, 960, 80.0, 500.0);
      // f0At returns 0 for a window without a clear period; such pairs are dropped, since their
      // ratio would mean nothing. The rest give the distance in semitones from the requested
      // shift.
      if (fi > 0 && fo > 0) errs.push_back(std::fabs(12 * std::log2(fo / fi) - semis));
    }
    // Even without latency there would be 244 windows, so this demands that well over half of them
    // had a measurable pitch before the percentiles are trusted.
    ASSERT_GT(errs.size(), 150u);
    std::sort(errs.begin(), errs.end());
    // After sorting, the middle element is the median and the one at nine tenths the 90th
    // percentile, so a few stray pitch estimates cannot fail the test.
    EXPECT_LT(errs[errs.size() / 2], 0.05) << semis;
    EXPECT_LT(errs[errs.size() * 9 / 10], 0.15) << semis;
  }
}

TEST(PitchShifter, UnityRatioAndDryMixReproduceTheInputDelayed) {
  std::vector<float> noise(static_cast<size_t>(kRate));
  uint32_t s = 3;
  // A fixed seed and wrapping unsigned arithmetic give the same noise on each run; the top 24
  // bits, scaled by 2^24, land in [-0.5, 0.5).
  for (auto& v : noise) { s = s * 1664525u + 1013904223u; v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f; }
  for (float wet : {1.0f, 0.0f}) {
    PitchShifter ps;
    ps.setMix(wet);
    ps.prepare({kRate, kBlock, 1});
    const auto out = shiftMono(ps, noise);
    const size_t lat = static_cast<size_t>(ps.latencyFrames());
    double err = 0, sig = 0;
    // Comparison starts 4096 samples after the latency, which keeps the start-up of the shifter
    // out of the error sum.
    for (size_t i = lat + 4096; i < noise.size(); ++i) {
      const double d = out[i] - noise[i - lat];
      err += d * d;
      sig += static_cast<double>(noise[i - lat]) * noise[i - lat];
    }
    // Single-precision rounding alone lies near -150 dB, so -200 dB demands a practically exact
    // copy of the dry signal; an error of 0 gives minus infinity and passes. The wet path goes
    // through transforms and gets -60 dB.
    EXPECT_LT(10 * std::log10(err / sig), wet == 0.0f ? -200.0 : -60.0) << wet;
  }
}

TEST(PitchShifter, FormantsFollowThePitchOrStayPut) {
  const auto in = vowel(150.0, 1000.0, 1.5);
  const double c0 = spectralCentroid(slice(in, 0.5, 1.5), 8000.0);
  const double ratio = std::exp2(5.0 / 12.0);
  struct Case { bool preserve; float factor; double expectedScale; };
  // With formants free, the envelope moves by the pitch ratio, 2^(5/12) or about 1.335; preserved,
  // it moves by the formant factor alone. The centroid of the spectrum stands for the envelope's
  // position.
  for (const Case c : {Case{false, 1.0f, ratio}, Case{true, 1.0f, 1.0}, Case{true, 1.25f, 1.25}}) {
    PitchShifter ps;
    ps.setPitchSemitones(5.0f);
    ps.setPreserveFormants(c.preserve);
    ps.setFormantFactor(c.factor);
    ps.prepare({kRate, kBlock, 1});
    const auto out = shiftMono(ps, in);
    const double c1 = spectralCentroid(slice(out, 0.5, 1.5), 8000.0);
    EXPECT_NEAR(c1 / c0, c.expectedScale, 0.08) << c.preserve << " " << c.factor;
    EXPECT_NEAR(db(rms(slice(out, 0.5, 1.5)) / rms(slice(in, 0.5, 1.5))), 0.0, 3.0) << c.preserve << " " << c.factor;
  }
}

TEST(PitchShifter, RumbleUnderALowVoiceStaysUnderIt) {
  // A 75 Hz voice over a 10 Hz rumble an octave up: the rumble must not
  // move with the voice's lowest partial, or it lands at the old pitch.
  auto in = vowel(75.0, 500.0, 2.0);
  const auto rumble = sine(10.0, 2.0, 0.01);
  for (size_t i = 0; i < in.size(); ++i) in[i] += rumble[i];
  for (const bool formants : {false, true}) {
    PitchShifter ps;
    ps.setPitchSemitones(12.0f);
    ps.setPreserveFormants(formants);
    ps.prepare({kRate, kBlock, 1});
    const auto out = slice(shiftMono(ps, in), 0.5, 2.0);
    double below = 0;
    // The voice's lowest partial should move from 75 to 150 Hz and the rumble from 10 to 20 Hz,
    // leaving 40..120 Hz empty. A rumble carried along by the partial's 75 Hz would show up here
    // at 85 Hz.
    for (double f = 40.0; f <= 120.0; f += 2.0) below = std::max(below, toneAmplitude(out, f));
    EXPECT_LT(db(below / toneAmplitude(out, 150.0)), -30.0) << formants;
  }
}

TEST(PitchShifter, PitchChangesGlideWithoutClicks) {
  PitchShifter ps;
  ps.prepare({kRate, kBlock, 1});
  const auto in = sine(200.0, 2.0, 0.5);
  std::vector<float> out(in.size());
  double maxStep = 0;
  for (size_t f = 0; f < in.size(); f += kBlock) {
    // One second is exactly 50 blocks of 960 frames, so the equality is met once, at a block
    // boundary in the middle of the running signal.
    if (f == static_cast<size_t>(kRate)) ps.setPitchSemitones(12.0f);
    ps.process(in.data() + f, out.data() + f, kBlock, 1);
  }
  // The scan begins at half a second, past the onset, so the largest step it finds belongs to the
  // steady tone or to the glide.
  for (size_t i = kRate / 2; i < out.size(); ++i) maxStep = std::max(maxStep, static_cast<double>(std::fabs(out[i] - out[i - 1])));
  // A 400 Hz sine of 0.5 moves at most 0.026 per sample.
  EXPECT_LT(maxStep, 0.04);
  EXPECT_NEAR(peakFrequency(slice(out, 1.5, 2.0)), 400.0, 0.5);
}

TEST(PitchShifter, NonFiniteInputIsSilenceAndLeavesNoTrace) {
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
  for (const bool formants : {false, true}) {
    for (const float b : bad) {
      SCOPED_TRACE(::testing::Message() << "formants " << formants << ", sample " << b);
      auto make = [&](PitchShifter& ps) {
        ps.setPitchSemitones(7.0f);
        ps.setPreserveFormants(formants);
        // A partial mix sends the bad samples through both the wet path and the delayed dry path.
        ps.setMix(0.7f);
        ps.prepare({kRate, kBlock, 1});
      };
      PitchShifter clean, hit;
      make(clean);
      make(hit);
      const auto in = vowel(150.0, 700.0, 2.0);
      auto poisoned = in;
      // Every third sample of block 40 is replaced, so good and bad samples alternate within the
      // same block.
      for (size_t i = kBlock * 40; i < kBlock * 41; i += 3) poisoned[i] = b;
      const auto ref = shiftMono(clean, in), out = shiftMono(hit, poisoned);
      size_t nonFinite = 0;
      for (float v : out) nonFinite += !std::isfinite(v);
      EXPECT_EQ(nonFinite, 0u);
      // Two frames after the block the output is the clean run's again.
      const size_t from = kBlock * 41 + 2 * static_cast<size_t>(hit.latencyFrames());
      double diff = 0, ref2 = 0;
      for (size_t i = from; i < out.size(); ++i) {
        diff += (out[i] - ref[i]) * (out[i] - ref[i]);
        ref2 += ref[i] * ref[i];
      }
      // The 1e-30 keeps the logarithm finite when both runs agree exactly; the result is then -300
      // dB.
      EXPECT_LT(10 * std::log10(diff / ref2 + 1e-30), -30.0);
    }
  }
}

TEST(PitchShifter, PlansBesideOtherFftwUsersOnManyThreads) {
  // Shifters of several frame lengths made, prepared and destroyed on some
  // threads while spectra are planned on others: every plan and every
  // destruction goes through FFTW's one planner lock.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t, &bad] {
      const auto in = sine(440.0, 0.1, 0.5);
      std::vector<float> out(in.size());
      for (int i = 0; i < 12; ++i) {
        PitchShifter ps;
        ps.setPitchSemitones(3.0f);
        // Cycles through 16, 24, 32, 40 and 48 kHz; adding t makes the three threads prepare
        // different rates at the same step i.
        ps.prepare({16000 + 8000 * ((t + i) % 5), kBlock, 1});
        // All 4800 frames go in at once, five times the prepared block, which process accepts
        // because it works in its own frames.
        ps.process(in.data(), out.data(), static_cast<int>(in.size()), 1);
        for (float v : out)
          if (!std::isfinite(v)) ++bad;
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 150; ++i) {
        const int n = 64 + ((t * 53 + i) % 400);
        const Spectrum s = RealSpectrum(std::vector<float>(static_cast<std::size_t>(n), 1.0f));
        // Bin 0 is the plain sum of the samples, so n ones must give n; a transform disturbed by
        // another thread's planning would miss it.
        if (std::abs(s[0].real() - static_cast<float>(n)) > 1e-2f) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
