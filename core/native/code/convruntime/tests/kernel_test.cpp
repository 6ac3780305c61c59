// The kernel: offset search, cross-fades, volume matching, the gate and the
// parameters, with and without a model.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "Logger.h"
#include "SvcKernel.h"
#include "runtime_test_util.h"
#include "testkit/Signals.h"

namespace SvcVoiceChanger {
namespace {

using qm::test::Model16;

// Tests the kernel class directly, first its signal steps and then whole conversions with the
// small test models. SolaOffset and MakeCrossFade are called on their own, and SlideIn with Stitch
// shows how a rendered window becomes an output block without a network running. Infer then takes
// the full path: it slides the block into the input window, renders it or uses the dry signal, and
// stitches the result to the tail of the previous frame. That tail carries over between calls, so
// many checks skip the cross-faded start of a block or run a few blocks first.
constexpr int kRate = 48000;

// In order: rate, block, crossfade, search, delay, extra. The window is the sum of the last five,
// 960 + 480 + 96 + 96 + 480 = 2112 samples.
SvcKernel::Sizes Small(std::uint32_t search = 96) { return {kRate, 960, 480, search, 96, 480}; }

std::unique_ptr<SvcKernel> MakeKernel(const SvcKernel::Sizes& sizes) {
  auto k = std::make_unique<SvcKernel>();
  k->Configure(sizes);
  // Turns off the timing line of each call, so tests that count log lines see only errors.
  k->SetRefreshFn(nullptr);
  return k;
}

std::vector<float> RunBlocks(SvcKernel& k, const std::vector<float>& in, std::size_t block) {
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at + block <= in.size(); at += block)
    EXPECT_EQ(k.Infer(out.data() + at, in.data() + at, block), kOk);
  return out;
}

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(&qm::test::LogLines<1>::Fn); qm::test::LogLines<1>::Take(); }
  void TearDown() override {
    // The cache is shared by the process; kernels local to a test body are gone by the time this
    // runs.
    ModelCacheClear();
    SetLogger(nullptr);
  }
};

TEST_F(Kernel, SolaFindsTheLagOfAShiftedSine) {
  const std::size_t m = 480, search = 96;
  struct Case {
    bool ncc;
    std::size_t lag;
  };
  // Lags 0 and 96 are the two ends of the range: a region of 576 and a buffer of 480 leave 97
  // offsets, both ends included.
  for (const Case c : {Case{true, 0}, Case{true, 17}, Case{true, 96}, Case{false, 0}, Case{false, 17},
                       Case{false, 96}}) {
    SCOPED_TRACE(::testing::Message() << (c.ncc ? "ncc" : "pearson") << " lag " << c.lag);
    // The buffer is the region from `lag` on; the tone's period (300) is
    // longer than the search range, so only one offset matches.
    const std::vector<float> region = qm::test::Sine(160.0, 0.4, kRate, m + search, 1000);
    const std::vector<float> buffer(region.begin() + c.lag, region.begin() + c.lag + m);
    EXPECT_EQ(SolaOffset(region.data(), region.size(), buffer.data(), m, c.ncc), static_cast<long>(c.lag));
  }
}

TEST_F(Kernel, SolaTiesGoToTheFirstOffset) {
  const std::vector<float> constant(576, 0.25f), zeros(480, 0.0f), level(480, 0.25f);
  for (bool ncc : {true, false}) {
    SCOPED_TRACE(ncc ? "ncc" : "pearson");
    EXPECT_EQ(SolaOffset(constant.data(), constant.size(), level.data(), 480, ncc), 0);
    // A silent buffer has no energy to normalise by; the answer must still be offset 0.
    EXPECT_EQ(SolaOffset(constant.data(), constant.size(), zeros.data(), 480, ncc), 0);
    // The region is one sample shorter than the buffer, so no offset fits and -1 is returned.
    EXPECT_EQ(SolaOffset(constant.data(), 479, level.data(), 480, ncc), -1);
  }
}

TEST_F(Kernel, CrossFadesGoFromTheTailToTheNewFrame) {
  const std::size_t n = 480;
  struct Case {
    int type;
    // Type 2 favours the new frame: half-way it already weighs 0.75 against 0.25 for the tail.
    float middle;  // the new frame's weight half-way
  };
  for (const Case c : {Case{0, 0.5f}, Case{1, 0.5f}, Case{2, 0.75f}}) {
    const int type = c.type;
    SCOPED_TRACE(type);
    std::vector<float> in, out;
    ASSERT_TRUE(MakeCrossFade(type, n, in, out));
    ASSERT_EQ(in.size(), n);
    ASSERT_EQ(out.size(), n);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(in[0], 0.0f);
    EXPECT_NEAR(in[n / 2], c.middle, 1e-6f);
    // The last weight need not reach 1; the linear fade ends at 479 / 480.
    EXPECT_GT(in[n - 1], 0.9f);
    for (std::size_t i = 0; i < n; ++i) {
      // Weights that sum to 1 keep a signal's level when tail and frame agree.
      EXPECT_NEAR(in[i] + out[i], 1.0f, 1e-6f);
      if (i) {
        EXPECT_GE(in[i], in[i - 1]);
      }
    }
  }
  // Another type changes nothing; a resize installs the squared cosine again.
  auto k = MakeKernel(Small());
  k->SetCrossFadeWindow(0);
  // Held as a copy, so it can be compared after later calls have changed the kernel's window.
  const std::vector<float> linear = k->fade_in();
  // The linear weight is i / 480: 240 gives 0.5 and 120 gives 0.25.
  EXPECT_FLOAT_EQ(linear[240], 0.5f);
  EXPECT_FLOAT_EQ(linear[120], 0.25f);
  for (int bad : {-1, 3, 255}) {
    k->SetCrossFadeWindow(bad);
    EXPECT_EQ(k->fade_in(), linear);
  }
  ASSERT_EQ(k->SetBuffer(Small()), kOk);
  std::vector<float> in2, out2;
  MakeCrossFade(2, 480, in2, out2);
  EXPECT_EQ(k->fade_in(), in2);
  EXPECT_EQ(k->fade_out(), out2);
}

TEST_F(Kernel, ConstantInputComesOutConstantWithoutAModel) {
  for (bool ncc : {true, false}) {
    SCOPED_TRACE(ncc ? "ncc" : "pearson");
    auto k = MakeKernel(Small());
    k->EnableSola(ncc);
    const std::vector<float> out = RunBlocks(*k, std::vector<float>(8 * 960, 0.25f), 960);
    // Delay + search + crossfade = 672 samples of silence, then the level.
    for (std::size_t i = 0; i < out.size(); ++i) {
      // With a constant signal the offsets tie and the first wins, so the whole search range
      // counts as latency: 96 + 96 + 480 = 672.
      const float want = i < 672 ? 0.0f : 0.25f;
      ASSERT_NEAR(out[i], want, 1e-6f) << "sample " << i;
    }
  }
}

TEST_F(Kernel, GateWritesExactZerosBelowMinus100Db) {
  struct Case {
    double amplitude;
    bool silent;
  };
  // A peak of 1.2e-5 is above 1e-5, which is -100 dB, but its RMS is about 8.5e-6. That case
  // therefore separates a gate on RMS from one on the peak.
  for (const Case c : {Case{1e-6, true}, Case{1.2e-5, true}, Case{1e-4, false}, Case{0.5, false}}) {
    SCOPED_TRACE(c.amplitude);
    auto k = MakeKernel(Small());
    const std::vector<float> out = RunBlocks(*k, qm::test::Sine(440.0, c.amplitude, kRate, 6 * 960), 960);
    const float* last = out.data() + 5 * 960;
    if (c.silent) {
      for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(last[i], 0.0f);
    } else {
      EXPECT_NEAR(qm::testkit::Peak(last, 960), c.amplitude, c.amplitude * 0.02);
    }
  }
}

TEST_F(Kernel, VolumeMatchingRaisesAtMostTwofoldAndKeepsSilence) {
  const std::size_t window = 960 + 480 + 96 + 96 + 480;
  // 2112 - 1632 = 480. The frame starts early enough to leave room for delay, search range,
  // crossfade and block after it.
  const std::size_t g = window - (96 + 96 + 480 + 960);  // where the frame starts
  const std::vector<float> tone = qm::test::Sine(440.0, 0.5, kRate, window);

  // A model ten times quieter than the input: the gain stops at 2.
  auto k = MakeKernel(Small());
  // Fills the input window directly, so that Stitch has an input level to match against.
  k->SlideIn(tone.data(), window);
  std::vector<float> quiet(tone);
  for (float& v : quiet) v *= 0.1f;
  std::vector<float> out(960);
  long h = -1;
  ASSERT_EQ(k->Stitch(out.data(), 960, quiet, k->params(), &h), kOk);
  ASSERT_EQ(h, 0);  // the tail is silent on the first call
  // The ratio of input to output is 10, capped at 2: 0.1 * 2 = 0.2 of the tone. The first 480
  // samples are left out because they fade in from silence.
  for (std::size_t i = 480; i < 960; ++i) ASSERT_NEAR(out[i], 0.2f * tone[g + i], 1e-6f);

  // A silent model output, under a loud or a silent input, stays exact
  // silence (no 0/0 gain), and the next frame is sound.
  for (float level : {0.5f, 0.0f}) {
    SCOPED_TRACE(level);
    auto silent = MakeKernel(Small());
    std::vector<float> input(tone);
    for (float& v : input) v *= level / 0.5f;
    silent->SlideIn(input.data(), window);
    // A value the kernel would not produce, so a sample left unwritten shows up.
    std::vector<float> sentinel(960, 7.0f);
    ASSERT_EQ(silent->Stitch(sentinel.data(), 960, std::vector<float>(window, 0.0f), silent->params()), kOk);
    for (float v : sentinel) ASSERT_EQ(v, 0.0f);
    // Runs on the tail the silent call left behind; a NaN stored there would come out here.
    ASSERT_EQ(silent->Stitch(out.data(), 960, tone, silent->params()), kOk);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST_F(Kernel, FirstCallMixesTheFrameWithSilence) {
  const SvcKernel::Sizes s = Small();
  const std::size_t window = 960 + 480 + 96 + 96 + 480;
  auto k = MakeKernel(s);
  SvcKernel::Params p = k->params();
  // The input window is still empty, and matching to its level would hide the fade weights.
  p.volume_enabled = false;
  std::vector<float> out(960);
  ASSERT_EQ(k->Stitch(out.data(), 960, std::vector<float>(window, 1.0f), p), kOk);
  // A frame of ones mixed with a silent tail gives the fade-in weights themselves.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(out[i], k->fade_in()[i]);
  for (std::size_t i = 480; i < 960; ++i) ASSERT_FLOAT_EQ(out[i], 1.0f);
}

TEST_F(Kernel, OtherBlockSizesAreRefusedUntouched) {
  auto k = MakeKernel(Small());
  std::vector<float> in(2000, 0.5f);
  int called = 0;
  // A static can be used in the lambda without a capture, which lets it convert to a plain
  // function pointer.
  static int* counter = nullptr;
  counter = &called;
  k->SetRefreshFn([](std::int32_t) { ++*counter; });
  // Nothing, one sample short, one too many and a double block: the length must match exactly.
  for (std::size_t n : {std::size_t{0}, std::size_t{959}, std::size_t{961}, std::size_t{1920}}) {
    SCOPED_TRACE(n);
    const std::vector<float> window = k->input_window();
    std::vector<float> out(2000, 3.0f);
    EXPECT_EQ(k->Infer(out.data(), in.data(), n), kInferFailed);
    for (float v : out) ASSERT_EQ(v, 3.0f);
    // The refusal comes before the block enters the window, so the next valid call continues from
    // the same history.
    EXPECT_EQ(k->input_window(), window);
  }
  EXPECT_EQ(called, 0);
}

// ---- with the synthetic models ----

struct Loaded {
  std::unique_ptr<SvcKernel> kernel;
  explicit Loaded(const SvcKernel::Sizes& sizes, const std::string& voice = "voice_256_40000.onnx",
                  int rate = 40000, int speakers = 4) {
    kernel = MakeKernel(sizes);
    EXPECT_EQ(kernel->LoadModel(Model16(voice), Model16("content_256.onnx"), u"f0.onnx", rate, 320, 256,
                                speakers, 0, 1, 0),
              kOk);
    // Peaks then show the model's own level, 0.1 times the speaker number counted from 1.
    kernel->EnableVolume(false);
  }
};

// At 48000 this is block 4800, crossfade 960, search and delay 240, extra 4800.
SvcKernel::Sizes Tenth(std::uint32_t rate = kRate) { return {rate, rate / 10, rate / 50, rate / 200, rate / 200, rate / 10}; }

TEST_F(Kernel, ParametersTakeEffectAtTheNextCall) {
  Loaded m(Tenth());
  SvcKernel& k = *m.kernel;
  const std::size_t block = 4800;
  std::size_t at = 0;
  const auto next = [&] {
    // Starting the tone at the running position keeps its phase continuous from call to call.
    std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, block, at), out(block);
    at += block;
    EXPECT_EQ(k.Infer(out.data(), in.data(), block), kOk);
    return out;
  };
  for (int i = 0; i < 3; ++i) next();
  std::vector<float> out = next();
  EXPECT_NEAR(qm::testkit::ZeroCrossingFrequency(out.data(), block, kRate), 220.0, 2.0);
  EXPECT_NEAR(qm::testkit::Peak(out.data() + 960, block - 960), 0.1, 0.005);

  // Seed, noise scale, semitones, speaker. Index 3 is the last of four speakers and renders 0.4.
  k.ChangeParams(52468, 0.3f, 12.0f, 3);
  // The call after the change renders the new pitch and speaker.
  out = next();
  // The first 960 samples still mix in the old pitch from the previous tail.
  EXPECT_NEAR(qm::testkit::ZeroCrossingFrequency(out.data() + 960, block - 960, kRate), 440.0, 4.0);
  EXPECT_NEAR(qm::testkit::Peak(out.data() + 960, block - 960), 0.4, 0.02);
}

TEST_F(Kernel, NoiseScaleAndSeedTakeEffectAtTheNextCall) {
  // The noise model renders each frame's mean noise; no search range, so the
  // frames after the cross-fade depend on the noise alone.
  SvcKernel::Sizes s{16000, 1600, 320, 0, 80, 1600};
  Loaded m(s, "noise_256_16000.onnx", 16000, 1);
  SvcKernel& k = *m.kernel;
  const std::vector<float> in(1600, 0.1f);
  const auto next = [&] {
    std::vector<float> out(1600);
    EXPECT_EQ(k.Infer(out.data(), in.data(), 1600), kOk);
    // Drops the 320 cross-faded samples, which contain the previous call's noise.
    return std::vector<float>(out.begin() + 320, out.end());
  };
  k.ChangeParams(5, 0.3f, 0.0f, 0);
  const std::vector<float> first = next();
  EXPECT_GT(qm::testkit::Peak(first.data(), first.size()), 1e-3);
  EXPECT_NE(next(), first);  // same seed: the stream runs on
  k.ChangeParams(6, 0.3f, 0.0f, 0);
  EXPECT_NE(next(), first);
  // Setting 5 restarts the stream because 6 was in use in between; repeating the current seed
  // would let it run on.
  k.ChangeParams(5, 0.3f, 0.0f, 0);  // a new seed restarts its stream
  EXPECT_EQ(next(), first);
  k.ChangeParams(6, 0.0f, 0.0f, 0);
  for (float v : next()) ASSERT_EQ(v, 0.0f);
}

TEST_F(Kernel, ModelFailureConvertsTheDrySignalAndLogs) {
  // Content features of 768 values for a model of 256: the warm-ups fail (the
  // new model stays), and every call logs and passes the dry signal on.
  auto k = MakeKernel(Tenth());
  EXPECT_EQ(k->LoadModel(Model16("voice_256_40000.onnx"), Model16("content_768.onnx"), u"", 40000, 320, 256, 1,
                         0, 1, 0),
            kLoadFailed);
  EXPECT_TRUE(k->has_model());
  EXPECT_TRUE(qm::test::LogLines<1>::Contains("HiddenUnitKDims MisMatch"));
  // Discards the lines of the failed warm-ups, so that the count below is one per converted block.
  qm::test::LogLines<1>::Take();
  k->EnableVolume(false);
  const std::vector<float> out = RunBlocks(*k, qm::test::Sine(220.0, 0.5, kRate, 4 * 4800), 4800);
  EXPECT_NEAR(qm::testkit::Peak(out.data() + 3 * 4800, 4800), 0.5, 0.01);
  EXPECT_EQ(qm::test::LogLines<1>::Take().size(), 4u);
}

TEST_F(Kernel, KernelsRunAlongsideLoadsSettersAndCacheDrops) {
  Loaded a(Tenth()), b(Tenth());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  const auto work = [&](SvcKernel& k) {
    std::vector<float> in = qm::test::Sine(220.0, 0.5, kRate, 4800), out(4800);
    for (int i = 0; i < 6; ++i) {
      if (k.Infer(out.data(), in.data(), 4800) != kOk) ++failures;
      for (float v : out)
        if (!std::isfinite(v)) ++failures;
    }
  };
  // One thread converts with each kernel while a third changes settings and drops cache entries
  // underneath them.
  std::thread ta([&] { work(*a.kernel); });
  std::thread tb([&] { work(*b.kernel); });
  std::thread control([&] {
    int i = 0;
    while (!done.load()) {
      // Speaker runs from 0 to 4, one past the last of the four, so clamping is exercised too.
      a.kernel->ChangeParams(i, 0.3f, float(i % 3), i % 5);
      a.kernel->SetCrossFadeWindow(i % 3);
      b.kernel->EnableSola(i % 2 == 0);
      if (i % 4 == 0) ModelCacheErase(Model16("content_256.onnx"));
      // Swaps in a model of another output rate. The content entry was erased at i = 0, so this
      // load cannot rely on the entry the kernels were loaded from.
      if (i == 2)
        b.kernel->LoadModel(Model16("voice_256_48000.onnx"), Model16("content_256.onnx"), u"", 48000, 320, 256, 1,
                            0, 1, 0);
      ++i;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ta.join();
  tb.join();
  // The workers are joined first: the control loop ends only on this flag, so joining it earlier
  // would wait for ever.
  done = true;
  control.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace SvcVoiceChanger
