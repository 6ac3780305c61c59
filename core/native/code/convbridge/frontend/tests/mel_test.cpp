/*
 * Checks the mel front end against values worked out separately: a direct DFT in double precision,
 * the closed form for silence, a pure tone and a stored filter bank. Together the tests cover the
 * whole path, from padding through the windowed transform and the filter bank to the logarithm of
 * each band. Most use 640-point frames every 320 samples at 16 kHz with 80 bands.
 * SharedMelFilterBank hands out references to banks that outlast the call, so one test holds such
 * a reference while another parameter set is in use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

#include "convbridge/frontend/MelSpectrogram.h"

namespace qm::convbridge {
namespace {

// Bins are 16000 / 640 = 25 Hz apart and a frame has 640 / 2 + 1 = 321 of them. Tests that fetch a
// bank themselves pass the same rate, size, band count and limits, or their expected values would
// not apply.
MelSpectrogram RunnerFrontEnd() { return MelSpectrogram(640, 80, 16000, 320, 640, 0, 8000); }

std::vector<float> Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = d(gen);
  return x;
}

TEST(MelSpectrogram, FrameAndBandCounts) {
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  const MelSpectrogram mel = RunnerFrontEnd();
  // The frame count is 1 + (n - 640) / 320 in whole division: 959 samples give 1, 960 give 2 and
  // 1600 give 4. Samples after the last full frame are dropped, so 1601 also gives 4.
  for (const Case c : {Case{640, 1}, Case{959, 1}, Case{960, 2}, Case{1600, 4}, Case{1601, 4}}) {
    const MelFrames out = mel.Compute(Noise(c.samples, 1));
    ASSERT_EQ(out.size(), c.frames) << c.samples;
    for (const auto& frame : out) EXPECT_EQ(frame.size(), 80u);
  }
  // Centring pads n_fft/2 each side: 400 samples make 1040, two frames; 320
  // samples cannot supply a 320-sample reflection.
  auto centred = [](std::size_t n) {
    return ComputeMelSpectrogram(Noise(n, 2), 16000, 640, 320, "hann", true, "reflect", 1.0f, 80,
                                 0, 8000);
  };
  EXPECT_EQ(centred(400).size(), 2u);
  EXPECT_THROW(centred(320), std::invalid_argument);
}

// One sample less than a frame is an error and not an empty result, and so is an empty signal. The
// last case has enough samples but a hop of 0, with which the frames would never advance.
TEST(MelSpectrogram, RefusesSignalsShorterThanTheTransform) {
  const MelSpectrogram mel = RunnerFrontEnd();
  EXPECT_THROW(mel.Compute(Noise(639, 3)), std::invalid_argument);
  EXPECT_THROW(mel.Compute({}), std::invalid_argument);
  EXPECT_THROW(ShortTimeFourierTransform(Noise(700, 3), 640, 0, "hann", false, "reflect"),
               std::invalid_argument);
}

// Each row of the transform is the unscaled DFT of 640 samples starting at
// 320 t, windowed by the periodic Hann window.
TEST(MelSpectrogram, StftMatchesDirectDft) {
  // The fourth row covers samples 960 to 1599, so the signal is used to its end. The window name
  // given here is not a known one and the result must still be the Hann window.
  const std::vector<float> x = Noise(1600, 4);
  const StftMatrix X = ShortTimeFourierTransform(x, 640, 320, "ignored", false, "reflect");
  ASSERT_EQ(X.rows(), 4);
  ASSERT_EQ(X.cols(), 321);
  for (int t = 0; t < 4; ++t) {
    // Bins 0 and 320 are the two ends of the half spectrum, 0 Hz and 8000 Hz, where an indexing or
    // packing error would show first.
    for (int k : {0, 1, 37, 160, 320}) {
      std::complex<double> sum = 0.0;
      for (int n = 0; n < 640; ++n) {
        const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / 640.0));
        sum += static_cast<double>(x[static_cast<std::size_t>(320 * t + n)]) * w *
               std::polar(1.0, -2.0 * std::numbers::pi * k * n / 640.0);
      }
      const std::complex<float> got = X(t, k);
      EXPECT_NEAR(got.real(), sum.real(), 2e-4) << t << " " << k;
      EXPECT_NEAR(got.imag(), sum.imag(), 2e-4) << t << " " << k;
    }
  }
}

// Silence: every magnitude is sqrt(1e-6), so band m is ln(0.001 * sum_k W[m][k]).
TEST(MelSpectrogram, SilenceGivesTheFloorOfEachBand) {
  const MelMatrix& W = SharedMelFilterBank(16000, 640, 80, 0, 8000);
  const MelFrames out = RunnerFrontEnd().Compute(std::vector<float>(1600, 0.0f));
  ASSERT_EQ(out.size(), 4u);
  for (const auto& frame : out) {
    for (int m = 0; m < 80; ++m) {
      // The band sum has a floor of its own: a band whose weights were all zero would read
      // ln(1e-6), about -13.8, and not minus infinity.
      const float expected = std::log(std::max(0.001f * W.row(m).sum(), 1e-6f));
      EXPECT_NEAR(frame[static_cast<std::size_t>(m)], expected, 1e-5) << m;
    }
  }
}

// 1000 Hz makes exactly 40 cycles in a 640-sample frame and 20 in a hop, so the tone is centred on
// one bin and looks the same in each frame.
TEST(MelSpectrogram, ToneLandsInItsBand) {
  std::vector<float> x(1600);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0));
  const MelMatrix& W = SharedMelFilterBank(16000, 640, 80, 0, 8000);
  const int bin_1k = 40;  // 1000 Hz at 25 Hz per bin
  int expected_band = 0;
  // The expected band is taken from the bank itself, as the row with the largest weight at bin 40;
  // maxCoeff stores that row's index.
  W.col(bin_1k).maxCoeff(&expected_band);
  for (const auto& frame : RunnerFrontEnd().Compute(x)) {
    const auto peak = std::max_element(frame.begin(), frame.end()) - frame.begin();
    EXPECT_EQ(peak, expected_band);
  }
}

TEST(MelSpectrogram, FilterBankMatchesReference) {
  const MelMatrix W = BuildMelFilterBank(16000, 640, 80, 0, 8000);
  ASSERT_EQ(W.rows(), 80);
  ASSERT_EQ(W.cols(), 321);
  // The reference holds 80 rows of 321 raw floats, 102720 bytes in all, row after row. They are
  // read straight into memory, so they must be in the machine's byte order.
  std::ifstream in(std::string(QM_FRONTEND_MODELS_DIR) + "/mel_bank_640_80.f32", std::ios::binary);
  ASSERT_TRUE(in) << "reference filter bank missing";
  std::vector<float> ref(80 * 321);
  in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));
  // A short file would leave zeros at the end of ref and look like a wrong filter bank, so it
  // stops the test here.
  ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(ref.size() * sizeof(float)));
  double worst = 0.0;
  for (int m = 0; m < 80; ++m) {
    for (int k = 0; k < 321; ++k) {
      worst = std::max(worst, std::abs(double(W(m, k)) - double(ref[std::size_t(m) * 321 + std::size_t(k)])));
    }
  }
  EXPECT_LT(worst, 1e-5);
  // The bank is not all zeros (a broken reference would not catch that).
  EXPECT_GT(W.maxCoeff(), 0.01f);
}

// The shared bank is kept per parameter set: another set gets its own.
TEST(MelSpectrogram, SharedBankIsKeyedByItsParameters) {
  // This reference is used again after a 512-point, 40-band bank has been requested: adding a bank
  // must neither move nor overwrite one already handed out.
  const MelMatrix& a = SharedMelFilterBank(16000, 640, 80, 0, 8000);
  EXPECT_EQ(&a, &SharedMelFilterBank(16000, 640, 80, 0, 8000));
  const MelFrames other = ComputeMelSpectrogram(std::vector<float>(1024, 0.0f), 16000, 512, 256,
                                                "hann", false, "reflect", 1.0f, 40, 0, 8000);
  // 1 + (1024 - 512) / 256 = 3 frames.
  ASSERT_EQ(other.size(), 3u);
  ASSERT_EQ(other[0].size(), 40u);
  const MelMatrix W40 = BuildMelFilterBank(16000, 512, 40, 0, 8000);
  for (int m = 0; m < 40; ++m) {
    EXPECT_NEAR(other[0][std::size_t(m)], std::log(std::max(0.001f * W40.row(m).sum(), 1e-6f)), 1e-5);
  }
  EXPECT_EQ(a.rows(), 80);
}

// "reflect" mirrors about the end sample without repeating it, "symmetric" repeats it, and "edge"
// copies only it. Mode names are case sensitive, and an unknown one fills with the given value, as
// "Reflect" and "other" show.
TEST(PadSignal, Modes) {
  struct Case {
    const char* mode;
    std::vector<float> expected;
  };
  const std::vector<float> x = {1, 2, 3, 4};
  const Case cases[] = {
      {"reflect", {3, 2, 1, 2, 3, 4, 3, 2}},
      {"symmetric", {2, 1, 1, 2, 3, 4, 4, 3}},
      {"edge", {1, 1, 1, 2, 3, 4, 4, 4}},
      {"Reflect", {0, 0, 1, 2, 3, 4, 0, 0}},
      {"constant", {0, 0, 1, 2, 3, 4, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(PadSignal(x, 2, 2, c.mode, 0.0f), c.expected) << c.mode;
  EXPECT_EQ(PadSignal(x, 1, 0, "other", 9.0f), (std::vector<float>{9, 1, 2, 3, 4}));
  // The largest padding each mode can supply from four samples: three for "reflect", which leaves
  // out the end sample, and four for "symmetric".
  EXPECT_EQ(PadSignal(x, 3, 3, "reflect", 0.0f), (std::vector<float>{4, 3, 2, 1, 2, 3, 4, 3, 2, 1}));
  EXPECT_EQ(PadSignal(x, 0, 4, "symmetric", 0.0f), (std::vector<float>{1, 2, 3, 4, 4, 3, 2, 1}));
  EXPECT_EQ(PadSignal({}, 0, 0, "reflect", 0.0f), std::vector<float>{});
}

TEST(PadSignal, RefusesPaddingTheSignalCannotSupply) {
  const std::vector<float> x = {1, 2, 3, 4};
  struct Case {
    std::vector<float> signal;
    int left, right;
    const char* mode;
  };
  // One step past those limits. "edge" is refused at 5 for four samples as well, although it
  // repeats a single value, and a negative count is refused even for a constant fill.
  const Case cases[] = {
      {x, 4, 0, "reflect"}, {x, 0, 4, "reflect"}, {x, 5, 0, "symmetric"},
      {x, 0, 5, "edge"},    {{}, 1, 0, "edge"},   {{}, 0, 1, "reflect"},
      {x, -1, 0, "zero"},   {x, 0, -2, "reflect"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(PadSignal(c.signal, c.left, c.right, c.mode, 0.0f), std::invalid_argument)
        << c.mode << " " << c.left << " " << c.right;
  }
  // A constant fill takes nothing from the signal, so an empty one is accepted.
  EXPECT_NO_THROW(PadSignal({}, 3, 3, "zero", 0.0f));
}

}  // namespace
}  // namespace qm::convbridge
