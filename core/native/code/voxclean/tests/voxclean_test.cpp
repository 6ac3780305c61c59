#include "voxclean/voxclean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "test_signals.h"

namespace {

using namespace voxtest;

// Power of one frequency over [from, from + n), by correlation with a
// Hann-windowed complex tone.
double TonePower(const std::vector<float>& x, size_t from, size_t n, double hz) {
  double re = 0, im = 0, wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
    double ph = 2 * std::numbers::pi * hz * double(from + i) / kRate;
    re += w * x[from + i] * std::cos(ph);
    im += w * x[from + i] * std::sin(ph);
    wsum += w;
  }
  return (re * re + im * im) / (wsum * wsum);
}

// White noise with 440 Hz bursts, 250 ms on and 250 ms off, like syllables.
struct NoisyTone {
  static constexpr size_t kBurst = kRate / 4;
  std::vector<float> mix, noise;
  explicit NoisyTone(size_t n) : mix(n), noise(n) {
    std::mt19937 gen(7);
    std::normal_distribution<float> white(0.0f, 0.05f);
    for (size_t i = 0; i < n; ++i) {
      noise[i] = white(gen);
      bool on = (i / kBurst) % 2 == 0;
      mix[i] = noise[i] + (on ? float(0.1 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate)) : 0.0f);
    }
  }
};

TEST(PreprocessingParams, DefaultsAndAssignmentCopyEveryField) {
  PreprocessingParams d;
  EXPECT_FALSE(d.ns_enable);
  EXPECT_EQ(d.ns_level, 1);
  EXPECT_FALSE(d.aux_enable);
  EXPECT_EQ(d.aux_mode, 3);
  EXPECT_FALSE(d.agc2_enable);
  EXPECT_FLOAT_EQ(d.agc2_initial_gain_db, 15.0f);
  EXPECT_FLOAT_EQ(d.agc2_max_gain_db, 30.0f);
  EXPECT_FLOAT_EQ(d.agc2_headroom_db, 5.0f);
  EXPECT_FLOAT_EQ(d.agc2_max_gain_change_db_per_second, 6.0f);
  EXPECT_FLOAT_EQ(d.agc2_max_output_noise_level_dbfs, -50.0f);
  EXPECT_FLOAT_EQ(d.agc2_fixed_digital_gain_db, 10.0f);
  EXPECT_FALSE(d.high_pass_filter_enable);
  EXPECT_FALSE(d.aux_flag);

  PreprocessingParams s;
  s.ns_enable = true; s.ns_level = 3; s.aux_enable = true; s.aux_mode = 9; s.agc2_enable = true;
  s.agc2_initial_gain_db = 1; s.agc2_max_gain_db = 2; s.agc2_headroom_db = 3;
  s.agc2_max_gain_change_db_per_second = 4; s.agc2_max_output_noise_level_dbfs = 5;
  s.agc2_fixed_digital_gain_db = 6; s.high_pass_filter_enable = true; s.aux_flag = true;
  auto same = [&](const PreprocessingParams& t) {
    return t.ns_enable && t.ns_level == 3 && t.aux_enable && t.aux_mode == 9 && t.agc2_enable &&
           t.agc2_initial_gain_db == 1 && t.agc2_max_gain_db == 2 && t.agc2_headroom_db == 3 &&
           t.agc2_max_gain_change_db_per_second == 4 && t.agc2_max_output_noise_level_dbfs == 5 &&
           t.agc2_fixed_digital_gain_db == 6 && t.high_pass_filter_enable && t.aux_flag;
  };
  PreprocessingParams copied, moved;
  copied = s;
  EXPECT_TRUE(same(copied));
  PreprocessingParams source = s;
  moved = std::move(source);
  EXPECT_TRUE(same(moved));
}

TEST(AudioProcessingModule, SetStreamFormatPrintsFrameCounts) {
  AudioProcessingModule m{PreprocessingParams{}};
  struct Case { int in_rate, out_rate; const char* text; };
  for (const Case& c : {Case{48000, 48000, "480, 480\n"}, Case{16000, 24000, "160, 240\n"}}) {
    testing::internal::CaptureStdout();
    m.set_stream_format(c.in_rate, 1, c.out_rate, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
  }
}

// Nothing switched on: the audio comes through as it went in.
TEST(AudioProcessingModule, OffConfigurationsPassAudioThrough) {
  PreprocessingParams defaults;
  PreprocessingParams ns_off_high_level;
  ns_off_high_level.ns_level = 3;
  for (const PreprocessingParams& p : {defaults, ns_off_high_level}) {
    NoisyTone sig(kRate * 2);
    auto m = Make48k(p);
    auto out = ProcessAll(*m, sig.mix);
    size_t from = kRate, n = kRate;
    EXPECT_NEAR(Db(MeanSquare(out, from, n)), Db(MeanSquare(sig.mix, from, n)), 0.1);
    double err = 0;
    for (size_t i = from; i < from + n; ++i) err = std::max(err, double(std::fabs(out[i] - sig.mix[i])));
    EXPECT_LT(err, 1e-3);
  }
}

TEST(AudioProcessingModule, NoiseSuppressionLowersNoiseAndKeepsTheTone) {
  PreprocessingParams p;
  p.ns_enable = true;
  p.ns_level = 2;
  NoisyTone sig(kRate * 4);
  auto m = Make48k(p);
  auto out = ProcessAll(*m, sig.mix);
  double noise_drop = 0, tone_in = 0, tone_out = 0;
  int gaps = 0;
  // Last two seconds: bursts at even quarter seconds, noise alone between.
  for (size_t start = 2 * kRate; start + 2 * NoisyTone::kBurst <= sig.mix.size(); start += 2 * NoisyTone::kBurst) {
    size_t margin = kRate / 20, len = NoisyTone::kBurst - 2 * margin;
    tone_in += TonePower(sig.mix, start + margin, len, 440);
    tone_out += TonePower(out, start + margin, len, 440);
    size_t gap = start + NoisyTone::kBurst + margin;
    noise_drop += Db(MeanSquare(sig.mix, gap, len)) - Db(MeanSquare(out, gap, len));
    ++gaps;
  }
  EXPECT_GE(noise_drop / gaps, 10.0);
  EXPECT_NEAR(Db(tone_out) - Db(tone_in), 0.0, 2.0);
}

// Quiet speech is raised; with the gain controller off, or set to values it
// refuses, it passes as it came.
TEST(AudioProcessingModule, GainControllerRaisesQuietSpeech) {
  PreprocessingParams p;
  p.agc2_enable = true;
  SpeechLike talk(4, 0.005);  // peaks near -46 dBFS
  const auto in = talk.With(WhiteNoise(talk.clean.size(), 1e-4, 3));
  auto m = Make48k(p);
  auto out = ProcessAll(*m, in);
  // The last utterance, once the controller has settled.
  const size_t from = talk.clean.size() - SpeechLike::kPause - SpeechLike::kUtterance;
  const size_t n = SpeechLike::kUtterance;
  EXPECT_GE(Db(MeanSquare(out, from, n)) - Db(MeanSquare(in, from, n)), 15.0);

  // Refused: a negative fixed gain; a noise ceiling below the library's
  // -90 dBFS (it aborts the process); starting gains so large that a
  // full-scale sample overflows (the audio turns to NaN, or it aborts).
  PreprocessingParams negative_fixed = p, low_ceiling = p, huge_start = p, endless_start = p;
  negative_fixed.agc2_fixed_digital_gain_db = -3.0f;
  low_ceiling.agc2_max_output_noise_level_dbfs = -100.0f;
  huge_start.agc2_initial_gain_db = 700.0f;
  endless_start.agc2_initial_gain_db = std::numeric_limits<float>::infinity();
  for (const PreprocessingParams& off :
       {PreprocessingParams{}, negative_fixed, low_ceiling, huge_start, endless_start}) {
    auto plain = Make48k(off);
    auto same = ProcessAll(*plain, in);
    EXPECT_NEAR(Db(MeanSquare(same, from, n)), Db(MeanSquare(in, from, n)), 0.1);
  }
}

TEST(AudioProcessingModule, HighPassFilterRemovesRumble) {
  PreprocessingParams p;
  p.high_pass_filter_enable = true;
  std::vector<float> in(kRate * 2);
  auto low = Tone(in.size(), 20, 0.2), mid = Tone(in.size(), 1000, 0.2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = low[i] + mid[i];
  auto m = Make48k(p);
  auto out = ProcessAll(*m, in);
  size_t from = kRate, n = kRate;
  EXPECT_LE(Db(TonePower(out, from, n, 20)) - Db(TonePower(in, from, n, 20)), -6.0);
  EXPECT_NEAR(Db(TonePower(out, from, n, 1000)) - Db(TonePower(in, from, n, 1000)), 0.0, 1.0);
}

TEST(AudioProcessingModule, VectorFormReturnsOneFrameAndLeavesInput) {
  PreprocessingParams p;
  p.ns_enable = true;
  p.ns_level = 2;
  auto m = Make48k(p);
  const auto noise = WhiteNoise(kFrame * 200, 0.05, 9);
  std::vector<float> in, out;
  for (size_t i = 0; i < 200; ++i) {
    in.assign(noise.begin() + long(i * kFrame), noise.begin() + long((i + 1) * kFrame));
    const auto original = in;
    out = m->process_stream(in);
    ASSERT_EQ(out.size(), kFrame);
    ASSERT_EQ(in, original);
  }
  EXPECT_LE(Db(MeanSquare(out, 0, kFrame)) - Db(MeanSquare(in, 0, kFrame)), -10.0);

  // Shorter than one frame: nothing is read past the vector.
  std::vector<float> short_in(100, 0.5f);
  auto short_out = m->process_stream(short_in);
  EXPECT_EQ(short_out, std::vector<float>(100, 0.0f));
}

// A NaN or an infinity from the sound server counts as silence: the same
// signal with zeros in its place gives the same output, finite throughout (a
// NaN that reached the parts would abort the gain controller and leave the
// suppressor's estimates NaN for good).
TEST(AudioProcessingModule, NonFiniteSamplesCountAsSilence) {
  NoisyTone sig(kRate * 2);
  std::vector<float> with_nan = sig.mix, with_zero = sig.mix;
  for (size_t i : {size_t{kFrame * 10 + 7}, size_t{kFrame * 10 + 8}, size_t{kFrame * 50}}) {
    with_nan[i] = std::numeric_limits<float>::quiet_NaN();
    with_zero[i] = 0.0f;
  }
  with_nan[kFrame * 70] = -std::numeric_limits<float>::infinity();
  with_zero[kFrame * 70] = 0.0f;
  for (const PreprocessingParams& p : {ProfileParams(true, true), ProfileParams(false, false)}) {
    const auto out = ProcessAll(*Make48k(p), with_nan);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(out, ProcessAll(*Make48k(p), with_zero));
  }
}

// Formats the module cannot process leave it without a processor: the input
// comes through where input and output formats agree, silence where they
// differ, nothing is touched where the format has no frames.
TEST(AudioProcessingModule, FormatsWithoutProcessorPassInputThrough) {
  enum class Out { Input, Silence, Untouched };
  struct Case { int in_rate, in_ch, out_rate, out_ch; Out expect; };
  const Case cases[] = {
      {4000, 1, 4000, 1, Out::Input},      // below the lowest rate
      {500000, 1, 500000, 1, Out::Input},  // above the highest
      {kRate, 2, kRate, 2, Out::Input},    // one channel of it, as given
      {4000, 1, kRate, 1, Out::Silence},
      {kRate, 2, kRate, 1, Out::Silence},
      {-16000, 1, -16000, 1, Out::Untouched},
  };
  const auto in = WhiteNoise(5000, 0.1, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " Hz x" << c.in_ch << " -> " << c.out_rate << " Hz x"
                                    << c.out_ch);
    AudioProcessingModule m{ProfileParams(true, true)};
    testing::internal::CaptureStdout();
    m.set_stream_format(c.in_rate, c.in_ch, c.out_rate, c.out_ch);
    testing::internal::GetCapturedStdout();
    const size_t n = c.out_rate > 0 ? size_t(c.out_rate / 100) : 0;
    std::vector<float> src = in, out(5000, 7.0f);
    for (int call = 0; call < 3; ++call) m.process_stream(src.data(), out.data());
    EXPECT_EQ(src, in);
    std::vector<float> expected(out.size(), 7.0f);
    if (c.expect == Out::Input) std::copy(in.begin(), in.begin() + long(n), expected.begin());
    if (c.expect == Out::Silence) std::fill(expected.begin(), expected.begin() + long(n), 0.0f);
    EXPECT_EQ(out, expected);
  }
}

// Speech in white noise through each parameter set of the built-in noise
// profiles: the gain controller lifts speech only, so pauses keep the level
// the suppressor leaves them (at least 10 dB down), or the input's where the
// profile suppresses nothing; speech keeps the profile's 10 dB of gain.
TEST(AudioProcessingModule, GainLiftsSpeechNotTheNoiseInPauses) {
  struct Case { const char* profiles; PreprocessingParams params; double pauses_at_most_db; };
  const Case cases[] = {
      {"none", ProfileParams(false, false), 1.0},
      {"normal, vvc, qrtvc, b2", ProfileParams(true, true), -10.0},
      {"suppressor high", ProfileParams(true, true, 2), -10.0},
  };
  SpeechLike talk(5, 0.3);  // peaks near -10 dBFS
  for (const Case& c : cases) {
    for (double noise_rms : {0.02, 0.004}) {  // -34 and -48 dBFS
      SCOPED_TRACE(testing::Message() << c.profiles << ", noise " << Db(noise_rms * noise_rms) << " dBFS");
      const auto in = talk.With(WhiteNoise(talk.clean.size(), noise_rms, 11));
      auto m = Make48k(c.params);
      const auto out = ProcessAll(*m, in);
      // After each utterance but the last: its pause from 450 ms on to 50 ms
      // before the next utterance, and that utterance from 100 ms in. The
      // first pause and utterance are left to the parts' start.
      constexpr size_t kPeriod = SpeechLike::kPause + SpeechLike::kUtterance;
      double pause_in = 0, pause_out = 0, speech_in = 0, speech_out = 0;
      for (size_t end = kPeriod; end + kPeriod <= in.size(); end += kPeriod) {
        const size_t p0 = end + kRate * 45 / 100, p1 = end + SpeechLike::kPause - kRate / 20;
        const size_t s0 = end + SpeechLike::kPause + kRate / 10, s1 = end + kPeriod;
        pause_in += MeanSquare(in, p0, p1 - p0);
        pause_out += MeanSquare(out, p0, p1 - p0);
        speech_in += MeanSquare(in, s0, s1 - s0);
        speech_out += MeanSquare(out, s0, s1 - s0);
      }
      const double pauses = Db(pause_out) - Db(pause_in), speech = Db(speech_out) - Db(speech_in);
      std::printf("%-24s noise %5.1f dBFS: pauses %+5.1f dB, speech %+5.1f dB\n", c.profiles,
                  Db(noise_rms * noise_rms), pauses, speech);
      EXPECT_LE(pauses, c.pauses_at_most_db);
      EXPECT_NEAR(speech, 10.0, 3.0);
    }
  }
}

}  // namespace
