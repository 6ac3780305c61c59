// The voice model used here ("vocoder") renders a sine at each 10 ms
// frame's F0 with that frame's RMS, times the mean of the speaker
// embedding, and adds 1 to its one state per run; the pitch model is the
// build's model_v5.onnx (a signal-processing F0 estimator), the content
// model the front end's linear test model. So the output's frequency shows
// the F0 path, its level the energy and embedding path, the state the
// threading.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "convbridge/qrtvc/QrtvcEngine.h"
#include "platform/Text.h"
#include "test_util.h"
#include "testkit/Signals.h"

namespace qm::convbridge {
namespace {

// Passed as chunk_num to the loads that should succeed; the lengths below are derived from it and
// must change with it.
constexpr int kChunkNum = 4;
// One chunk lasts 80 ms at each rate: 4 x 320 = 1280 samples at 16 kHz, 4 x 480 = 1920 at 24 kHz
// and 1280 x 3 = 3840 at 48 kHz.
constexpr std::size_t kChunk16 = 1280, kChunk24 = 1920, kBlock48 = 3840;

std::string QrtvcModel(const char* name) { return std::string(QM_QRTVC_MODELS_DIR) + "/" + name; }
const std::u16string kPitch = platform::WideFromUtf8(std::string(QM_RUNTIME_DIR) + "/model_v5.onnx");
const std::u16string kContent =
    platform::WideFromUtf8(std::string(QM_FRONTEND_MODELS_DIR) + "/content.onnx");
std::u16string W(const std::string& s) { return platform::WideFromUtf8(s); }

using qm::testkit::HarmonicTone;

// Sums in double, so that long signals lose no precision; an empty vector gives 0 instead of the
// NaN of 0 / 0.
double Rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / x.size());
}

// Frequency of the strongest bin of a Hann-windowed, 8x zero-padded FFT,
// refined by a parabola through the peak and its neighbours.
double PeakHz(const std::vector<float>& x, int rate) {
  // The smallest power of two that is at least 8 times the signal. For 13 chunks at 24 kHz, 24960
  // samples, 8 x 24960 = 199680 gives n = 262144 and bins about 0.09 Hz apart, far finer than the
  // 2 % tolerance of the pitch test.
  std::size_t n = 1;
  while (n < 8 * x.size()) n <<= 1;
  std::vector<float> in(n, 0.0f);
  // Only the signal's own length is windowed; the rest of the buffer stays zero. Dividing by size
  // - 1 puts both ends of the window at 0 and requires at least two samples.
  for (std::size_t i = 0; i < x.size(); ++i)
    in[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (x.size() - 1)));
  // A real input of n samples has n / 2 + 1 distinct bins; the others mirror them.
  std::vector<fftwf_complex> out(n / 2 + 1);
  // FFTW_ESTIMATE leaves the arrays untouched while planning. With FFTW_MEASURE the input would be
  // overwritten, and the plan would have to be made before the samples are filled in.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  std::vector<double> mag(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) mag[k] = std::hypot(out[k][0], out[k][1]);
  std::size_t best = 1;
  // The first and last bins are left out of the search, so that best - 1 and best + 1 below always
  // exist.
  for (std::size_t k = 1; k + 1 < mag.size(); ++k)
    if (mag[k] > mag[best]) best = k;
  const double a = mag[best - 1], b = mag[best], c = mag[best + 1];
  // Offset of the parabola's vertex from the best bin, in bins. With a = 1, b = 3, c = 2 it is 0.5
  // x (-1) / (-3) = 0.17, towards the larger neighbour. Silence makes this 0 / 0, and the
  // resulting NaN fails any EXPECT_NEAR it reaches.
  const double delta = 0.5 * (a - c) / (a - 2 * b + c);
  return (static_cast<double>(best) + delta) * rate / static_cast<double>(n);
}

void WriteJson(const std::string& path, const nlohmann::json& doc) { test::WriteFile(path, doc.dump()); }

// Parses the file again on every call, so each test edits a copy of its own and the stock sidecar
// stays unchanged for the others.
nlohmann::json Sidecar() {
  return nlohmann::json::parse(test::ReadFile(QrtvcModel("vocoder.json")));
}

// Every engine writes capture_24000.wav into the current folder: each test
// runs in a scratch folder of its own.
class QrtvcEngineTest : public testing::Test {
 protected:
  // The folder must be changed before the test body creates an engine, because the capture file is
  // made in the current folder at that moment.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the scratch folder by the time
  // dir_ goes away.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Swallows what the load prints on standard output. googletest allows one capture per stream at
  // a time, so this must not be called while a test is capturing standard output itself.
  std::unique_ptr<QrtvcEngine> Loaded(const char* model = "vocoder.onnx", const char* json = "vocoder.json") {
    auto engine = QrtvcEngine::Create();
    testing::internal::CaptureStdout();
    const int code = engine->LoadModels(W(QrtvcModel(model)), W(QrtvcModel(json)), kPitch, kContent, kChunkNum);
    testing::internal::GetCapturedStdout();
    // EXPECT and not ASSERT, since the fatal form needs a function returning void. After a failed
    // load the engine is still returned and the test goes on with it.
    EXPECT_EQ(code, 0);
    return engine;
  }

  testkit::ScratchDir dir_;
  std::filesystem::path old_cwd_;
};

// 16 kHz chunks of a 200 Hz tone in, the 24 kHz output of every chunk out.
std::vector<float> Run16k(QrtvcEngine& engine, int chunks, const std::vector<float>& tone) {
  std::vector<float> all;
  for (int c = 0; c < chunks; ++c) {
    // Starting from zeros makes a chunk whose output was refused appear as silence in the joined
    // signal, which lowers the measured level.
    std::vector<float> out(kChunk24, 0.0f);
    // Nothing checks the length here: the tone must hold at least chunks x 1280 samples.
    engine.Process16kTo24k(tone.data() + c * kChunk16, kChunk16, out.data(), kChunk24);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

// The 48 kHz counterpart of Run16k: the tone must hold blocks x 3840 samples. Positions the
// streaming converter does not fill in a block stay zero in the joined signal. Blocks must follow
// each other on one engine, as the converter carries its state from one to the next.
std::vector<float> Run48k(QrtvcEngine& engine, int blocks, const std::vector<float>& tone) {
  std::vector<float> all;
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> out(kBlock48, 0.0f);
    engine.Process48k(tone.data() + b * kBlock48, out.data(), static_cast<int>(kBlock48));
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST_F(QrtvcEngineTest, PitchShiftMovesTheTone) {
  constexpr int kChunks = 15;
  const std::vector<float> tone16 = HarmonicTone(200, 16000, kChunks * kChunk16);
  const std::vector<float> tone48 = HarmonicTone(200, 48000, kChunks * kBlock48);
  struct Case {
    float user_pitch;
    double hz;
  };
  // The stored shift is in semitones and is twice the user's value: 6 becomes 12 semitones, one
  // octave, so 200 Hz turns into 400 Hz, and -6 gives 100 Hz.
  for (const Case c : {Case{0.0f, 200.0}, Case{6.0f, 400.0}, Case{-6.0f, 100.0}}) {
    SCOPED_TRACE(c.user_pitch);
    {
      // Each path gets a new engine, so that neither inherits the previous chunk, model states or
      // converter contents of the other.
      auto engine = Loaded();
      engine->SetPitchShift(2 * c.user_pitch);  // the bridge stores twice the setting
      const std::vector<float> out = Run16k(*engine, kChunks, tone16);
      // The pitch model needs a frame to lock on: skip the first two chunks.
      const std::vector<float> tail(out.begin() + 2 * kChunk24, out.end());
      // The tolerance is relative, because a pitch error is a ratio: 2 Hz at 100 Hz, 8 Hz at 400
      // Hz.
      EXPECT_NEAR(PeakHz(tail, 24000), c.hz, 0.02 * c.hz);
      // The level follows the frame energy (sine of the input's RMS).
      const std::vector<float> in(tone16.begin() + 2 * kChunk16, tone16.end());
      EXPECT_NEAR(Rms(tail) / Rms(in), 1.0, 0.1);
    }
    {
      auto engine = Loaded();
      engine->SetPitchShift(2 * c.user_pitch);
      const std::vector<float> out = Run48k(*engine, kChunks, tone48);
      // Three blocks are dropped here instead of two; this path also goes through the streaming 24
      // to 48 kHz converter, which the 16 kHz path does not.
      const std::vector<float> tail(out.begin() + 3 * kBlock48, out.end());
      EXPECT_NEAR(PeakHz(tail, 48000), c.hz, 0.02 * c.hz);
      EXPECT_NEAR(Rms(tail) / Rms(tone48), 1.0, 0.1);
    }
  }
}

TEST_F(QrtvcEngineTest, SpeakerEmbeddingScalesTheVoice) {
  nlohmann::json doc = Sidecar();
  // 192 equal values have the mean 0.25, and the test voice scales its output by that mean. The
  // expected ratio of 0.25 therefore relies on the stock sidecar's embedding having a mean of 1.
  doc["spk_emb"] = std::vector<float>(192, 0.25f);
  WriteJson(dir_.File("quiet.json"), doc);
  const std::vector<float> tone = HarmonicTone(200, 16000, 6 * kChunk16);
  auto loud = Loaded();
  auto quiet = QrtvcEngine::Create();
  ASSERT_EQ(quiet->LoadModels(W(QrtvcModel("vocoder.onnx")), W(dir_.File("quiet.json")), kPitch, kContent,
                              kChunkNum),
            0);
  // Both engines get the same chunks from the same start, so what happens in the first chunks
  // affects both levels alike and nothing has to be skipped.
  const std::vector<float> a = Run16k(*loud, 6, tone), b = Run16k(*quiet, 6, tone);
  EXPECT_NEAR(Rms(b) / Rms(a), 0.25, 0.01);
}

TEST(FrameRms, FrameCounts) {
  struct Case {
    std::size_t samples;
    int frame;
    std::size_t values;
  };
  // One sample too many or too few voids the whole result; no partial frame is dropped or padded.
  // Frame lengths of 0 and below must be turned away before any division by them.
  for (const Case c : {Case{1280, 160, 8}, Case{1281, 160, 0}, Case{1279, 160, 0}, Case{160, 160, 1},
                       Case{0, 160, 0}, Case{1280, 1, 1280}, Case{1280, 0, 0}, Case{1280, -160, 0}}) {
    EXPECT_EQ(FrameRms(std::vector<float>(c.samples, 0.5f), c.frame).size(), c.values)
        << c.samples << " / " << c.frame;
  }
}

TEST(FrameRms, SquaresInSingleSumInDouble) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    int frame;
    std::vector<float> rms;
  };
  // In the last case 4096 squared is 2^24, the sum is 16777219, the mean 4194304.75 and the root
  // about 2048.00018. The nearest float is one step above 2048, at 2048.00024, which is the
  // expected 0x1.000002p+11.
  const std::vector<Case> cases = {
      {"constant and sign", {0.5f, -0.5f, 0.5f, -0.5f, 3.0f, 3.0f, -3.0f, 3.0f}, 4, {0.5f, 3.0f}},
      {"silence", std::vector<float>(320, 0.0f), 160, {0.0f, 0.0f}},
      {"one loud sample", {0.0f, 0.0f, 0.0f, 2.0f}, 4, {1.0f}},
      // In double the squares give 0x1.5dbca2p-1; rounded to single first,
      // 0x1.5dbca4p-1.
      {"single-precision squares", {0x1.b09af8p-1f, 0x1.df8496p-2f}, 2, {0x1.5dbca4p-1f}},
      // A single-precision sum drops the three 1s next to 2^24 and gives 2048.
      {"double-precision sum", {4096.0f, 1.0f, 1.0f, 1.0f}, 4, {0x1.000002p+11f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = FrameRms(c.samples, c.frame);
    ASSERT_EQ(got.size(), c.rms.size()) << c.what;
    // Compared exactly, not within a tolerance: the two precision cases differ from the wrong
    // order of rounding only in the last bit of a float.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.rms[i]) << c.what << " frame " << i;
  }
  // A 160-sample sine period: RMS 1/sqrt(2) of its amplitude.
  std::vector<float> sine(160);
  // Over one full period the squares of the sine average exactly 1/2, so the frame must hold whole
  // periods for the expected 0.8 / sqrt(2), about 0.566, to apply.
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(0.8 * std::sin(2 * M_PI * i / 160.0));
  EXPECT_NEAR(FrameRms(sine, 160)[0], 0.8 / std::sqrt(2.0), 1e-6);
}

TEST_F(QrtvcEngineTest, LoadResultCodes) {
  test::WriteFile(dir_.File("junk.onnx"), "junk");
  test::WriteFile(dir_.File("junk.json"), "{ not json");
  nlohmann::json two_states = Sidecar();
  // Declares a second state, while the test voice model has an input for only one; the load must
  // notice the mismatch in the count.
  two_states["param_shapes"]["cache2"] = {4};
  WriteJson(dir_.File("two_states.json"), two_states);
  nlohmann::json no_states = Sidecar();
  no_states.erase("param_shapes");
  WriteJson(dir_.File("no_states.json"), no_states);

  // Nothing creates this path. The cases append the extension they need.
  const std::string missing = dir_.File("missing");
  const std::string vocoder = QrtvcModel("vocoder.onnx"), json = QrtvcModel("vocoder.json");
  const std::string pitch = platform::WideToUtf8(kPitch), content = platform::WideToUtf8(kContent);
  struct Case {
    const char* what;
    std::string model, sidecar, pitch, content;
    int chunk_num, code;
  };
  // Each failing case spoils one argument, so the code points to the step that refused it. -3
  // stands for both the sidecar and the voice model, and only the text on standard error can tell
  // these apart.
  const std::vector<Case> cases = {
      {"all there", vocoder, json, pitch, content, kChunkNum, 0},
      {"sidecar missing", vocoder, missing + ".json", pitch, content, kChunkNum, -3},
      {"sidecar not JSON", vocoder, dir_.File("junk.json"), pitch, content, kChunkNum, -3},
      {"pitch model missing", vocoder, json, missing + ".onnx", content, kChunkNum, -2},
      {"pitch model damaged", vocoder, json, dir_.File("junk.onnx"), content, kChunkNum, -2},
      {"voice model missing", missing + ".onnx", json, pitch, content, kChunkNum, -3},
      {"voice model damaged", dir_.File("junk.onnx"), json, pitch, content, kChunkNum, -3},
      {"content model missing", vocoder, json, pitch, missing + ".onnx", kChunkNum, -4},
      {"more states than inputs", vocoder, dir_.File("two_states.json"), pitch, content, kChunkNum, -3},
      {"state input without a state", vocoder, dir_.File("no_states.json"), pitch, content, kChunkNum, -3},
      {"no states, no state input", QrtvcModel("vocoder_stateless.onnx"), dir_.File("no_states.json"), pitch,
       content, kChunkNum, 0},
      {"chunk count 0", vocoder, json, pitch, content, 0, -1},
      {"chunk count -2", vocoder, json, pitch, content, -2, -1},
      {"chunk count 51", vocoder, json, pitch, content, 51, -1},
  };
  for (const Case& c : cases) {
    // A new engine per case is needed, since a failed load keeps what its earlier steps replaced,
    // and a successful one would leave the engine ready for the next case.
    auto engine = QrtvcEngine::Create();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = engine->LoadModels(W(c.model), W(c.sidecar), W(c.pitch), W(c.content), c.chunk_num);
    testing::internal::GetCapturedStdout();
    // Both captures have to end before the chunk below starts a new one. The text is kept to be
    // shown when the code is not the expected one.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.what << ": " << err;
    EXPECT_EQ(engine->ready(), c.code == 0) << c.what;

    // Loaded or not, a chunk never crashes; without a load it changes nothing.
    std::vector<float> out(kChunk24, 7.0f);
    const std::vector<float> tone = HarmonicTone(200, 16000, kChunk16);
    testing::internal::CaptureStdout();
    engine->Process16kTo24k(tone.data(), kChunk16, out.data(), kChunk24);
    testing::internal::GetCapturedStdout();
    if (c.code == 0) {
      EXPECT_EQ(engine->previous_chunk(), tone) << c.what;
    } else {
      EXPECT_EQ(out, std::vector<float>(kChunk24, 7.0f)) << c.what;
      std::vector<float> out48(kBlock48, 7.0f);
      const std::vector<float> in48(kBlock48, 0.1f);
      engine->Process48k(in48.data(), out48.data(), static_cast<int>(kBlock48));
      EXPECT_EQ(out48, std::vector<float>(kBlock48, 7.0f)) << c.what;
      // Called directly, without a buffer to fill, an engine that is not ready still hands the
      // chunk back as the input of the result.
      const QrtvcChunkResult r = engine->ConvertChunk16k(tone, 0.0f, {});
      EXPECT_EQ(r.input, tone) << c.what;
      EXPECT_TRUE(r.output.empty()) << c.what;
    }
  }
}

TEST_F(QrtvcEngineTest, FailedReloadKeepsTheVoice) {
  auto engine = Loaded();
  const std::vector<float> tone = HarmonicTone(200, 16000, 3 * kChunk16);
  // Two chunks bring the voice model's state from 0 to 2, so a reset or a skipped run would show
  // in the checks below.
  Run16k(*engine, 2, tone);
  const std::vector<float> previous = engine->previous_chunk();
  const std::vector<float> speaker = engine->speaker_embedding();
  ASSERT_EQ(speaker.size(), 192u);

  // The sidecar is the first thing a load reads, so this failure comes before anything is
  // replaced. Failures in later steps do not keep the old voice in this way.
  EXPECT_EQ(engine->LoadModels(W(QrtvcModel("vocoder.onnx")), W(dir_.File("missing.json")), kPitch, kContent,
                               kChunkNum),
            -3);
  EXPECT_EQ(engine->previous_chunk(), previous);
  EXPECT_EQ(engine->speaker_embedding(), speaker);
  EXPECT_EQ(engine->acoustic_model().states().buffers.at(0), std::vector<float>(6, 2.0f));
  // It goes on converting where it stood.
  std::vector<float> out(kChunk24, 0.0f);
  engine->Process16kTo24k(tone.data() + 2 * kChunk16, kChunk16, out.data(), kChunk24);
  EXPECT_GT(Rms(out), 0.05);
  // 3 and not 1: the run continued from the state reached before the failed load.
  EXPECT_EQ(engine->acoustic_model().states().buffers.at(0), std::vector<float>(6, 3.0f));
}

TEST_F(QrtvcEngineTest, MalformedStateShapesRaiseAndLeaveTheVoiceModelIdle) {
  auto engine = Loaded();
  nlohmann::json doc = Sidecar();
  // A bare number where shapes by name are expected: the sidecar is valid JSON, so the load passes
  // the -3 check and raises while it reads the shapes.
  doc["param_shapes"] = 5;
  WriteJson(dir_.File("bad.json"), doc);
  EXPECT_THROW(engine->LoadModels(W(QrtvcModel("vocoder.onnx")), W(dir_.File("bad.json")), kPitch, kContent,
                                  kChunkNum),
               nlohmann::json::exception);
  // The session of the earlier load stays, but it takes a state the failed
  // load no longer has: its runs are refused, not fed a missing buffer.
  EXPECT_TRUE(engine->acoustic_model().states().buffers.empty());
  const std::vector<float> tone = HarmonicTone(200, 16000, kChunk16);
  std::vector<float> out(kChunk24, 7.0f);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  engine->Process16kTo24k(tone.data(), kChunk16, out.data(), kChunk24);
  // That this line is printed at all shows the engine still counts as ready from its first load;
  // otherwise the chunk would have done nothing. The 0 is the empty audio of the refused run.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "audio_callback_16k_to_24k size mismatch: 0 vs 1920\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "modelRun exception: the voice model does not take the sidecar's 0 states\n");
  EXPECT_EQ(out, std::vector<float>(kChunk24, 7.0f));
}

TEST_F(QrtvcEngineTest, SidecarWithoutSpeakerEmbedding) {
  nlohmann::json doc = Sidecar();
  doc.erase("spk_emb");
  doc.erase("pitchmodel_encryption");
  WriteJson(dir_.File("voice.json"), doc);
  auto engine = QrtvcEngine::Create();
  testing::internal::CaptureStdout();
  // A missing embedding does not fail the load. It only shows up at each chunk, when the voice
  // model compares 0 values with the 192 it takes.
  EXPECT_EQ(engine->LoadModels(W(QrtvcModel("vocoder.onnx")), W(dir_.File("voice.json")), kPitch, kContent,
                               kChunkNum),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Field 'pitchmodel_encryption' does not exist.\n");
  EXPECT_TRUE(engine->speaker_embedding().empty());

  const std::vector<float> tone = HarmonicTone(200, 16000, 2 * kChunk16);
  for (int c = 0; c < 2; ++c) {
    std::vector<float> out(kChunk24, 7.0f);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine->Process16kTo24k(tone.data() + c * kChunk16, kChunk16, out.data(), kChunk24);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "audio_callback_16k_to_24k size mismatch: 0 vs 1920\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "modelRun exception: the speaker embedding has 0 values, 192 expected\n");
    EXPECT_EQ(out, std::vector<float>(kChunk24, 7.0f));
  }
  // Still 0 after two chunks: a refused run does not advance the state.
  EXPECT_EQ(engine->acoustic_model().states().buffers.at(0), std::vector<float>(6, 0.0f));
}

TEST_F(QrtvcEngineTest, CaptureFileIsAHeaderOnly) {
  // Appends the lowest bytes of v, least significant first, as WAV files need: 24000 is 0x5DC0 and
  // is written as C0 5D 00 00.
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string header = "RIFF";
  // The RIFF size counts what follows its own field: 44 - 8 = 36 bytes while there are no samples.
  le(header, 36, 4);
  header += "WAVEfmt ";
  le(header, 16, 4);
  le(header, 1, 2);       // PCM
  le(header, 1, 2);       // channels
  le(header, 24000, 4);   // rate
  // Rate times block size: 24000 x 4 bytes for one 32-bit channel.
  le(header, 96000, 4);   // byte rate
  le(header, 4, 2);       // block align
  le(header, 32, 2);      // bits
  header += "data";
  le(header, 0, 4);
  ASSERT_EQ(header.size(), 44u);

  const std::string file = dir_.File("capture_24000.wav");
  // Longer than the header, so that a file that was overwritten but not truncated would keep some
  // of the old bytes and fail the comparison.
  test::WriteFile(file, std::string(100, 'x'));
  {
    auto first = Loaded();
    EXPECT_EQ(test::ReadFile(file), header);
    // Converting writes nothing into it.
    Run16k(*first, 2, HarmonicTone(200, 16000, 2 * kChunk16));
    test::WriteFile(file, std::string(60, 'y'));
    auto second = QrtvcEngine::Create();  // truncates it again
    EXPECT_EQ(test::ReadFile(file), header);
  }
  // Both engines are destroyed by now; closing the file adds nothing and leaves the sizes in the
  // header at 0.
  EXPECT_EQ(test::ReadFile(file), header);

  // A folder where the file cannot be made: the engine works as usual.
  std::filesystem::remove(file);
  // A folder of the same name blocks the file even for a user with full rights, which removing
  // write permission would not.
  std::filesystem::create_directory(file);
  auto engine = Loaded();
  std::vector<float> out(kChunk24, 0.0f);
  const std::vector<float> tone = HarmonicTone(200, 16000, 3 * kChunk16);
  Run16k(*engine, 2, tone);
  engine->Process16kTo24k(tone.data() + 2 * kChunk16, kChunk16, out.data(), kChunk24);
  EXPECT_GT(Rms(out), 0.05);
}

TEST_F(QrtvcEngineTest, BlockSizesAndWrongSizedOutputs) {
  auto engine = Loaded();
  // 3,841 samples at 48 kHz: a chunk of 1,280 at 16 kHz (any other length
  // would fail the content model).
  const std::vector<float> in = HarmonicTone(200, 48000, 3841);
  std::vector<float> out(3841, 0.0f);
  // 3841 / 3 rounds down to 1280, so the extra sample does not reach the models.
  engine->Process48k(in.data(), out.data(), 3841);
  EXPECT_EQ(engine->previous_chunk().size(), kChunk16);
  EXPECT_EQ(engine->acoustic_model().states().buffers.at(0), std::vector<float>(6, 1.0f));

  // An output of another length than the caller expects is reported, not
  // copied; the chunk still becomes the previous one.
  const std::vector<float> tone = HarmonicTone(200, 16000, kChunk16);
  std::vector<float> out24(kChunk24, 7.0f);
  testing::internal::CaptureStdout();
  // Asks for 1919 samples while the pipeline makes 1920. No part of the audio is copied, not even
  // the part that would fit.
  engine->Process16kTo24k(tone.data(), kChunk16, out24.data(), kChunk24 - 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "audio_callback_16k_to_24k size mismatch: 1920 vs 1919\n");
  EXPECT_EQ(out24, std::vector<float>(kChunk24, 7.0f));
  EXPECT_EQ(engine->previous_chunk(), tone);

  // A chunk of another length: the content model refuses it, nothing moves.
  const std::vector<float> previous = engine->previous_chunk();
  // The 1279 samples raise an exception in the content model, before the engine replaces its
  // previous chunk.
  EXPECT_THROW(engine->Process16kTo24k(tone.data(), kChunk16 - 1, out24.data(), kChunk24), std::invalid_argument);
  EXPECT_EQ(engine->previous_chunk(), previous);

  // A voice model whose next state is larger than the state: reported, the
  // state is not written and no audio comes out.
  auto wide = Loaded("vocoder_wide_state.onnx");
  std::vector<float> out48(kBlock48, 7.0f);
  const std::vector<float> in48 = HarmonicTone(200, 48000, kBlock48);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  wide->Process16kTo24k(tone.data(), kChunk16, out24.data(), kChunk24);
  wide->Process48k(in48.data(), out48.data(), static_cast<int>(kBlock48));
  // One line for two failed runs: only Process16kTo24k reports a wrong size. Process48k leaves its
  // buffer alone without a word, while the voice model's reason is printed for both.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "audio_callback_16k_to_24k size mismatch: 0 vs 1920\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "modelRun exception: model output 1 (state) has 7 values, 6 expected\n"
            "modelRun exception: model output 1 (state) has 7 values, 6 expected\n");
  EXPECT_EQ(out24, std::vector<float>(kChunk24, 7.0f));
  EXPECT_EQ(out48, std::vector<float>(kBlock48, 7.0f));
  EXPECT_EQ(wide->acoustic_model().states().buffers.at(0), std::vector<float>(6, 0.0f));
}

TEST_F(QrtvcEngineTest, StatesAndPreviousChunkAdvancePerChunk) {
  auto engine = Loaded();
  EXPECT_EQ(engine->previous_chunk(), std::vector<float>(kChunk16, 0.0f));
  // Held as a reference, so the loops below see each new state without asking the engine again.
  const QrtvcStateList& states = engine->acoustic_model().states();
  ASSERT_EQ(states.buffers.size(), 1u);
  EXPECT_EQ(states.shapes.at(0), (std::vector<std::int64_t>{2, 3}));

  const std::vector<float> tone16 = HarmonicTone(200, 16000, 3 * kChunk16);
  const std::vector<float> tone48 = HarmonicTone(200, 48000, 2 * kBlock48);
  // Large enough for both paths; the 16 kHz calls fill only the first 1920 samples.
  std::vector<float> out(kBlock48);
  for (int c = 0; c < 3; ++c) {
    engine->Process16kTo24k(tone16.data() + c * kChunk16, kChunk16, out.data(), kChunk24);
    // The test model adds 1 per run, so the value counts the runs: exactly one per chunk, none
    // skipped or repeated.
    EXPECT_EQ(states.buffers[0], std::vector<float>(6, float(c + 1)));
    EXPECT_EQ(engine->previous_chunk(),
              std::vector<float>(tone16.begin() + c * kChunk16, tone16.begin() + (c + 1) * kChunk16));
  }
  for (int b = 0; b < 2; ++b) {
    engine->Process48k(tone48.data() + b * kBlock48, out.data(), static_cast<int>(kBlock48));
    // Goes on from the 3 runs above, to 4 and 5: both entry points advance the same voice state.
    EXPECT_EQ(states.buffers[0], std::vector<float>(6, float(4 + b)));
  }
  // A new load starts the voice over.
  testing::internal::CaptureStdout();
  ASSERT_EQ(engine->LoadModels(W(QrtvcModel("vocoder.onnx")), W(QrtvcModel("vocoder.json")), kPitch, kContent,
                               kChunkNum),
            0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine->acoustic_model().states().buffers.at(0), std::vector<float>(6, 0.0f));
  EXPECT_EQ(engine->previous_chunk(), std::vector<float>(kChunk16, 0.0f));
}

TEST_F(QrtvcEngineTest, PitchModelWithTooFewFramesIsRefused) {
  auto engine = QrtvcEngine::Create();
  testing::internal::CaptureStdout();
  // The load succeeds, because the number of F0 values only becomes known when the model runs on a
  // chunk.
  ASSERT_EQ(engine->LoadModels(W(QrtvcModel("vocoder.onnx")), W(QrtvcModel("vocoder.json")),
                               W(QrtvcModel("pitch_short.onnx")), kContent, kChunkNum),
            0);
  testing::internal::GetCapturedStdout();
  const std::vector<float> tone = HarmonicTone(200, 16000, kChunk16);
  std::vector<float> out(kChunk24, 7.0f);
  // Written out instead of using EXPECT_THROW in order to check the message too. A chunk has 1280
  // / 160 = 8 frames, and this model answers one value less.
  try {
    engine->Process16kTo24k(tone.data(), kChunk16, out.data(), kChunk24);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the pitch model answered 7 F0 values for 8 frames");
  }
  EXPECT_EQ(out, std::vector<float>(kChunk24, 7.0f));
  // The chunk was given up before the voice model ran, so neither the previous chunk nor the state
  // may have moved.
  EXPECT_EQ(engine->previous_chunk(), std::vector<float>(kChunk16, 0.0f));
  EXPECT_EQ(engine->acoustic_model().states().buffers.at(0), std::vector<float>(6, 0.0f));
}

TEST_F(QrtvcEngineTest, TimingHookSeesEveryStage) {
  auto engine = Loaded();
  std::vector<std::string> labels;
  // The hook is a plain function pointer, so the lambda cannot capture anything; the list reaches
  // it through the context pointer and must outlive the last chunk processed.
  engine->SetTimingHook(
      [](void* context, const char* label, std::int64_t begin, std::int64_t end) {
        EXPECT_LE(begin, end) << label;
        static_cast<std::vector<std::string>*>(context)->push_back(label);
      },
      &labels);
  const std::vector<float> tone = HarmonicTone(200, 48000, kBlock48);
  std::vector<float> out(kBlock48);
  // Passes the first 1280 samples of a 48 kHz tone as 16 kHz audio. The pitch is then a third of
  // 200 Hz, which does not matter, as only the labels are checked.
  engine->Process16kTo24k(tone.data(), kChunk16, out.data(), kChunk24);
  engine->Process48k(tone.data(), out.data(), static_cast<int>(kBlock48));
  // The order in which intervals end: the three models first, then the pipeline around them, and
  // last the whole call. Both entry points report the same five.
  const std::vector<std::string> chunk = {"content_model_ time ", "pitch_model_ time ", "acoustic_model_ time ",
                                          "vc_chunk_16k time ", "vc_chunk "};
  std::vector<std::string> want = chunk;
  want.insert(want.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(labels, want);
}

}  // namespace
}  // namespace qm::convbridge
