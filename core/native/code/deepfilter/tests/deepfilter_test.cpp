/*
 * Exercises the C interface from outside: which archives df_create accepts, how far noise drops
 * while a tone survives, and how buffers and bad samples are treated. The creation test writes its
 * own archives into a scratch directory, while the signal tests load the model named by
 * QM_DF_MODEL. Most signal tests pass a whole signal through Filter frame by frame and compare the
 * result with the input or with a second state's output.
 */
#include "deepfilter/deep_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>

#include "ModelArchive.h"
#include "archive_writer.h"
#include "signal_probe.h"
#include "testkit/ScratchDir.h"

namespace fs = std::filesystem;
using namespace qm::probe;

namespace {

constexpr size_t kFrame = 480;

// Writes a gzip-compressed ustar archive with the given members.
void WriteArchive(const fs::path& path, const qm::deepfilter::test::Members& members) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(qm::deepfilter::test::WriteGzip(path, qm::deepfilter::test::TarBytes(members)));
}

class DeepFilterTest : public testing::Test {
 protected:
  qm::testkit::ScratchDir scratch_{"df-test"};
  // Initialised from scratch_, so it must stay declared after it.
  const fs::path dir_{scratch_.path()};
};

// Runs the signal through st in order, continuing from whatever the state already holds. Each
// frame is copied because the C function takes a non-const input. Samples after the last whole
// frame are not processed and stay zero in the result.
std::vector<float> Filter(DFState* st, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  std::vector<float> frame(kFrame);
  for (size_t i = 0; i + kFrame <= in.size(); i += kFrame) {
    frame.assign(in.begin() + long(i), in.begin() + long(i + kFrame));
    df_process_frame(st, frame.data(), &out[i]);
  }
  return out;
}

const char kGoodConfig[] = "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n";

TEST_F(DeepFilterTest, CreateNeedsAReadableModelFor48kFramesOf480) {
  fs::path wrong_text = dir_ / "text.tar.gz";
  // Shorter than one 512-byte block, so the reader fails on the first header.
  FILE* t = std::fopen(wrong_text.c_str(), "w");
  std::fputs("not an archive at all, just some text\n", t);
  std::fclose(t);
  struct Case { const char* name; std::vector<std::pair<std::string, std::string>> members; };
  // Each config breaks one condition. The 240-sample case keeps fft_size at twice the hop, so that
  // only the frame length can be the reason for refusal.
  const Case cases[] = {
      {"no-config", {{"enc.onnx", "x"}}},
      {"rate-16k", {{"config.ini", "[df]\nsr = 16000\nfft_size = 960\nhop_size = 480\n"}}},
      {"hop-240", {{"config.ini", "[df]\nsr = 48000\nfft_size = 480\nhop_size = 240\n"}}},
      {"keys-elsewhere", {{"config.ini", "[train]\nsr = 48000\nfft_size = 960\nhop_size = 480\n"}}},
      {"garbled-number", {{"config.ini", "[df]\nsr = 48k\nfft_size = 960\nhop_size = 480\n"}}},
  };
  EXPECT_EQ(df_create((dir_ / "missing.tar.gz").c_str(), 13.0f, "info"), nullptr);
  EXPECT_EQ(df_create(wrong_text.c_str(), 13.0f, "info"), nullptr);
  EXPECT_EQ(df_create(nullptr, 13.0f, "info"), nullptr);
  for (const Case& c : cases) {
    fs::path p = dir_ / (std::string(c.name) + ".tar.gz");
    WriteArchive(p, c.members);
    EXPECT_EQ(df_create(p.c_str(), 13.0f, "info"), nullptr) << c.name;
  }

  fs::path good = dir_ / "good.tar.gz";
  // The 700-byte member in front makes the reader skip padded data before it reaches the config,
  // and the directory in the path checks that only base names are compared.
  WriteArchive(good, {{"model/readme.txt", std::string(700, 'r')}, {"model/config.ini", kGoodConfig}});
  DFState* st = df_create(good.c_str(), 13.0f, "info");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(df_get_frame_length(st), kFrame);
  df_free(st);
  df_free(nullptr);
}

TEST(DeepFilter, ShippedModelArchiveLoads) {
  auto config = qm::deepfilter::ReadArchiveMember(QM_DF_MODEL, "config.ini", 65536);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(qm::deepfilter::IniSection(*config, "df").at("hop_size"), "480");
  DFState* st = df_create(QM_DF_MODEL, 13.0f, "info");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(df_get_frame_length(st), kFrame);
  df_free(st);
}

TEST(DeepFilter, LowersNoiseAndKeepsTheTone) {
  DFState* st = df_create(QM_DF_MODEL, 13.0f, "info");
  ASSERT_NE(st, nullptr);
  NoisyTone sig(kRate * 6);
  auto out = Filter(st, sig.mix);
  df_free(st);
  Effect e = Measure(sig.mix, out, 2 * kRate);
  EXPECT_LE(e.noise_change_db, -10.0);
  // Half a decibel of slack under the 13 dB passed to df_create.
  EXPECT_GE(e.noise_change_db, -13.5);  // the attenuation limit holds
  EXPECT_NEAR(e.tone_change_db, 0.0, 2.0);
}

// The attenuation limit bounds the noise drop; below 0.01 dB the frames come
// back exactly, one frame late.
TEST(DeepFilter, AttenuationLimitBoundsTheReduction) {
  NoisyTone sig(kRate * 4);
  DFState* six = df_create(QM_DF_MODEL, 6.0f, "info");
  ASSERT_NE(six, nullptr);
  Effect e = Measure(sig.mix, Filter(six, sig.mix), 2 * kRate);
  df_free(six);
  EXPECT_LE(e.noise_change_db, -4.0);
  EXPECT_GE(e.noise_change_db, -6.5);

  // A limit of 0 sets every gain to 1, but the audio still passes through both transforms, hence a
  // small tolerance instead of equality.
  DFState* none = df_create(QM_DF_MODEL, 0.0f, "info");
  ASSERT_NE(none, nullptr);
  auto out = Filter(none, sig.mix);
  df_free(none);
  double err = 0;
  // Starts at the second frame, as the first output frame has no earlier input frame to match.
  for (size_t i = kFrame; i < sig.mix.size(); ++i) err = std::max(err, double(std::fabs(out[i] - sig.mix[i - kFrame])));
  EXPECT_LT(err, 1e-5);
}

TEST(DeepFilter, InPlaceMatchesSeparateBuffers) {
  // Two states, because each call changes the history the next one builds on.
  DFState* a = df_create(QM_DF_MODEL, 13.0f, "info");
  DFState* b = df_create(QM_DF_MODEL, 13.0f, "info");
  ASSERT_TRUE(a && b);
  NoisyTone sig(kRate);
  std::vector<float> inplace = sig.mix, separate(sig.mix.size());
  for (size_t i = 0; i + kFrame <= sig.mix.size(); i += kFrame) {
    df_process_frame(a, &inplace[i], &inplace[i]);
    df_process_frame(b, &sig.mix[i], &separate[i]);
  }
  // Exact equality holds only for a whole number of frames: a remainder would keep its input in
  // one buffer and zeros in the other.
  EXPECT_EQ(inplace, separate);
  df_free(a);
  df_free(b);
}

// A non-finite sample counts as silence: the stream with zeros in its place
// comes out the same, finite throughout (one NaN used to leave every later
// frame NaN).
TEST(DeepFilter, NonFiniteSamplesCountAsSilence) {
  DFState* a = df_create(QM_DF_MODEL, 13.0f, "info");
  DFState* b = df_create(QM_DF_MODEL, 13.0f, "info");
  ASSERT_TRUE(a && b);
  NoisyTone sig(kRate * 2);
  std::vector<float> bad = sig.mix, zeros = sig.mix;
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (size_t k = 0; k < 3; ++k) {
    // Hits sample 7 of frames 10, 30 and 50, that is indices 4807, 14407 and 24007, with one kind
    // of bad value each.
    bad[kFrame * (10 + 20 * k) + 7] = values[k];
    zeros[kFrame * (10 + 20 * k) + 7] = 0.0f;
  }
  const auto out = Filter(a, bad);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
  // Both streams are identical once the bad samples are replaced on entry, so the outputs must
  // match bit for bit, not just closely.
  EXPECT_EQ(out, Filter(b, zeros));
  df_free(a);
  df_free(b);
}

}  // namespace
