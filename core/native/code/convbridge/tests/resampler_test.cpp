/*
 * Checks the soxr-based sample rate conversion in its two forms. The one-shot functions convert a
 * complete signal and validate their arguments, while a SoxrResampler object keeps its filter
 * history between calls, so blocks of one stream must go to the same object in order. Most checks
 * feed in sine tones and measure the level of one frequency in the output, away from the edges
 * where the filter has not settled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "convbridge/audio/SoxrResampler.h"

namespace qm::convbridge {
namespace {

std::vector<float> Sine(double freq, int rate, int n, float amp = 0.5f) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = amp * static_cast<float>(std::sin(2 * M_PI * freq * i / rate));
  return x;
}

// Amplitude of `freq` in x (single-bin DFT).
double Level(const std::vector<float>& x, double freq, int rate, std::size_t from, std::size_t to) {
  // Correlates x with a cosine and a sine so that the phase of the tone does not matter. Over many
  // cycles each sum grows with half the amplitude, hence the factor 2 on return.
  double re = 0, im = 0;
  for (std::size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(2 * M_PI * freq * static_cast<double>(i) / rate);
    im += x[i] * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

// The capacity is the converted length, rounded down, plus 1024 spare samples: 4800 * 16000 /
// 48000 is 1600, giving 2624. A single sample converts to less than one and still gets 1024.
TEST(OneShotResampler, CapacityStartsWithHeadroom) {
  EXPECT_EQ(OneShotCapacity(4800, 48000, 16000), 2624u);
  EXPECT_EQ(OneShotCapacity(1, 48000, 16000), 1024u);
  EXPECT_EQ(OneShotCapacity(960, 24000, 48000), 2944u);
}

TEST(OneShotResampler, ConvertsWholeSignals) {
  struct Case {
    int from, to, n;
  };
  for (const Case c : {Case{48000, 16000, 48000}, Case{16000, 48000, 8000}, Case{24000, 48000, 4800},
                       Case{44100, 16000, 44100}, Case{8000, 16000, 333}}) {
    const std::vector<float> y = ResampleVector(Sine(440, c.from, c.n), c.from, c.to);
    const double expected = static_cast<double>(c.n) * c.to / c.from;
    // One sample of slack covers rounding; 333 samples from 8 to 16 kHz should give 666.
    EXPECT_NEAR(static_cast<double>(y.size()), expected, 1.0) << c.from << "->" << c.to;
    // The tone survives at its frequency and level away from the edges.
    const std::size_t edge = y.size() / 8;
    EXPECT_NEAR(Level(y, 440, c.to, edge, y.size() - edge), 0.5, 0.02) << c.from << "->" << c.to;
  }
  // Above the new Nyquist frequency the tone is removed.
  const std::vector<float> y = ResampleVector(Sine(10000, 48000, 48000), 48000, 16000);
  // At 16 kHz a 10 kHz tone would fold back to 16000 - 10000 = 6000 Hz, so that is where a missing
  // low-pass filter would show up.
  EXPECT_LT(Level(y, 6000, 16000, 2000, 14000), 1e-3);
}

TEST(OneShotResampler, InvalidArguments) {
  const std::vector<float> x(100, 0.1f);
  struct Case {
    const float* data;
    std::int64_t n;
    double from, to;
  };
  // NaN is listed because it fails every comparison, so a plain test for a rate at or below zero
  // would let it through.
  for (const Case c : {Case{nullptr, 100, 48000, 16000}, Case{x.data(), 0, 48000, 16000},
                       Case{x.data(), -5, 48000, 16000}, Case{x.data(), 100, 0, 16000},
                       Case{x.data(), 100, 48000, 0}, Case{x.data(), 100, -1, 16000},
                       Case{x.data(), 100, NAN, 16000}}) {
    // Starts at a value other than 0 to show that a refused call resets the count.
    std::size_t count = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ResampleBuffer(c.data, c.n, c.from, c.to, &count), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid input parameters\n");
    EXPECT_EQ(count, 0u);
  }
  testing::internal::CaptureStderr();
  // Both vector forms pass an empty input to the same argument check, so each returns an empty
  // result and writes the message once.
  EXPECT_TRUE(ResampleVector({}, 48000, 16000).empty());
  EXPECT_TRUE(SoxrResampler::ResampleOnce({}, 48000, 16000).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid input parameters\nInvalid input parameters\n");
}

// Running out of room is not an error: the conversion returns the number of samples that fit, and
// they match the start of the full result. The filler value 7 shows that nothing is written past
// the capacity.
TEST(OneShotResampler, IntoStopsAtTheCapacity) {
  const std::vector<float> x = Sine(300, 48000, 4800);
  std::vector<float> full(2000, 7.0f);
  const std::size_t n = ResampleInto(48000, 16000, x.data(), 4800, full.data(), 2000);
  EXPECT_NEAR(static_cast<double>(n), 1600, 1);
  std::vector<float> out(200, 7.0f);
  EXPECT_EQ(ResampleInto(48000, 16000, x.data(), 4800, out.data(), 100), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(out[i], full[i]) << i;
  for (std::size_t i = 100; i < 200; ++i) ASSERT_EQ(out[i], 7.0f) << i;
}

TEST(StreamingResampler, SplitBlocksMatchOneBlock) {
  const std::vector<float> x = Sine(200, 48000, 960);
  SoxrResampler whole(48000, 16000);
  SoxrResampler split(48000, 16000);
  ASSERT_TRUE(whole.ok() && split.ok());
  std::vector<float> a(1000, 0.0f), b(1000, 0.0f);
  const std::size_t na = whole.Process(x.data(), 960, a.data(), 1000);
  std::size_t nb = split.Process(x.data(), 480, b.data(), 1000);
  // Appends behind the first half's output and passes only the room that is left.
  nb += split.Process(x.data() + 480, 480, b.data() + nb, static_cast<int>(1000 - nb));
  ASSERT_GT(na, 200u);
  const std::size_t n = std::min(na, nb);
  // How the input is split may move a few samples into a later call, so the counts may differ by
  // up to 8 and only the common part is compared.
  EXPECT_GE(n + 8, std::max(na, nb));
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;
}

TEST(StreamingResampler, KeepsHistoryAcrossBlocks) {
  // 200 ms of a tone in 20 ms blocks comes out as a continuous tone.
  SoxrResampler r(48000, 16000);
  const std::vector<float> x = Sine(250, 48000, 9600);
  std::vector<float> y;
  std::vector<float> block(320);
  for (int i = 0; i < 10; ++i) {
    // 960 samples at 48 kHz correspond to 320 at 16 kHz, so one block's output fits the buffer.
    const std::size_t n = r.Process(x.data() + i * 960, 960, block.data(), 320);
    y.insert(y.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The full length would be 3200, but the stream is never flushed and the filter holds back its
  // tail.
  ASSERT_GT(y.size(), 2500u);
  // A break at a block boundary would spread energy away from 250 Hz and pull the measured level
  // away from 0.5.
  EXPECT_NEAR(Level(y, 250, 16000, 400, 2400), 0.5, 0.02);
}

// A failed creation does not throw. The object reports it through ok(), and Process then writes an
// error, returns 0 and leaves the output buffer untouched.
TEST(StreamingResampler, CreationFailureIsReported) {
  testing::internal::CaptureStderr();
  SoxrResampler bad(-1, 16000);
  EXPECT_FALSE(bad.ok());
  const float in[4] = {};
  float out[4] = {9, 9, 9, 9};
  EXPECT_EQ(bad.Process(in, 4, out, 4), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("soxr_create error: ", 0), 0u) << err;
  EXPECT_NE(err.find("soxr_process error: "), std::string::npos) << err;
  EXPECT_EQ(out[0], 9.0f);
}

}  // namespace
}  // namespace qm::convbridge
