// Pitch shifter on recorded speech, with formants kept: the level follows
// the input's at a large upward shift, and a downward shift keeps its pitch
// and its voicing on as many frames as the reference library does on the
// same clip.
//
// The clips are phrases of a game's voice packs (package hedgewars-data),
// played at half speed (an octave down: adult male pitch), each after a
// pause with a -60 dB noise floor, scaled to peak at -1 dBFS.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "SignalTools.h"
#include "bench/PitchMeasure.h"
#include "bench/ReferenceShifters.h"
#include "dsp/PitchShifter.h"

using namespace fxtest;

namespace {

const std::string kVoices = "/usr/share/games/hedgewars/Data/Sounds/voices";
const char* const kPhrases[] = {"Byebye", "Comeonthen", "Coward", "Enemydown", "Firstblood", "Flawless",
                                "Hello", "Hurry", "Illgetyou", "Incoming", "Reinforcements", "Sameteam",
                                "Stupid", "Takecover", "Traitor", "Victory", "Watchit", "Yessir"};

std::vector<float> Resample(const std::vector<float>& x, double from, double to) {
  std::vector<float> y(static_cast<size_t>(static_cast<double>(x.size()) * to / from) + 64);
  size_t done = 0;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(from, to, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, nullptr, &q, nullptr);
  y.resize(done);
  return y;
}

std::vector<float> Phrases(const char* voice) {
  std::vector<float> all;
  for (const char* phrase : kPhrases) {
    const std::string path = kVoices + "/" + voice + "/" + phrase + ".ogg";
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
      ADD_FAILURE() << "cannot read " << path << " (package hedgewars-data)";
      return {};
    }
    std::vector<float> x(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    x.resize(static_cast<size_t>(sf_readf_float(f, x.data(), info.frames)) * static_cast<size_t>(info.channels));
    sf_close(f);
    const std::vector<float> mono = channel(x, info.channels, 0);
    const std::vector<float> y = Resample(mono, info.samplerate * 0.5, kRate);
    all.insert(all.end(), static_cast<size_t>(0.3 * kRate), 0.0f);
    all.insert(all.end(), y.begin(), y.end());
  }
  all.insert(all.end(), static_cast<size_t>(0.3 * kRate), 0.0f);
  const double p = peak(all);
  uint32_t seed = 7;
  for (float& v : all) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(v * 0.891 / p) + (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.0035f;
  }
  return all;
}

std::vector<float> Shift(qmbench::Shifter& s, const std::vector<float>& in) {
  std::vector<float> out(in.size(), 0.0f);
  for (size_t f = 0; f + kBlock <= in.size(); f += kBlock) s.process(in.data() + f, out.data() + f, kBlock);
  return out;
}

class Own final : public qmbench::Shifter {
 public:
  explicit Own(double semis) {
    ps_.setPitchSemitones(static_cast<float>(semis));
    ps_.setPreserveFormants(true);
    ps_.prepare({kRate, kBlock, 1});
  }
  void process(const float* in, float* out, int n) override { ps_.process(in, out, n, 1); }

 private:
  qm::dsp::PitchShifter ps_;
};

// Delay of out against in from 1 ms RMS envelopes, in samples.
size_t Delay(const std::vector<float>& in, const std::vector<float>& out) {
  auto env = [](const std::vector<float>& x) {
    std::vector<float> e;
    for (size_t i = 0; i + 48 <= x.size(); i += 48) e.push_back(static_cast<float>(rms(std::vector<float>(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i + 48)))));
    return e;
  };
  return static_cast<size_t>(crossCorrelationLag(env(in), env(out), 250)) * 48;
}

// Pitch statistics of out against in, by the benchmarks' measure.
qmbench::ShiftStats Stats(const std::vector<float>& in, const std::vector<float>& out, double semis) {
  const double latMs = static_cast<double>(Delay(in, out)) / 48.0;
  return qmbench::shiftStats(Resample(in, kRate, 12000), Resample(out, kRate, 12000), semis, latMs);
}

}  // namespace

TEST(PitchShifterSpeech, TwelveSemitonesUpPeakAtMostOneDecibelAboveTheInput) {
  for (const char* voice : {"British", "Mobster", "Surfer"}) {
    const auto in = Phrases(voice);
    ASSERT_FALSE(in.empty()) << voice;
    Own ps(12.0);
    const auto out = Shift(ps, in);
    const double over = db(peak(out) / peak(in));
    std::printf("%-8s +12 st: output peak %+.2f dB against the input's\n", voice, over);
    EXPECT_LE(over, 1.0) << voice;
    // Not bought with silence: the shifted voice keeps most of its level.
    EXPECT_GT(db(rms(out) / rms(in)), -9.0) << voice;
  }
}

// Frames more than 1 st off, and the input's voiced frames that stay voiced.
TEST(PitchShifterSpeech, FiveSemitonesDownKeepsPitchAndVoicingAsWellAsTheReference) {
  for (const char* voice : {"British", "Classic", "Mobster", "Surfer"}) {
    const auto in = Phrases(voice);
    ASSERT_FALSE(in.empty()) << voice;
    Own own(-5.0);
    qmbench::RubberBandShifter reference(-5.0, /*formants=*/true, /*r3=*/true, /*shortWindow=*/false);
    const qmbench::ShiftStats ours = Stats(in, Shift(own, in), -5.0);
    const qmbench::ShiftStats theirs = Stats(in, Shift(reference, in), -5.0);
    std::printf("%-8s -5 st: off by more than 1 st %.2f %% (reference %.2f %%), voiced kept %.2f %% (reference %.2f %%)\n",
                voice, ours.gross, theirs.gross, ours.voiced, theirs.voiced);
    EXPECT_LE(ours.gross, theirs.gross) << voice;
    EXPECT_GE(ours.voiced, theirs.voiced) << voice;
  }
}
