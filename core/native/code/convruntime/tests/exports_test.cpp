// The C interface of libConvRuntime.so, used as the bridge uses it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "convruntime/ConvRuntime.h"
#include "runtime_test_util.h"
#include "testkit/ScratchDir.h"
#include "testkit/Signals.h"

namespace {

using qm::test::LogLines;
using qm::test::Model16;
using qm::test::U16;
namespace fs = std::filesystem;

using Log1 = LogLines<1>;
using Log2 = LogLines<2>;

// Drives the runtime through its exported C functions and checks return codes, captured log lines
// and the level or pitch of the output. The fixture makes kernels, loads the small test models
// into them and feeds sound through SvcInferWithBuffer block by block. The logger and the model
// cache belong to the process, not to a kernel, so they are reset around each test and a test must
// leave nothing behind for the next. Several tests depend on the order of their calls, because a
// model file is deleted between two loads to show whether the cache or the disk served the second.
constexpr int kRate = 48000;
// 0.1 s blocks and a short window, so that a test runs quickly.
constexpr std::uint32_t kBlock = 4800, kFade = 960, kSearch = 240, kDelay = 240, kExtra = 4800;

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured lines are static, one store per template argument, so lines left by an earlier
    // test would be counted in this one.
    Log1::Take();
    Log2::Take();
    SvcRtSetLoggerFunction(&Log1::Fn);
  }
  void TearDown() override {
    // Kernels go first, then the cached sessions, and the logger last, so a message logged while
    // they are torn down still has a receiver. A test that destroys a kernel itself has to clear
    // kernels_, or the same pointer would be destroyed twice here.
    for (void* k : kernels_) SvcRtDestoryKernel(k);
    SvcDestoryAllModelCache();
    SvcRtSetLoggerFunction(nullptr);
  }

  void* NewKernel(std::uint32_t block = kBlock, std::uint32_t fade = kFade, std::uint32_t search = kSearch,
                  std::uint32_t delay = kDelay, std::uint32_t extra = kExtra) {
    void* k = nullptr;
    EXPECT_EQ(SvcRtConstructKernel(&k, 0, kRate, block, fade, search, delay, extra), 0);
    EXPECT_NE(k, nullptr);
    // Recorded even if construction failed, since destroying null is a tested no-op that returns
    // 0.
    kernels_.push_back(k);
    return k;
  }

  static std::int32_t Load(void* k, const std::u16string& voice, const std::u16string& content,
                           std::int32_t provider = 0) {
    // The rate 40000 and the size 256 agree with the model file names used by the callers; the
    // model has one speaker, so index 0 is its whole range.
    return SvcRtLoadModel(k, voice.c_str(), content.c_str(), u"f0.onnx", 40000, 320, 256, 1, provider, 1, 0);
  }
  static std::int32_t LoadGood(void* k) {
    return Load(k, Model16("voice_256_40000.onnx"), Model16("content_256.onnx"));
  }

  // Runs `in` through the kernel block by block; the output in one vector.
  static std::vector<float> Run(void* k, const std::vector<float>& in, std::uint32_t block = kBlock) {
    std::vector<float> out(in.size());
    // Whole blocks only: a remainder shorter than a block is not fed, and its part of the output
    // stays at the vector's initial zero.
    for (std::size_t at = 0; at + block <= in.size(); at += block)
      EXPECT_EQ(SvcInferWithBuffer(k, out.data() + at, in.data() + at, block), 0);
    return out;
  }

  // Peak of the last block of a 220 Hz tone at half scale run through `k`
  // (volume matching off): the dry signal keeps 0.5, the voice model renders
  // 0.1 for speaker 0.
  static double LastBlockPeak(void* k) {
    SvcEnableVolume(k, 0);
    const std::vector<float> out = Run(k, qm::test::Sine(220.0, 0.5, kRate, 4 * kBlock));
    // Output lags the input by at most delay + search + crossfade = 240 + 240 + 960 = 1440
    // samples, so the fourth block of 4800 lies well past the silent start.
    return qm::testkit::Peak(out.data() + 3 * kBlock, kBlock);
  }

  std::vector<void*> kernels_;
};

TEST_F(Exports, DestroyOfNullIsZero) { EXPECT_EQ(SvcRtDestoryKernel(nullptr), 0); }

TEST_F(Exports, InferBeforeLoadDelaysTheInputAndLogsItsTime) {
  // Without a search range the offset is 0: the output is the input delayed
  // by delay + crossfade, the fades joining the frames seamlessly.
  void* k = NewKernel(kBlock, kFade, 0, kDelay, kExtra);
  // A fixed seed keeps the run repeatable, and noise, unlike a tone, shows a shift of even one
  // sample.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> in(6 * kBlock);
  for (float& v : in) v = u(rng);
  const std::vector<float> out = Run(k, in);
  // 240 + 960 = 1200, so output sample 1200 must equal input sample 0.
  const std::size_t d = kDelay + kFade;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float want = i < d ? 0.0f : in[i - d];
    ASSERT_NEAR(out[i], want, 1e-5f) << "sample " << i;
  }
  // The default timing callback: one line per call.
  const auto lines = Log1::Take();
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("Infer Preprocess And Postprocess Cost Time: ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "ms");
  }
}

struct Seen {
  // Filled by lambdas without captures, which convert to the plain function pointers the C
  // interface takes; what they see therefore has to go through a global.
  const float* in = nullptr;
  std::uint64_t n = 0, frame_count = 0;
  void* kernel = nullptr;
  int pre = 0, post = 0;
};
Seen g_seen;

TEST_F(Exports, CallbacksSeeTheBlockAndTheFrame) {
  g_seen = Seen{};
  void* k = NewKernel();
  SvcRtSetRefleshFn(k, nullptr);
  SvcRtSetPreprocessFn(k, [](const float* in, std::uint64_t n, void* kernel) {
    g_seen.in = in;
    g_seen.n = n;
    g_seen.kernel = kernel;
    ++g_seen.pre;
  });
  // The frame is handed over before volume matching and the gate: silencing
  // it silences the output.
  SvcRtSetPostprocessFn(k, [](float* frame, std::uint64_t count) {
    g_seen.frame_count = count;
    for (std::uint64_t i = 0; i < count; ++i) frame[i] = 0.0f;
    ++g_seen.post;
  });
  const std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, kBlock);
  // Starting at 1 shows that the zeros checked below were really written.
  std::vector<float> out(kBlock, 1.0f);
  // A block holds 4800 * 220 / 48000 = 22 whole periods, so feeding the same block again continues
  // the tone without a jump.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SvcInferWithBuffer(k, out.data(), in.data(), kBlock), 0);
  EXPECT_EQ(g_seen.in, in.data());
  EXPECT_EQ(g_seen.n, kBlock);
  EXPECT_EQ(g_seen.kernel, k);
  // 960 + 4800 = 5760 samples: the frame is longer than a block by the tail kept for the next
  // cross-fade.
  EXPECT_EQ(g_seen.frame_count, kFade + kBlock);
  for (float v : out) ASSERT_EQ(v, 0.0f);

  SvcRtSetPreprocessFn(k, nullptr);
  SvcRtSetPostprocessFn(k, nullptr);
  // The kept tail was silenced by the callback, so this block fades in over 960 samples and the
  // peak is found in the rest.
  ASSERT_EQ(SvcInferWithBuffer(k, out.data(), in.data(), kBlock), 0);
  EXPECT_EQ(g_seen.pre, 3);
  EXPECT_EQ(g_seen.post, 3);
  EXPECT_GT(qm::testkit::Peak(out.data(), kBlock), 0.4);
}

TEST_F(Exports, FailedLoadsAnswerFourLogTheCauseAndKeepTheModel) {
  const qm::testkit::ScratchDir scratch("qm-convrt");
  const fs::path dir(scratch.path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(dir / "junk.onnx") << "not a model";

  void* k = NewKernel();
  ASSERT_EQ(LoadGood(k), 0);
  SvcRtSetRefleshFn(k, nullptr);
  EXPECT_NEAR(LastBlockPeak(k), 0.1, 0.01);

  struct Case {
    const char* what;
    std::u16string voice, content;
    std::int32_t provider;
    // Looked for as a substring of the last line logged by the failed load.
    const char* logged;
  };
  const Case cases[] = {
      {"missing voice file", U16((dir / "none.onnx").string()), Model16("content_256.onnx"), 0,
       "cannot read the model file"},
      {"missing content file", Model16("voice_256_40000.onnx"), U16((dir / "none.onnx").string()), 0,
       "cannot read the model file"},
      {"not a model", U16((dir / "junk.onnx").string()), Model16("content_256.onnx"), 0, ""},
      {"DirectML", Model16("voice_256_40000.onnx"), Model16("content_256.onnx"), 1, "DML Provider Not Found"},
      {"unknown provider", Model16("voice_256_40000.onnx"), Model16("content_256.onnx"), 7, "Not Supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log1::Take();
    EXPECT_EQ(Load(k, c.voice, c.content, c.provider), 4);
    const auto lines = Log1::Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
  }
  // A null path gives the same code 4 as an unreadable file, with its own message.
  EXPECT_EQ(SvcRtLoadModel(k, nullptr, u"", u"", 40000, 320, 256, 1, 0, 1, 0), 4);
  EXPECT_TRUE(Log1::Contains("null"));
  // The first model still converts.
  EXPECT_NEAR(LastBlockPeak(k), 0.1, 0.01);
  fs::remove_all(dir);
}

TEST_F(Exports, ErrorTextsReachTheCurrentLogger) {
  void* a = NewKernel();
  void* b = NewKernel();
  const std::u16string missing = u"/nonexistent/voice.onnx";
  EXPECT_EQ(Load(a, missing, Model16("content_256.onnx")), 4);
  EXPECT_TRUE(Log1::Contains("/nonexistent/voice.onnx"));

  SvcRtSetLoggerFunction(&Log2::Fn);
  Log1::Take();
  EXPECT_EQ(Load(a, missing, Model16("content_256.onnx")), 4);
  // Both kernels were made while the first logger was set, yet both now write to the second: the
  // logger is looked up when a message is sent. One line per failed load gives the 2 below.
  EXPECT_EQ(Load(b, missing, Model16("content_256.onnx")), 4);
  EXPECT_TRUE(Log1::Take().empty());
  EXPECT_EQ(Log2::Take().size(), 2u);

  // No logger: failures are still answered, silently.
  SvcRtSetLoggerFunction(nullptr);
  EXPECT_EQ(Load(b, missing, Model16("content_256.onnx")), 4);
  EXPECT_TRUE(Log1::Take().empty());
  EXPECT_TRUE(Log2::Take().empty());
}

TEST_F(Exports, CacheServesLoadsUntilItsEntryIsErased) {
  // Copies whose files disappear after the first load: a later load can only
  // succeed from the cache.
  const qm::testkit::ScratchDir scratch("qm-convrt");
  const fs::path dir(scratch.path());
  fs::copy_file(qm::test::ModelFile("voice_256_40000.onnx"), dir / "voice.onnx");
  fs::copy_file(qm::test::ModelFile("content_256.onnx"), dir / "content.onnx");
  const std::u16string voice = U16((dir / "voice.onnx").string());
  const std::u16string content = U16((dir / "content.onnx").string());

  void* first = NewKernel();
  ASSERT_EQ(Load(first, voice, content), 0);
  fs::remove_all(dir);

  // Neither an unknown path nor null may disturb the entries, which the next load proves because
  // the files are gone.
  SvcDestoryModelCache(u"/not/cached.onnx");
  SvcDestoryModelCache(nullptr);
  void* second = NewKernel();
  EXPECT_EQ(Load(second, voice, content), 0);

  // Destroying the kernels leaves the cache alone.
  SvcRtDestoryKernel(first);
  SvcRtDestoryKernel(second);
  // The two are already destroyed; without this TearDown would destroy them again.
  kernels_.clear();
  void* third = NewKernel();
  EXPECT_EQ(Load(third, voice, content), 0);
  SvcRtSetRefleshFn(third, nullptr);
  EXPECT_NEAR(LastBlockPeak(third), 0.1, 0.01);

  // The entry is found by the path it was loaded under.
  SvcDestoryModelCache(voice.c_str());
  EXPECT_EQ(Load(NewKernel(), voice, content), 4);
  EXPECT_EQ(Load(NewKernel(), Model16("voice_256_40000.onnx"), content), 0);  // content still cached
  SvcDestoryAllModelCache();
  EXPECT_EQ(Load(NewKernel(), Model16("voice_256_40000.onnx"), content), 4);
}

TEST_F(Exports, SetBufferResizesAndReloadsFromFreshSessions) {
  void* empty = NewKernel();
  EXPECT_EQ(SvcRtSetBuffer(empty, kRate, 2400, 480, 120, 120, 2400), 0);
  std::vector<float> in(2400, 0.25f), out(2400);
  EXPECT_EQ(SvcInferWithBuffer(empty, out.data(), in.data(), 2400), 0);
  // The old block length is refused with 6 once the kernel has been resized to 2400.
  EXPECT_EQ(SvcInferWithBuffer(empty, out.data(), in.data(), kBlock), 6);

  // Negative sizes are refused and change nothing.
  EXPECT_EQ(SvcRtSetBuffer(empty, kRate, -1, 480, 120, 120, 2400), 4);
  EXPECT_EQ(SvcInferWithBuffer(empty, out.data(), in.data(), 2400), 0);

  const qm::testkit::ScratchDir scratch("qm-convrt");
  const fs::path dir(scratch.path());
  fs::copy_file(qm::test::ModelFile("voice_256_40000.onnx"), dir / "voice.onnx");
  const std::u16string voice = U16((dir / "voice.onnx").string());
  void* k = NewKernel();
  ASSERT_EQ(Load(k, voice, Model16("content_256.onnx")), 0);
  SvcRtSetRefleshFn(k, nullptr);
  EXPECT_EQ(SvcRtSetBuffer(k, kRate, kBlock, kFade, kSearch, kDelay, kExtra), 0);
  EXPECT_NEAR(LastBlockPeak(k), 0.1, 0.01);
  // The cache is emptied before the reload, so a vanished file fails it.
  fs::remove_all(dir);
  // Unlike a failed SvcRtLoadModel, which keeps the model in use, a failed reload here leaves the
  // kernel without one.
  EXPECT_EQ(SvcRtSetBuffer(k, kRate, kBlock, kFade, kSearch, kDelay, kExtra), 4);
  EXPECT_NEAR(LastBlockPeak(k), 0.5, 0.01);  // no model: the dry signal
}

TEST_F(Exports, BridgeSequenceShiftsTheVoice) {
  // The bridge's call order with its default sizes.
  void* k = nullptr;
  // The window these sizes make is 9600 + 4800 + 480 + 480 + 21600 = 36960 samples.
  ASSERT_EQ(SvcRtConstructKernel(&k, 0, kRate, 9600, 4800, 480, 480, 21600), 0);
  kernels_.push_back(k);
  SvcEnableSola(k, 1);
  ASSERT_EQ(SvcRtLoadModel(k, Model16("voice_256_40000.onnx").c_str(), Model16("content_256.onnx").c_str(),
                           u"f0.onnx", 40000, 320, 256, 1, 0, 1, 0),
            0);
  SvcEnableVolume(k, 1);
  SvcRtSetPreprocessFn(k, nullptr);
  SvcRtSetPostprocessFn(k, nullptr);
  // Twelve semitones double the pitch, 220 to 440 Hz.
  SvcRtChangeParams(k, 0, 0.3f, 12.0f, 0);
  SvcChangeCrossFadeWindow(k, 2);
  const std::vector<float> in = qm::test::Sine(220.0, 0.3, kRate, 6 * 9600);
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at < in.size(); at += 9600)
    ASSERT_EQ(SvcInferWithBuffer(k, out.data() + at, in.data() + at, 9600), 0);
  const float* last = out.data() + 5 * 9600;
  EXPECT_NEAR(qm::testkit::ZeroCrossingFrequency(last, 9600, kRate), 440.0, 4.0);
  // Volume matching brings the model's 0.1 up towards the input's level.
  EXPECT_NEAR(qm::testkit::Peak(last, 9600), 0.2, 0.02);
  EXPECT_EQ(SvcRtDestoryKernel(k), 0);
  kernels_.clear();
  SvcDestoryAllModelCache();
}

}  // namespace
