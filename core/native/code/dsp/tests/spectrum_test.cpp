/*
 * Checks analysis windows and real spectra against values that can be worked out by hand. Windows
 * are compared with short tables, and rejected arguments by the exception they raise. The framed
 * spectrum is tested for its frame count, then against a frame cut, windowed and transformed
 * separately through the same library calls. Single transforms use constants and whole-cycle
 * sinusoids, whose bins have closed forms, and the constant case is repeated on six threads at
 * once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "dsp/Spectrum.h"

namespace qm::dsp {
namespace {

TEST(Window, Values) {
  struct Case {
    const char* name;
    int n;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"hann", 5, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {"hamming", 5, {0.08f, 0.54f, 1.0f, 0.54f, 0.08f}},
      {"boxcar", 3, {1.0f, 1.0f, 1.0f}},
      {"boxcar", 1, {1.0f}},
      {"hann", 2, {0.0f, 0.0f}},
      {"hann", 0, {}},
      {"hamming", 0, {}},
      {"boxcar", 0, {}},
  };
  // Sizes are asserted first, so the loop over w cannot index past the expected table; for length
  // 0 it has nothing to compare.
  for (const Case& c : cases) {
    const std::vector<float> w = MakeWindow(c.name, c.n);
    ASSERT_EQ(w.size(), c.expected.size()) << c.name << c.n;
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-6) << c.name << " " << i;
  }
  // Symmetric forms: the first and last values agree.
  const std::vector<float> h = MakeWindow("hann", 320);
  EXPECT_FLOAT_EQ(h.front(), h.back());
  EXPECT_FLOAT_EQ(h[1], h[318]);
}

TEST(Window, Rejections) {
  for (const char* name : {"Hann", "hann ", "", "blackman"}) {
    try {
      MakeWindow(name, 4);
      // Reached only when MakeWindow accepted the name; the catch below then checks the exact text
      // of the message.
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported window type: ") + name);
    }
  }
  EXPECT_THROW(MakeWindow("hann", 1), std::invalid_argument);
  EXPECT_THROW(MakeWindow("hamming", 1), std::invalid_argument);
  EXPECT_THROW(MakeWindow("boxcar", -1), std::length_error);
}

TEST(FramedSpectrum, FrameCounts) {
  struct Case {
    std::size_t length;
    int frame, hop;
    std::size_t frames;
  };
  // The count is the length divided by the hop, rounded up: 480 / 160 gives 3, 481 gives 4. The
  // frame length has no part in it, as 5 samples with a frame of 8 and hop 1 still give 5.
  for (const Case c : {Case{320, 320, 160, 2}, Case{0, 320, 160, 0}, Case{1, 320, 160, 1},
                       Case{1440, 320, 160, 9}, Case{480, 320, 160, 3}, Case{481, 320, 160, 4},
                       Case{10, 4, 3, 4}, Case{5, 8, 1, 5}}) {
    const auto frames = FramedSpectrum(std::vector<float>(c.length, 0.25f), "boxcar", c.frame, c.hop);
    EXPECT_EQ(frames.size(), c.frames) << c.length << "/" << c.hop;
    for (const Spectrum& s : frames) ASSERT_EQ(s.size(), static_cast<std::size_t>(c.frame / 2 + 1));
  }
}

TEST(FramedSpectrum, FramesReadPastTheEndAsZeros) {
  std::vector<float> x(320);
  // The ramp added to the sine makes the two halves of the signal differ, so a frame read from the
  // wrong offset would show.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1f * static_cast<float>(i)) + 0.01f * i;
  const auto frames = FramedSpectrum(x, "hann", 320, 160);
  ASSERT_EQ(frames.size(), 2u);
  const std::vector<float> w = MakeWindow("hann", 320);
  std::vector<float> second(320, 0.0f);
  // Frame 1 starts at sample 160 and finds 160 samples left; the other half stays zero. The window
  // still spans the full 320 values and is not refitted to the samples that remain.
  for (std::size_t i = 0; i < 160; ++i) second[i] = x[160 + i] * w[i];
  const Spectrum direct = RealSpectrum(second);
  for (std::size_t k = 0; k < direct.size(); ++k) {
    EXPECT_NEAR(frames[1][k].real(), direct[k].real(), 1e-4);
    EXPECT_NEAR(frames[1][k].imag(), direct[k].imag(), 1e-4);
  }
}

TEST(FramedSpectrum, BadArguments) {
  const std::vector<float> x(100, 1.0f);
  EXPECT_THROW(FramedSpectrum(x, "boxcar", 32, 0), std::invalid_argument);
  EXPECT_THROW(FramedSpectrum(x, "boxcar", 32, -160), std::invalid_argument);
  EXPECT_THROW(FramedSpectrum(x, "boxcar", 0, 16), std::invalid_argument);
  EXPECT_THROW(FramedSpectrum(x, "Boxcar", 32, 16), std::invalid_argument);
  // An empty signal yields no frames, yet the unknown window name must still be refused.
  EXPECT_THROW(FramedSpectrum({}, "nope", 32, 16), std::invalid_argument);
}

TEST(RealSpectrum, KnownTransforms) {
  const Spectrum ones = RealSpectrum(std::vector<float>(320, 1.0f));
  ASSERT_EQ(ones.size(), 161u);
  EXPECT_NEAR(ones[0].real(), 320.0f, 1e-3);
  for (std::size_t k = 1; k < ones.size(); ++k) EXPECT_NEAR(std::abs(ones[k]), 0.0f, 1e-3) << k;

  // cos(2 pi 5 j / 64) puts n/2 into bin 5; X[k] = sum x[j] e^(-2 pi i k j / n).
  std::vector<float> c(64), s(64);
  // Five whole cycles fit into 64 samples, so no energy leaks into the neighbouring bins 4 and 6.
  for (int j = 0; j < 64; ++j) {
    c[j] = static_cast<float>(std::cos(2 * M_PI * 5 * j / 64));
    s[j] = static_cast<float>(std::sin(2 * M_PI * 5 * j / 64));
  }
  const Spectrum sc = RealSpectrum(c), ss = RealSpectrum(s);
  EXPECT_NEAR(sc[5].real(), 32.0f, 1e-3);
  // A sine is a cosine delayed by a quarter cycle, which turns its bin from +32 to -32i under the
  // forward sign convention.
  EXPECT_NEAR(ss[5].imag(), -32.0f, 1e-3);
  EXPECT_NEAR(std::abs(sc[4]) + std::abs(sc[6]), 0.0f, 1e-3);
  EXPECT_EQ(RealSpectrum({}).size(), 1u);
  EXPECT_EQ(RealSpectrum(std::vector<float>(7, 1.0f)).size(), 4u);
}

TEST(RealSpectrum, PlansFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the totals are read after the joins, so plain ints
  // suffice.
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        const int n = 64 + ((t * 37 + i) % 300);
        const Spectrum s = RealSpectrum(std::vector<float>(static_cast<std::size_t>(n), 1.0f));
        if (std::abs(s[0].real() - static_cast<float>(n)) > 1e-2f) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace qm::dsp
