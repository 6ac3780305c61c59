/*
 * Drives the streaming pitch model with a probe model whose answers can be computed by hand, and
 * with a real pitch model on tones of known frequency. Each run joins the tail of the previous
 * chunk to the new one, cuts the result into overlapping frames and feeds their spectral features
 * to the model. Two state vectors and the last spectrum carry over from call to call, so the order
 * of runs matters. Other tests check that failures leave this state alone, and that F0 values
 * shift by semitones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "convbridge/audio/SoxrResampler.h"
#include "convbridge/encryption/TEncryption.h"
#include "convbridge/pitch/StreamingPitchModel.h"
#include "platform/Text.h"
#include "test_util.h"
#include "testkit/Signals.h"

namespace qm::convbridge {

using qm::dsp::RealSpectrum;

namespace {

const std::string kProbe = std::string(QM_TEST_MODELS_DIR) + "/pitch_probe.onnx";
const std::string kMul2 = std::string(QM_TEST_MODELS_DIR) + "/mul2.onnx";
const std::string kPitch = std::string(QM_RUNTIME_DIR) + "/model_v5.onnx";

using qm::testkit::HarmonicTone;

// What the probe model answers for each kept frame: the sum of its 90
// features, computed here from the signal.
std::vector<float> ProbeExpected(const std::vector<float>& x, const std::vector<float>& prev,
                                 Spectrum before) {
  // Only the last 160 samples of the previous chunk count; the min covers a shorter or empty one.
  std::vector<float> s(prev.end() - std::min<std::size_t>(prev.size(), 160), prev.end());
  s.insert(s.end(), x.begin(), x.end());
  // The count is taken before the padding below, otherwise the added zeros would produce extra
  // frames. The counts expected in these tests equal (n - 1) / 160 in whole numbers: 1440 samples
  // give 8, 161 give 1 and 160 or fewer give 0.
  const std::size_t kept = PitchFrameCount(s.size());
  // A kept frame may start fewer than 320 samples before the end. With 161 samples, frame 0 still
  // reads 320, so the rest must exist as zeros.
  s.resize(s.size() + 320, 0.0f);
  std::vector<float> out;
  for (std::size_t j = 0; j < kept; ++j) {
    // Frames are 320 samples long and start 160 apart, so neighbours overlap by half.
    const Spectrum cur = RealSpectrum(std::vector<float>(s.begin() + j * 160, s.begin() + j * 160 + 320));
    double sum = 0;
    // Three features for each of the lowest 30 bins make the 90: the log magnitude, then the real
    // and imaginary part of the phase step from the previous frame.
    for (int k = 0; k < 30; ++k) {
      const std::complex<float> p = std::conj(before[k]) * cur[k];
      // Scales the product to unit length so only the phase step remains. The small term avoids a
      // division by zero and turns a zero previous spectrum into a phasor of 0.
      const std::complex<float> u = p / (std::abs(p) + 1e-8f);
      sum += std::log(std::abs(cur[k]) + 1e-8) + u.real() + u.imag();
    }
    out.push_back(static_cast<float>(sum));
    before = cur;
  }
  return out;
}

// The length check is an ASSERT so that the loop cannot index past the shorter vector. It leaves
// only this helper; the calling test carries on.
void ExpectNearAll(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(StreamingPitchModel, FeaturesAndFrameCounts) {
  StreamingPitchModel model;
  ASSERT_EQ(model.Load(kProbe, 4, false), 0);
  const std::vector<float> prev = HarmonicTone(180, 16000, 1280);
  // Starts at sample 1280 of the same tone, so x continues prev without a jump.
  const std::vector<float> x = HarmonicTone(180, 16000, 1280, 1280);
  // First call: the previous spectrum is zero, so frame 0's phasors are 0.
  const std::vector<float> f0 = model.Run(x, 16000, prev);
  EXPECT_EQ(f0.size(), 8u);  // 160 + 1280 samples: 8 frames, tensor [1, 8, 90]
  ExpectNearAll(f0, ProbeExpected(x, prev, Spectrum(161)), 2e-3f);
  model.Run(x, 16000, prev);
  // The probe adds one to both states per call.
  for (float v : model.state_a()) ASSERT_EQ(v, 2.0f);
  for (float v : model.state_b()) ASSERT_EQ(v, 2.0f);

  struct Case {
    std::size_t chunk, prev, frames;
  };
  // The frames follow from the chunk plus at most 160 samples of history: 320 with 960 before it
  // counts as 480 and gives 2, while 1 with 100 before it counts as 101 and gives none.
  for (const Case c : {Case{320, 960, 2}, Case{320, 0, 1}, Case{640, 160, 4}, Case{1, 160, 1},
                       Case{161, 0, 1}, Case{1280, 1280, 8}, Case{1, 0, 0}, Case{1, 100, 0}}) {
    StreamingPitchModel m;
    ASSERT_EQ(m.Load(kProbe, 1, false), 0);
    const std::vector<float> chunk(c.chunk, 0.1f), prev(c.prev, 0.1f);
    // Too few samples for a single frame is an error, not an empty answer.
    if (c.frames == 0) {
      EXPECT_THROW(m.Run(chunk, 16000, prev), std::invalid_argument) << c.chunk << "+" << c.prev;
    } else {
      EXPECT_EQ(m.Run(chunk, 16000, prev).size(), c.frames) << c.chunk << "+" << c.prev;
    }
  }
}

TEST(StreamingPitchModel, PreviousSpectrumCarriesOver) {
  StreamingPitchModel model;
  ASSERT_EQ(model.Load(kProbe, 1, false), 0);
  const std::vector<float> a = HarmonicTone(200, 16000, 320), b = HarmonicTone(200, 16000, 320, 320);
  const std::vector<float> prev(960, 0.0f);
  model.Run(a, 16000, prev);
  const Spectrum after_a = model.previous_spectrum();
  // The 160 samples of history and the 320 of the chunk give two frames, starting at 0 and 160.
  // The last one therefore covers exactly the chunk, and its spectrum is what the next call must
  // start from.
  const Spectrum last_a = RealSpectrum(std::vector<float>(a.begin(), a.end()));  // frame at the chunk's start
  for (int k = 0; k < 161; ++k) ASSERT_NEAR(std::abs(after_a[k] - last_a[k]), 0.0f, 1e-3f) << k;
  // The expectation uses the copy taken before this run, because the run replaces the stored
  // spectrum.
  ExpectNearAll(model.Run(b, 16000, a), ProbeExpected(b, a, after_a), 2e-3f);
}

// Only the new chunk is converted, here 3840 samples at 48 kHz to about 1280. The previous chunk
// must already be at 16 kHz.
TEST(StreamingPitchModel, ConvertsOtherRatesFirst) {
  StreamingPitchModel model;
  ASSERT_EQ(model.Load(kProbe, 4, false), 0);
  const std::vector<float> x48 = HarmonicTone(150, 48000, 3840);
  const std::vector<float> prev16 = HarmonicTone(150, 16000, 1280);
  const std::vector<float> f0 = model.Run(x48, 48000, prev16);  // the previous chunk stays as given
  const std::vector<float> x16 = ResampleVector(x48, 48000, 16000);
  EXPECT_EQ(f0.size(), PitchFrameCount(160 + x16.size()));
  ExpectNearAll(f0, ProbeExpected(x16, prev16, Spectrum(161)), 2e-3f);
}

TEST(StreamingPitchModel, WholeWindowsGiveOneValuePerFrame) {
  // The inference runtime runs a whole window with a chunk count of 1: the
  // time dimension follows the window, not 2U.
  StreamingPitchModel model;
  ASSERT_EQ(model.Load(kPitch, 1, false), 0);
  const std::vector<float> u = HarmonicTone(210, 16000, 11466);
  // The window serves as its own history: 160 + 11466 samples make 11626, which gives 72 frames.
  const std::vector<float> f0 = model.Run(u, 16000, u);
  ASSERT_EQ(f0.size(), 72u);
  // The first values are skipped: frame 0 spans the joint between the window's end and its start
  // and has no previous spectrum.
  for (std::size_t i = 4; i < f0.size(); ++i) EXPECT_NEAR(f0[i], 210.0f, 2.0f) << i;
}

// RunChunk takes the whole state as arguments and returns the new one, so one loaded model can
// serve several streams whose callers each keep their own state.
TEST(StreamingPitchModel, CallerHeldState) {
  StreamingPitchModel model;
  model.LoadOrThrow(kProbe, 1, false);
  StreamingPitchModel::ChunkState state;
  const std::vector<float> chunk = HarmonicTone(120, 16000, 320);
  auto r = model.RunChunk(state.cache_a, state.cache_b, chunk, state.spectrum_frames, std::vector<float>(960, 0.0f));
  EXPECT_EQ(r.f0.size(), 2u);
  EXPECT_EQ(r.cache_a, std::vector<float>(768, 1.0f));
  EXPECT_EQ(r.cache_b, std::vector<float>(128, 1.0f));
  // One spectrum is enough to carry over, since a frame's features look back by a single frame.
  ASSERT_EQ(r.spectrum_frames.size(), 1u);
  EXPECT_EQ(r.spectrum_frames[0].size(), 161u);
  // The object's own state is untouched.
  EXPECT_EQ(model.state_a(), std::vector<float>(768, 0.0f));
  for (const auto& c : model.previous_spectrum()) ASSERT_EQ(c, std::complex<float>(0.0f, 0.0f));
}

TEST(StreamingPitchModel, FailuresKeepWhatWorks) {
  StreamingPitchModel model;
  // The path reported before anything has been loaded.
  EXPECT_EQ(model.path(), "model_v4.onnx");
  EXPECT_THROW(model.Run(std::vector<float>(320, 0.0f), 16000, {}), std::runtime_error);
  ASSERT_EQ(model.Load(kProbe, 1, false), 0);
  testkit::ScratchDir dir;
  testing::internal::CaptureStderr();
  // Load reports failure as -1 with a line on stderr, LoadOrThrow as an exception. In both cases
  // the session loaded before must stay in use.
  EXPECT_EQ(model.Load(dir.File("missing.onnx"), 2, false), -1);
  test::WriteFile(dir.File("junk.onnx"), "junk");
  EXPECT_EQ(model.Load(dir.File("junk.onnx"), 2, false), -1);
  EXPECT_THROW(model.LoadOrThrow(dir.File("missing.onnx"), 2, false), std::exception);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing.onnx"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  // The probe session survived.
  EXPECT_TRUE(model.loaded());
  EXPECT_EQ(model.Run(std::vector<float>(320, 0.1f), 16000, std::vector<float>(960, 0.0f)).size(), 2u);

  // A model of other inputs: the run fails and the states stay as they were.
  const std::vector<float> a = model.state_a();
  ASSERT_EQ(model.Load(kMul2, 1, false), 0);
  EXPECT_THROW(model.Run(std::vector<float>(320, 0.1f), 16000, {}), std::exception);
  EXPECT_EQ(model.state_a(), a);
  // No frame at all.
  ASSERT_EQ(model.Load(kProbe, 1, false), 0);
  // The frame count is checked before any state changes, so an empty chunk with no history throws
  // and leaves the state as it was.
  EXPECT_THROW(model.Run({}, 16000, {}), std::invalid_argument);
  EXPECT_EQ(model.state_a(), a);
}

TEST(StreamingPitchModel, RefusesAnAnswerOfAnotherLength) {
  // This model answers one F0 value fewer than the frames it is given.
  StreamingPitchModel model;
  ASSERT_EQ(model.Load(std::string(QM_QRTVC_MODELS_DIR) + "/pitch_short.onnx", 4, false), 0);
  try {
    model.Run(HarmonicTone(200, 16000, 1280), 16000, std::vector<float>(1280, 0.0f));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the pitch model answered 7 F0 values for 8 frames");
  }
  // The spectrum may be stored only after the answer's length has been accepted; otherwise a
  // failed call would shift the next call's phase features.
  for (const auto& c : model.previous_spectrum()) ASSERT_EQ(c, std::complex<float>(0.0f, 0.0f));
}

TEST(StreamingPitchModel, LoadsScrambledModels) {
  // Load takes no key, so the model has to be scrambled with the key from the file that the loader
  // itself uses.
  const auto key = LoadModelKey(ModelKeyPath());  // beside the test binary
  ASSERT_TRUE(key.has_value());
  std::string bytes = test::ReadFile(kProbe);
  std::vector<std::uint8_t> s(bytes.begin(), bytes.end());
  ScrambleBytes(s.data(), s.size(), *key);
  testkit::ScratchDir dir;
  test::WriteFile(dir.File("model_v5.onnx"), s);
  StreamingPitchModel model;
  testing::internal::CaptureStderr();
  EXPECT_EQ(model.Load(dir.File("model_v5.onnx"), 1, false), -1);  // not readable as plain
  testing::internal::GetCapturedStderr();
  // Loads through a wide-character path, so this also covers that form of Load.
  ASSERT_EQ(model.Load(platform::WideFromUtf8(dir.File("model_v5.onnx")), 1, true), 0);
  EXPECT_EQ(model.Run(std::vector<float>(320, 0.1f), 16000, std::vector<float>(960, 0.0f)).size(), 2u);
}

TEST(StreamingPitchModel, TracksATone) {
  StreamingPitchModel model;
  ASSERT_EQ(model.Load(kPitch, 4, false), 0);
  // Empty for the first chunk, then set to the chunk just processed, as a streaming caller would
  // do.
  std::vector<float> prev;
  std::vector<float> all;
  for (int c = 0; c < 10; ++c) {
    const std::vector<float> x = HarmonicTone(220, 16000, 1280, static_cast<std::size_t>(c) * 1280);
    const std::vector<float> f0 = model.Run(x, 16000, prev);
    all.insert(all.end(), f0.begin(), f0.end());
    prev = x;
  }
  // Without history the first 1280 samples give 7 frames; the other nine chunks give 8 each, so 7
  // + 72 = 79.
  ASSERT_GE(all.size(), 79u);
  // Skips the first three values, where the model has little history, and allows one percent of
  // error after that.
  for (std::size_t i = 3; i < all.size(); ++i) EXPECT_NEAR(all[i], 220.0f, 2.2f) << i;
}

// A shift multiplies by 2 to the power of semitones / 12: 12 doubles, -12 halves and 7 turns 100
// into 149.83. Zeros stay zero, so a frame without pitch never gains one.
TEST(ShiftF0, Semitones) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> f0 = {100.0f, 0.0f, 220.0f, -0.0f};
  EXPECT_EQ(ShiftF0(f0, 12.0f), (std::vector<float>{200.0f, 0.0f, 440.0f, -0.0f}));
  EXPECT_EQ(ShiftF0(f0, -12.0f), (std::vector<float>{50.0f, 0.0f, 110.0f, -0.0f}));
  const std::vector<float> odd = {123.456f, nan, -0.0f};
  const std::vector<float> same = ShiftF0(odd, 0.0f);
  ASSERT_EQ(same.size(), 3u);
  // Compares bytes because NaN is unequal to itself and -0.0 equals 0.0. A shift of zero must
  // return the input bit for bit.
  EXPECT_EQ(std::memcmp(same.data(), odd.data(), sizeof(float) * 3), 0);
  EXPECT_NEAR(ShiftF0({100.0f}, 7.0f)[0], 149.83f, 0.01f);
  EXPECT_TRUE(std::isnan(ShiftF0({100.0f}, nan)[0]));
  EXPECT_TRUE(ShiftF0({}, 3.0f).empty());
}

}  // namespace
}  // namespace qm::convbridge
