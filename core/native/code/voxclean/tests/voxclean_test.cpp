#include "voxclean/voxclean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr size_t kFrame = 480;

double Db(double power) { return 10.0 * std::log10(power + 1e-30); }

double MeanSquare(const std::vector<float>& x, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n; ++i) e += double(x[i]) * x[i];
  return e / double(n);
}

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

std::vector<float> Tone(size_t n, double hz, double amp) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amp * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
  return x;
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

std::vector<float> ProcessAll(AudioProcessingModule& m, std::vector<float> in) {
  std::vector<float> out(in.size(), 0.0f);
  for (size_t i = 0; i + kFrame <= in.size(); i += kFrame) m.process_stream(&in[i], &out[i]);
  return out;
}

std::unique_ptr<AudioProcessingModule> Make48k(const PreprocessingParams& p) {
  auto m = std::make_unique<AudioProcessingModule>(p);
  testing::internal::CaptureStdout();
  m->set_stream_format(kRate, 1, kRate, 1);
  testing::internal::GetCapturedStdout();
  return m;
}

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

TEST(AudioProcessingModule, GainControllerRaisesAQuietSignal) {
  PreprocessingParams p;
  p.agc2_enable = true;
  auto in = Tone(kRate * 3, 1000, 0.003);  // about -53 dBFS
  auto m = Make48k(p);
  auto out = ProcessAll(*m, in);
  size_t from = 2 * kRate, n = kRate;
  EXPECT_GE(Db(MeanSquare(out, from, n)) - Db(MeanSquare(in, from, n)), 10.0);

  auto plain = Make48k(PreprocessingParams{});
  auto same = ProcessAll(*plain, in);
  EXPECT_NEAR(Db(MeanSquare(same, from, n)), Db(MeanSquare(in, from, n)), 0.1);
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
  p.agc2_enable = true;
  auto m = Make48k(p);
  auto in = Tone(kFrame, 1000, 0.01);
  const auto original = in;
  std::vector<float> out;
  for (int i = 0; i < 100; ++i) out = m->process_stream(in);
  ASSERT_EQ(out.size(), kFrame);
  EXPECT_EQ(in, original);
  EXPECT_GT(Db(MeanSquare(out, 0, kFrame)) - Db(MeanSquare(in, 0, kFrame)), 6.0);

  // Shorter than one frame: nothing is read past the vector.
  std::vector<float> short_in(100, 0.5f);
  auto short_out = m->process_stream(short_in);
  EXPECT_EQ(short_out, std::vector<float>(100, 0.0f));
}

}  // namespace
