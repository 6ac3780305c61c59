// gtcrn_identity.onnx returns the frame's spectrum unchanged and adds 1 to
// every cache, so the denoiser must give back its input one hop late and
// its caches count the hops.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>

#include "convbridge/frontend/GtcrnDenoiser.h"
#include "convbridge/ort/OrtRuntime.h"
#include "convbridge/tests/test_util.h"

namespace qm::convbridge {
namespace {

std::string Model(const char* name) { return std::string(QM_FRONTEND_MODELS_DIR) + "/" + name; }

// White noise of deviation 0.1 plus a 330 Hz sine of amplitude 0.4 at 16 kHz. The seed makes a run
// repeatable, but the values std::normal_distribution draws differ between standard libraries, so
// the tests compare with the generated input and not with stored numbers.
std::vector<float> Signal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = d(gen) + 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * i / 16000.0));
  return x;
}

// The sizes are checked first, so an empty cache cannot pass by giving the loop nothing to
// compare. Exact equality works because small whole numbers are exact in float. A failed ASSERT
// leaves this helper only; the calling test goes on.
void ExpectCachesAt(const GtcrnDenoiser& d, float value) {
  ASSERT_EQ(d.conv_cache().size(), 16896u);
  ASSERT_EQ(d.tra_cache().size(), 96u);
  ASSERT_EQ(d.inter_cache().size(), 1056u);
  for (const auto* cache : {&d.conv_cache(), &d.tra_cache(), &d.inter_cache()}) {
    for (float v : *cache) ASSERT_EQ(v, value);
  }
}

// Pushing 5 and popping 3 leaves 2 held, so the next 6 fill the 8 places exactly. A transfer that
// does not fit moves nothing: after both refusals the count is still 8 and the samples 4 to 11
// come out in order.
TEST(SampleRing, WrapsAndTransfersAllOrNothing) {
  SampleRing ring(8);
  const float a[5] = {1, 2, 3, 4, 5};
  const float b[6] = {6, 7, 8, 9, 10, 11};
  float out[8] = {};
  ASSERT_TRUE(ring.Push(a, 5));
  ASSERT_TRUE(ring.Pop(out, 3));
  EXPECT_EQ(out[2], 3.0f);
  ASSERT_TRUE(ring.Push(b, 6));  // wraps past the end
  EXPECT_EQ(ring.Count(), 8u);
  EXPECT_FALSE(ring.Push(a, 1));
  EXPECT_FALSE(ring.Pop(out, 9));
  EXPECT_EQ(ring.Count(), 8u);
  ASSERT_TRUE(ring.Pop(out, 8));
  const float expected[8] = {4, 5, 6, 7, 8, 9, 10, 11};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  EXPECT_EQ(ring.Count(), 0u);
  // A null pointer is accepted for zero samples only, even though the ring is empty here and has
  // room.
  EXPECT_TRUE(ring.Push(nullptr, 0));
  EXPECT_FALSE(ring.Push(nullptr, 1));
}

// The return value is 0 or the whole block. Both counts are read after the call, so they no longer
// include the samples it gave back.
struct Step {
  int returned;
  std::uint64_t input, output;  // samples held afterwards
};

// Process queues a block, runs the 256-sample hops the queue allows, and returns a block only when
// the output queue holds a full one. With 3200 samples, 12 hops use 3072 and leave 128, which is
// too little output to return; the next call has 3328, runs 13 hops and gives back 3200 of the
// 6400 held.
TEST(GtcrnDenoiser, HopSchedule) {
  struct Case {
    int block;
    std::vector<Step> steps;
  };
  // At block 100 the third call reaches 300 samples: one hop leaves 44 in and 256 out, of which
  // 100 are returned. The fifth call finds only 56 ready, so a small block can get a 0 again after
  // output has started.
  const Case cases[] = {
      {3200, {{0, 128, 3072}, {3200, 0, 3200}, {3200, 128, 3072}, {3200, 0, 3200}}},
      {100, {{0, 100, 0}, {0, 200, 0}, {100, 44, 156}, {100, 144, 56}, {0, 244, 56},
             {100, 88, 212}}},
      {256, {{256, 0, 0}, {256, 0, 0}}},
  };
  for (const Case& c : cases) {
    GtcrnDenoiser d(Model("gtcrn_identity.onnx"));
    ASSERT_TRUE(d.has_model());
    std::vector<float> in = Signal(std::size_t(c.block), 1), out(in.size(), -7.0f);
    std::uint64_t hops = 0, held_in = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Kept to show that a 0 return leaves the caller's buffer alone, whether it still holds the
      // -7 fill or an earlier block.
      std::vector<float> before = out;
      EXPECT_EQ(d.Process(in.data(), out.data(), c.block), s.returned) << c.block << " call " << i;
      EXPECT_EQ(d.input_buffered(), s.input) << c.block << " call " << i;
      EXPECT_EQ(d.output_buffered(), s.output) << c.block << " call " << i;
      if (s.returned == 0) {
        EXPECT_EQ(out, before) << "output touched on a 0 return";
      }
      // Samples that left the input queue, counted in hops: for the second block of 3200, (128 +
      // 3200 - 0) / 256 = 13. The sum must equal the value the caches reach.
      hops += (held_in + std::uint64_t(c.block) - s.input) / 256;
      held_in = s.input;
    }
    ExpectCachesAt(d, static_cast<float>(hops));
  }
}

// ProcessHop is called directly, without the queues of Process, so the delay is exactly one hop:
// y[256] must match x[0].
TEST(GtcrnDenoiser, IdentityModelDelaysByOneHop) {
  GtcrnDenoiser d(Model("gtcrn_identity.onnx"));
  const std::vector<float> x = Signal(256 * 40, 2);
  std::vector<float> y(x.size());
  for (std::size_t h = 0; h < 40; ++h) {
    ASSERT_EQ(d.ProcessHop(x.data() + 256 * h, y.data() + 256 * h, 256), 256);
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float expected = i < 256 ? 0.0f : x[i - 256];
    worst = std::max(worst, double(std::abs(y[i] - expected)));
  }
  // The samples are windowed and transformed on their way, so they get a tolerance; the caches
  // only have 1 added per hop and are compared exactly.
  EXPECT_LT(worst, 1e-2);
  ExpectCachesAt(d, 40.0f);
}

// Through Process the stream lags by one hop plus the blocks that returned
// 0 while the output ring filled.
TEST(GtcrnDenoiser, ProcessStreamDelay) {
  struct Case {
    int block;
    std::size_t delay;
  };
  // One hop yields 256 samples, too few for a block of 320, so the first call returns 0 and the
  // delay is 256 + 320 = 576. Block 3200 also loses one call, 256 + 3200 = 3456; block 256 loses
  // none.
  for (const Case c : {Case{256, 256}, Case{320, 576}, Case{3200, 3456}}) {
    GtcrnDenoiser d(Model("gtcrn_identity.onnx"));
    const std::vector<float> x = Signal(32000, 3);
    // The zero fill matters: a call that returns 0 does not write its part of y, and those samples
    // are expected to read as silence.
    std::vector<float> y(x.size(), 0.0f);
    bool started = false;
    for (std::size_t at = 0; at + std::size_t(c.block) <= x.size(); at += std::size_t(c.block)) {
      const int r = d.Process(x.data() + at, y.data() + at, c.block);
      if (started) {
        ASSERT_EQ(r, c.block) << "gap at " << at;
      }
      started = started || r == c.block;
    }
    double worst = 0.0;
    const std::size_t end = x.size() / std::size_t(c.block) * std::size_t(c.block);
    for (std::size_t i = 0; i < end; ++i) {
      const float expected = i < c.delay ? 0.0f : x[i - c.delay];
      worst = std::max(worst, double(std::abs(y[i] - expected)));
    }
    EXPECT_LT(worst, 1e-2) << c.block;
  }
}

// gtcrn_probe.onnx hands "mix" back through "inter_cache_out": it must be
// the unscaled DFT of (previous hop, new hop) times sin(pi n / 511), bin k's
// real part at 2k and imaginary part at 2k + 1.
TEST(GtcrnDenoiser, MixIsTheSpectrumOfTheWindowedFrame) {
  // Two hops cover both states of the frame. At hop 0 its first 256 samples are zero because no
  // earlier hop exists; at hop 1 it spans x[0] to x[511].
  GtcrnDenoiser d(Model("gtcrn_probe.onnx"));
  const std::vector<float> x = Signal(512, 6);
  std::vector<float> y(256);
  for (int h = 0; h < 2; ++h) {
    d.ProcessHop(x.data() + 256 * h, y.data(), 256);
    std::vector<double> frame(512, 0.0);
    for (int n = 0; n < 512; ++n) {
      const int at = 256 * (h - 1) + n;
      frame[std::size_t(n)] = at < 0 ? 0.0 : double(x[std::size_t(at)]) * std::sin(std::numbers::pi * n / 511.0);
    }
    const std::vector<float>& mix = d.inter_cache();
    for (int k = 0; k <= 256; ++k) {
      std::complex<double> sum = 0.0;
      for (int n = 0; n < 512; ++n)
        sum += frame[std::size_t(n)] * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 512.0);
      ASSERT_NEAR(mix[std::size_t(2 * k)], sum.real(), 1e-3) << "hop " << h << " bin " << k;
      ASSERT_NEAR(mix[std::size_t(2 * k + 1)], sum.imag(), 1e-3) << "hop " << h << " bin " << k;
    }
    // The 257 bins take two floats each and fill places 0 to 513; the rest of the 1056 floats must
    // be zero.
    for (std::size_t i = 514; i < mix.size(); ++i) ASSERT_EQ(mix[i], 0.0f);
  }
}

TEST(GtcrnDenoiser, HopOfOtherLengthChangesNothing) {
  GtcrnDenoiser d(Model("gtcrn_identity.onnx"));
  const std::vector<float> x = Signal(256 * 3, 4);
  std::vector<float> y(x.size());
  for (int h = 0; h < 3; ++h) d.ProcessHop(x.data() + 256 * h, y.data() + 256 * h, 256);
  // Plain auto makes copies, which later calls cannot alter. They are taken after three hops, when
  // the denoiser holds signal history that a stray update would disturb.
  const auto frame = d.frame();
  const auto acc = d.accumulator();
  // Longer than the largest length tried, 257, so a stray write would land inside the buffer and
  // show up against the fill of 5.
  std::vector<float> out(300, 5.0f);
  for (int n : {255, 257, 0, -1}) EXPECT_EQ(d.ProcessHop(x.data(), out.data(), n), -1) << n;
  EXPECT_EQ(d.frame(), frame);
  EXPECT_EQ(d.accumulator(), acc);
  ExpectCachesAt(d, 3.0f);
  EXPECT_EQ(out, std::vector<float>(300, 5.0f));
}

// Such models do load, so has_model() is true, and the error comes from Process. The failed call
// must leave the caches and the accumulator at their initial zeros.
TEST(GtcrnDenoiser, RefusesModelsOfOtherShapesOrNames) {
  for (const char* bad : {"gtcrn_short_enh.onnx", "content.onnx"}) {
    GtcrnDenoiser d(Model(bad));
    ASSERT_TRUE(d.has_model());
    std::vector<float> in = Signal(3200, 5), out(3200, 0.0f);
    EXPECT_THROW(d.Process(in.data(), out.data(), 3200), ort::Error) << bad;
    ExpectCachesAt(d, 0.0f);
    EXPECT_EQ(d.accumulator(), (std::array<float, 512>{}));
  }
}

// With no file at the path, Process copies a block of whatever length straight through and queues
// nothing. ProcessHop has no such fallback and throws.
TEST(GtcrnDenoiser, WithoutModelPassesThrough) {
  GtcrnDenoiser d(Model("no_such_gtcrn.onnx"));
  EXPECT_FALSE(d.has_model());
  for (int n : {100, 320, 3200}) {
    const std::vector<float> in = Signal(std::size_t(n), unsigned(n));
    std::vector<float> out(in.size(), 0.0f);
    EXPECT_EQ(d.Process(in.data(), out.data(), n), n);
    EXPECT_EQ(out, in);
  }
  EXPECT_EQ(d.input_buffered(), 0u);
  std::vector<float> hop(256);
  EXPECT_THROW(d.ProcessHop(hop.data(), hop.data(), 256), std::logic_error);
  EXPECT_EQ(d.Process(hop.data(), hop.data(), 0), 0);
}

// A missing file and a bad one are treated differently: bytes the runtime cannot read make the
// constructor throw, while a path without a file still yields a denoiser.
TEST(GtcrnDenoiser, RejectedModelBytesThrow) {
  testkit::ScratchDir dir;
  test::WriteFile(dir.File("gtcrn_simple.onnx"), std::string("not a model at all"));
  EXPECT_THROW(GtcrnDenoiser{dir.File("gtcrn_simple.onnx")}, ort::Error);
  EXPECT_NE(CreateGtcrnDenoiser(u"no_such_dir/gtcrn_simple.onnx"), nullptr);
}

}  // namespace
}  // namespace qm::convbridge
