// The voice model runner: the session cache, the signal helpers and the
// three networks end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "Logger.h"
#include "SignalTools.h"
#include "SvcKernel.h"
#include "VoiceModel.h"
#include "runtime_test_util.h"
#include "testkit/Signals.h"

namespace SvcVoiceChanger {
namespace {

using qm::test::Model16;

// Tests the voice model runner apart from the kernel: which sessions the cache shares, the
// resampling and pitch helpers as tables of input and result, and then complete conversions. A
// model is built from a voice and a content network, both taken from the cache when their path is
// already there. Infer takes a window of samples with its parameters and returns the rendered
// sound or throws. The cache and its count of created sessions belong to the process, so tests
// compare the count with a value read at their start, and the cache is emptied after each test.
constexpr int kRate = 48000;

class Runner : public ::testing::Test {
 protected:
  // A logger installed by an earlier test is removed here, before the next one starts.
  void SetUp() override { SetLogger(nullptr); }
  void TearDown() override { ModelCacheClear(); }
};

std::unique_ptr<RVCModel> Make(const std::string& voice, const std::string& content = "content_256.onnx",
                               int rate = 40000, int hidden = 256, int speakers = 1) {
  // The first 0 after the speaker count is the provider, the CPU.
  return std::make_unique<RVCModel>(Model16(voice), Model16(content), rate, 320, hidden, speakers, 0, 0, 1);
}

InferParams At(int samplerate, int window_length = 0) {
  InferParams p;
  p.samplerate = samplerate;
  p.window_length = window_length;
  return p;
}

TEST_F(Runner, ContentSessionIsSharedUntilItsEntryIsErased) {
  // The counter keeps growing through the run, so only differences from this value mean anything.
  const std::size_t created = ModelCacheSessionsCreated();
  auto first = Make("voice_256_40000.onnx");
  EXPECT_EQ(ModelCacheSessionsCreated(), created + 2);
  auto second = Make("voice_256_48000.onnx");
  // One more, not two: the voice network is new but the content network comes from the cache.
  EXPECT_EQ(ModelCacheSessionsCreated(), created + 3);
  EXPECT_EQ(second->content_session(), first->content_session());
  EXPECT_NE(second->voice_session(), first->voice_session());

  ModelCacheErase(Model16("not_cached.onnx"));
  // Two voice networks and one content network; erasing an unknown path removed nothing.
  EXPECT_EQ(ModelCacheSize(), 3u);

  ModelCacheErase(Model16("content_256.onnx"));
  EXPECT_EQ(ModelCacheSize(), 2u);
  auto third = Make("voice_256_48000.onnx");
  // Only the erased content network is created again; the voice network is still cached.
  EXPECT_EQ(ModelCacheSessionsCreated(), created + 4);
  EXPECT_NE(third->content_session(), first->content_session());
  EXPECT_EQ(third->voice_session(), second->voice_session());
}

TEST_F(Runner, CachedSessionsOutliveTheModelsThatMadeThem) {
  // The first model's environment and options end with it; its sessions stay
  // in the cache and serve the next model and kernel.
  auto first = Make("voice_256_40000.onnx");
  first.reset();
  const std::size_t created = ModelCacheSessionsCreated();
  auto kernel = std::make_unique<SvcKernel>();
  kernel->Configure({kRate, 4800, 960, 240, 240, 4800});
  kernel->SetRefreshFn(nullptr);
  ASSERT_EQ(kernel->LoadModel(Model16("voice_256_40000.onnx"), Model16("content_256.onnx"), u"", 40000, 320, 256,
                              1, 0, 1, 0),
            kOk);
  // No new session: the load was served by what the destroyed model left in the cache.
  EXPECT_EQ(ModelCacheSessionsCreated(), created);
  std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, 4800), out(4800);
  EXPECT_EQ(kernel->Infer(out.data(), in.data(), 4800), kOk);
  kernel.reset();  // the kernel before the cache
  auto again = Make("voice_256_40000.onnx");
  EXPECT_EQ(again->Infer(std::vector<float>(9600, 0.1f), At(kRate)).empty(), false);
  again.reset();
  ModelCacheClear();
}

TEST_F(Runner, ResampleLinearTable) {
  struct Case {
    std::vector<float> x;
    int from, to;
    std::vector<float> want;
  };
  // Output length is floor(n * to / from), and sample i is read at position i * from / to. For 0,
  // 2, 4 at double rate the last position is 2.5, where the line from 2 to 4 continues to 5.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, 48000, 16000, {1, 4}},    // every third sample
      {{1, 2, 3}, 16000, 16000, {1, 2, 3}},             // unchanged
      {{0, 2, 4}, 8000, 16000, {0, 1, 2, 3, 4, 5}},     // past the end: the last line goes on
      {{5}, 8000, 24000, {5, 5, 5}},
      {{}, 48000, 16000, {}},
      {{1, 2}, 48000, 16000, {}},                        // floor(2 / 3) = 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x.size() << " samples " << c.from << " -> " << c.to);
    EXPECT_EQ(ResampleLinear(c.x, c.from, c.to), c.want);
  }
  // 34400 / 3 = 11466.67, rounded down.
  EXPECT_EQ(ResampleLinear(std::vector<float>(34400), 48000, 16000).size(), 11466u);
  EXPECT_THROW(ResampleLinear({1, 2}, 0, 16000), std::invalid_argument);
  EXPECT_THROW(ResampleLinear({1, 2}, 16000, -1), std::invalid_argument);
}

TEST_F(Runner, F0CurveTables) {
  struct Resize {
    std::vector<float> f;
    std::size_t n;
    std::vector<float> want;
  };
  // Positions are spread from the first value to the last, so two values stretched to three are
  // read at 0, 0.5 and 1. Where one of the two neighbours is 0 the other is taken unmixed, since
  // averaging with 0 would invent a pitch. No input gives zeros.
  for (const Resize& c : std::vector<Resize>{
           {{200, 0, 0, 0, 300}, 5, {200, 0, 0, 300, 300}},  // an unvoiced value takes its voiced neighbour
           {{100, 200}, 3, {100, 150, 200}},
           {{100, 0}, 3, {100, 100, 0}},  // an unvoiced neighbour gives the voiced one
           {{0, 300}, 3, {300, 300, 300}},
           {{120}, 3, {120, 120, 120}},
           {{100, 200, 300}, 1, {100}},
           {{}, 3, {0, 0, 0}},
           {{5}, 0, {}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.f.size() << " -> " << c.n);
    EXPECT_EQ(ResizeF0(c.f, c.n), c.want);
  }

  struct Fill {
    std::vector<float> f, want;
  };
  // Gaps are filled in place by a straight line: from 200 to 300 over four steps is 25 a step. A
  // gap that runs to the end heads for 0 just past it, so 200, 0 becomes 200, 100. Values as small
  // as 5e-5 count as unvoiced.
  for (const Fill& c : std::vector<Fill>{
           {{200, 0, 0, 0, 300}, {200, 225, 250, 275, 300}},
           {{200, 0}, {200, 100}},
           {{0, 0, 300}, {0, 150, 300}},  // the first value stays
           {{100, 5e-5f, 200}, {100, 150, 200}},
           {{100, 200}, {100, 200}},
           {{}, {}},
       }) {
    std::vector<float> f = c.f;
    FillUnvoicedRuns(f);
    EXPECT_EQ(f, c.want);
  }

  struct Coarse {
    float f0;
    std::int64_t bin;
  };
  // Bins stay within 1 to 255, and NaN goes to 1. The scale is not linear: 220 Hz falls in bin 60,
  // where a straight line from 50 to 1100 Hz would give about 42.
  for (const Coarse& c : {Coarse{0, 1}, Coarse{50, 1}, Coarse{30, 1}, Coarse{-900, 1}, Coarse{220, 60},
                          Coarse{440, 122}, Coarse{1100, 255}, Coarse{5000, 255},
                          Coarse{std::numeric_limits<float>::quiet_NaN(), 1}}) {
    SCOPED_TRACE(c.f0);
    EXPECT_EQ(CoarsePitch(c.f0), c.bin);
  }

  struct Shift {
    float semitones, factor;
  };
  // Shifts smaller than one semitone either way, and NaN, leave the curve alone; otherwise the
  // factor is 2^(semitones / 12). An unvoiced 0 stays 0.
  for (const Shift& c : {Shift{0, 1}, Shift{0.5f, 1}, Shift{-0.9f, 1}, Shift{12, 2}, Shift{-12, 0.5f},
                         Shift{1.5f, std::pow(2.0f, 1.5f / 12.0f)},
                         Shift{std::numeric_limits<float>::quiet_NaN(), 1}}) {
    SCOPED_TRACE(c.semitones);
    std::vector<float> f{100, 0, 250};
    ApplyPitchShift(f, c.semitones);
    EXPECT_FLOAT_EQ(f[0], 100 * c.factor);
    EXPECT_EQ(f[1], 0.0f);
    EXPECT_FLOAT_EQ(f[2], 250 * c.factor);
  }
}

TEST_F(Runner, ModelRateBelow2000IsTreatedAs2000) {
  auto model = Make("voice_256_2000.onnx", "content_256.onnx", 1000);
  EXPECT_EQ(model->model_samplerate(), 2000);
  // The size arguments keep the rate as it was given; only the rate used for rendering is raised.
  EXPECT_EQ(model->size_args().model_samplerate, 1000);
  // 2000 Hz output brought to 48 kHz covers the window (a model taken at
  // 1000 Hz would come out twice as long).
  const std::vector<float> y = model->Infer(qm::test::Sine(220.0, 0.5, kRate, 24000), At(kRate));
  // The tolerance of 480 samples is 10 ms at 48 kHz.
  EXPECT_NEAR(double(y.size()), 24000.0, 480.0);
}

TEST_F(Runner, OutputPitchFollowsTheShift) {
  const std::size_t window = 36960;  // the bridge's default window at 48 kHz
  const std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, window);
  for (float shift : {0.0f, 12.0f, -12.0f, 7.0f, 0.5f}) {
    SCOPED_TRACE(shift);
    auto model = Make("voice_256_40000.onnx");
    InferParams p = At(kRate, int(window));
    p.pitch = shift;
    const std::vector<float> y = model->Infer(in, p);
    ASSERT_GE(y.size(), window);
    // Seven semitones give 220 * 2^(7/12), about 329.6 Hz, while 0.5 is below one semitone and
    // leaves 220.
    const double want = 220.0 * (std::fabs(shift) < 1.0f ? 1.0 : std::pow(2.0, shift / 12.0));
    // Measured from the middle of the window, away from the edges of the rendering.
    EXPECT_NEAR(qm::testkit::ZeroCrossingFrequency(y.data() + window / 2, window / 3, kRate), want, want * 0.01);
  }
}

TEST_F(Runner, SpeakerIsClampedToTheModelsSpeakers) {
  const std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, 24000);
  auto model = Make("voice_256_48000.onnx", "content_256.onnx", 48000, 256, 3);
  struct Case {
    int speaker;
    double amplitude;
  };
  // Speaker s renders 0.1 * (s + 1). With three speakers -4 becomes 0 and 10 becomes 2.
  for (const Case c : {Case{-4, 0.1}, Case{0, 0.1}, Case{1, 0.2}, Case{2, 0.3}, Case{10, 0.3}}) {
    SCOPED_TRACE(c.speaker);
    InferParams p = At(kRate);
    p.speaker = c.speaker;
    const std::vector<float> y = model->Infer(in, p);
    EXPECT_NEAR(qm::testkit::Peak(y.data() + 12000, 9600), c.amplitude, 0.005);
  }
}

TEST_F(Runner, NoiseStreamRunsOnUntilANewSeed) {
  // The noise model renders each 10 ms frame's mean of the 192 noise values.
  auto model = Make("noise_256_16000.onnx", "content_256.onnx", 16000);
  const std::vector<float> window(16000, 0.1f);
  const auto run = [&](std::int64_t seed, float scale) {
    InferParams p = At(16000);
    p.seed = seed;
    p.noise_scale = scale;
    return model->Infer(window, p);
  };
  const std::vector<float> a = run(7, 0.3f);
  EXPECT_NE(run(7, 0.3f), a);
  EXPECT_NE(run(8, 0.3f), a);
  // Equal to the first run because seed 8 came in between, which makes 7 a new seed again.
  // Reordering these calls changes what they prove.
  EXPECT_EQ(run(7, 0.3f), a);
  // Switches the seed away once more, so the next run restarts stream 7 and differs from the first
  // only in scale.
  run(8, 0.3f);
  const std::vector<float> doubled = run(7, 0.6f);
  ASSERT_EQ(doubled.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(doubled[i], 2.0f * a[i], 1e-6f);
  for (float v : run(9, 0.0f)) ASSERT_EQ(v, 0.0f);
}

TEST_F(Runner, ContentWidthMustMatchTheHiddenSize) {
  struct Case {
    const char* voice;
    const char* content;
    int hidden;
    const char* error;
  };
  // In the third row the content width 768 disagrees with the declared 256 and is reported as a
  // mismatch. In the last row both are 256, so that check passes and the error comes from a later
  // step, as the voice network expects 768.
  for (const Case c : {Case{"voice_256_40000.onnx", "content_256.onnx", 256, nullptr},
                       Case{"voice_768_40000.onnx", "content_768.onnx", 768, nullptr},
                       Case{"voice_256_40000.onnx", "content_768.onnx", 256, "HiddenUnitKDims MisMatch"},
                       Case{"voice_768_40000.onnx", "content_256.onnx", 256, "Locate: hubert\n"}}) {
    SCOPED_TRACE(::testing::Message() << c.voice << " " << c.content << " " << c.hidden);
    auto model = Make(c.voice, c.content, 40000, c.hidden);
    const std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, 9600);
    if (!c.error) {
      EXPECT_GE(model->Infer(in, At(kRate, 9600)).size(), 9600u);
      continue;
    }
    try {
      // Building the model succeeds even with the wrong width; the error appears on the first
      // conversion.
      model->Infer(in, At(kRate));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST_F(Runner, RuntimeWarningsReachTheLogger) {
  using Lines = qm::test::LogLines<3>;
  // Set before the model is built, because the runtime warns while it creates the session.
  SetLogger(&Lines::Fn);
  auto model = Make("voice_256_40000.onnx", "content_256_warn.onnx");
  bool seen = false;
  for (const std::string& line : Lines::Take()) {
    // Other runtime messages may arrive too, so lines without this text are skipped.
    if (line.find("appears in graph inputs") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(line.rfind("[onnxruntime; In ", 0), 0u) << line;
    EXPECT_NE(line.find("; BySvcVoiceChanger] Initializer"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen);
}

TEST_F(Runner, ProvidersOtherThanTheCpuFail) {
  struct Case {
    int provider;
    const char* error;
  };
  for (const Case c : {Case{1, "DML Provider Not Found"}, Case{2, "Execution Provider 2 Not Supported"},
                       Case{-1, "Execution Provider -1 Not Supported"}}) {
    try {
      // The constructor itself has to throw; reaching the next line is a failure.
      RVCModel(Model16("voice_256_40000.onnx"), Model16("content_256.onnx"), 40000, 320, 256, 1, c.provider, 0, 1);
      ADD_FAILURE() << "provider " << c.provider << " loaded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A refused provider must leave no session behind in the cache.
  EXPECT_EQ(ModelCacheSize(), 0u);
}

}  // namespace
}  // namespace SvcVoiceChanger
