// Test signals and measures for the voxclean tests: tones, white noise,
// speech-like utterances with known pauses, levels in dB, and running a
// module frame by frame at the engine's rate.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/StreamFormat.h"
#include "testkit/Signals.h"
#include "voxclean/voxclean.h"

namespace voxtest {

constexpr int kRate = qm::dsp::kSampleRate;
constexpr size_t kFrame = qm::dsp::kNoiseFrames;

inline double Db(double power) { return qm::testkit::PowerDb(power); }

inline double MeanSquare(const std::vector<float>& x, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n; ++i) e += double(x[i]) * x[i];
  return e / double(n);
}

inline std::vector<float> Tone(size_t n, double hz, double amp) { return qm::testkit::Tone(n, hz, amp, kRate); }

using qm::testkit::WhiteNoise;

// Utterances of voiced syllables with pauses between them. A syllable is a
// pulse train at a gliding pitch (100-190 Hz) through three formant
// resonators, rising and falling in level over 120-240 ms; an utterance
// is 1.5 s of them, and a pause of 1.2 s comes before each utterance and
// after the last. `speech` marks the utterances' samples.
struct SpeechLike {
  static constexpr size_t kUtterance = kRate * 3 / 2;
  static constexpr size_t kPause = kRate * 6 / 5;
  std::vector<float> clean;
  std::vector<bool> speech;

  SpeechLike(int utterances, double peak, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    static constexpr double kFormants[5][2] = {
        {700, 1200}, {300, 2300}, {500, 1500}, {400, 800}, {600, 1800}};
    for (int k = 0; k < utterances; ++k) {
      Append(kPause, false);
      const size_t start = clean.size();
      Append(kUtterance, true);
      double phase = 0;
      for (size_t i = start; i < clean.size();) {
        const size_t len = size_t((0.12 + 0.12 * u(gen)) * kRate);
        const double f0a = 100 + 60 * u(gen), f0b = f0a * (0.8 + 0.4 * u(gen));
        const auto& f = kFormants[size_t(u(gen) * 5) % 5];
        const double freq[3] = {f[0], f[1], 2800}, width[3] = {80, 100, 150};
        double y1[3] = {}, y2[3] = {};
        for (size_t j = 0; j < len && i < clean.size(); ++j, ++i) {
          const double t = double(j) / double(len);
          phase += (f0a + (f0b - f0a) * t) / kRate;
          const double pulse = phase >= 1 ? 1.0 : 0.0;
          if (phase >= 1) phase -= 1;
          double s = 0;
          for (int r = 0; r < 3; ++r) {
            const double radius = std::exp(-std::numbers::pi * width[r] / kRate);
            const double y = pulse * (1 - radius) +
                             2 * radius * std::cos(2 * std::numbers::pi * freq[r] / kRate) * y1[r] -
                             radius * radius * y2[r];
            y2[r] = y1[r];
            y1[r] = y;
            s += r == 0 ? y : 0.5 * y;
          }
          const double env = std::sin(std::numbers::pi * t);
          clean[i] = float(env * env * s);
        }
      }
    }
    Append(kPause, false);
    clean.resize(clean.size() / kFrame * kFrame);
    speech.resize(clean.size());
    float top = 0;
    for (float v : clean) top = std::max(top, std::fabs(v));
    for (float& v : clean) v *= float(peak) / top;
  }

  std::vector<float> With(const std::vector<float>& noise) const {
    std::vector<float> x(clean);
    for (size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
    return x;
  }

 private:
  void Append(size_t n, bool on) {
    clean.insert(clean.end(), n, 0.0f);
    speech.insert(speech.end(), n, on);
  }
};

inline std::vector<float> ProcessAll(AudioProcessingModule& m, std::vector<float> in) {
  std::vector<float> out(in.size(), 0.0f);
  for (size_t i = 0; i + kFrame <= in.size(); i += kFrame) m.process_stream(&in[i], &out[i]);
  return out;
}

// A module set to the engine's format, as the engine builds one.
inline std::unique_ptr<AudioProcessingModule> Make48k(const PreprocessingParams& p) {
  auto m = std::make_unique<AudioProcessingModule>(p);
  testing::internal::CaptureStdout();
  m->set_stream_format(kRate, 1, kRate, 1);
  testing::internal::GetCapturedStdout();
  return m;
}

// The parameter sets the engine's built-in noise profiles give the module:
// every profile starts from the default record and sets the suppressor,
// the gain controller (its fixed gain 10 dB) and the high-pass filter.
inline PreprocessingParams ProfileParams(bool ns, bool hpf, int ns_level = 1) {
  PreprocessingParams p;
  p.ns_enable = ns;
  p.ns_level = ns_level;
  p.agc2_enable = true;
  p.high_pass_filter_enable = hpf;
  p.agc2_fixed_digital_gain_db = 10.0f;
  return p;
}

}  // namespace voxtest
