// What the plug-ins do to a voice, measured on espeak-ng speech at 48 kHz
// run through the host class in 960-frame stereo blocks.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SignalTools.h"
#include "testkit/AllocationHook.h"
#include "vst/VstPlugin.h"

// Allocations on the audio path are counted around process calls; under the
// address sanitizer these checks stay out of its allocator's way.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
#endif

namespace {

using namespace vsttest;
using qm::vst::VstPlugin;

const std::string kLibrary = QM_VST_LIBRARY_DIR;

std::unique_ptr<VstPlugin> Load(const char* file) {
  std::string error;
  auto p = VstPlugin::Load(kLibrary + "/vst/" + file, &error);
  EXPECT_TRUE(p) << file << ": " << error;
  return p;
}

// Male espeak-ng voice, 12 s.
const std::vector<float>& MaleSpeech() {
  static const std::vector<float> s = Speech("en", 12.0);
  return s;
}

double InputF0() {
  static const double f0 = MedianF0(MaleSpeech());
  return f0;
}

std::vector<float> Tail(const std::vector<float>& x, double fromSeconds) {
  return {x.begin() + static_cast<long>(fromSeconds * kRate), x.end()};
}

// Level of (out - in delayed by `delay`) against in, in dB.
double ResidualDb(const std::vector<float>& in, const std::vector<float>& out, std::size_t delay,
                  std::size_t from) {
  double e = 0, s = 0;
  for (std::size_t i = from; i < out.size(); ++i) {
    const double ref = i >= delay ? in[i - delay] : 0.0;
    e += (out[i] - ref) * (out[i] - ref);
    s += ref * ref;
  }
  return 10.0 * std::log10(std::max(e, 1e-30) / std::max(s, 1e-30));
}

class Voices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MaleSpeech().empty()) GTEST_SKIP() << "espeak-ng is not available";
    ASSERT_LT(InputF0(), 160.0) << "the test voice is meant to be a male one";
  }
};

TEST(AllocationHook, SeesWhatAPluginAllocates) {
  if (!kCountsAllocations) GTEST_SKIP() << "no allocation hook in this build";
  // A larger block makes the plug-in allocate on resume; nothing else runs.
  auto p = Load("RoVee.dll");
  ASSERT_TRUE(p);
  p->dispatch(qm::vst::kOpMainsChanged, 0, 0);
  p->dispatch(qm::vst::kOpSetBlockSize, 0, 4096);
  qm::testkit::ResetCounts();
  qm::testkit::CountOnThisThread(true);
  p->dispatch(qm::vst::kOpMainsChanged, 0, 1);
  qm::testkit::CountOnThisThread(false);
  EXPECT_GT(qm::testkit::Counts().news, 0);
  p->prepare({kRate, kBlock, 2});
}

// ------------------------------------------------------------ RoVee

struct BuiltinVoice {
  const char* key;
  float key5, key6;
  double semitones;  // 24 * key5 - 12
  double formant;    // 2 ^ ((12 * key6 - 6) / 12)
};

void PrintTo(const BuiltinVoice& v, std::ostream* os) { *os << v.key; }

class RoVeeVoices : public Voices, public ::testing::WithParamInterface<BuiltinVoice> {};

// The RoVee set of every built-in voice, with keys 5 and 6 of the row.
void ApplyRoVeeSet(VstPlugin& p, float key5, float key6) {
  const float set[8] = {0.5f, 1.2468374e-28f, 0.0f, 0.0f, 1.0f, key5, key6, 0.0f};
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(p.setParameter(k, set[k]));
}

TEST_P(RoVeeVoices, PitchFormantsAndBlockJoins) {
  const BuiltinVoice& v = GetParam();
  auto p = Load("RoVee.dll");
  ASSERT_TRUE(p);
  ApplyRoVeeSet(*p, v.key5, v.key6);
  const auto& in = MaleSpeech();
  qm::testkit::ResetCounts();
  const auto out = RunBlocks(*p, in, [](std::size_t) { qm::testkit::CountOnThisThread(true); });
  qm::testkit::CountOnThisThread(false);
  if (kCountsAllocations) {
    EXPECT_EQ(qm::testkit::Counts().news, 0) << "allocation on the audio path";
  }

  const double f0 = MedianF0(Tail(out, 0.5));
  const double shift = EnvelopeShift(in, out, p->latencyFrames());
  const double joins = JoinRoughness(out, kRate);
  const double level = Db(Rms(Tail(out, 0.5)) / Rms(Tail(in, 0.5)));
  std::printf("%-17s F0 %.1f -> %.1f Hz (%+.2f st), envelope x%.3f, joins %.2f, level %+.1f dB\n",
              v.key, InputF0(), f0, Semitones(f0 / InputF0()), shift, joins, level);
  EXPECT_NEAR(Semitones(f0 / InputF0()), v.semitones, 0.5);
  EXPECT_NEAR(shift, v.formant, 0.05 * v.formant);
  EXPECT_LT(joins, 1.3);
  // The measure sees a one-sample hold at every join on this very output.
  std::vector<float> held = out;
  for (std::size_t i = kBlock; i < held.size(); i += kBlock) held[i] = held[i - 1];
  EXPECT_GT(JoinRoughness(held, kRate), 1.3);
  // Level stays that of the voice (within 3 dB).
  EXPECT_NEAR(level, 0.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Builtin, RoVeeVoices,
    ::testing::Values(BuiltinVoice{"young_female", 1.0f, 0.65f, 12, 1.1096},
                      BuiltinVoice{"female_student", 0.9166667f, 0.65000004f, 10, 1.1096},
                      BuiltinVoice{"gentle_lady", 0.8333333f, 0.85f, 8, 1.2746},
                      BuiltinVoice{"girl_speech", 1.0f, 0.75f, 12, 1.1892},
                      BuiltinVoice{"lolita", 1.0f, 0.95f, 12, 1.3660},
                      BuiltinVoice{"middle_aged_lady", 0.75f, 0.6f, 6, 1.0718},
                      BuiltinVoice{"minions", 0.6666667f, 0.895f, 4, 1.3149}),
    [](const auto& info) { return std::string(info.param.key); });

TEST_F(Voices, RoVeePitchAloneKeepsTheFormants) {
  auto p = Load("RoVee.dll");
  ASSERT_TRUE(p);
  ApplyRoVeeSet(*p, 1.0f, 0.5f);  // +12 semitones, formants kept
  const auto out = RunBlocks(*p, MaleSpeech());
  EXPECT_NEAR(Semitones(MedianF0(Tail(out, 0.5)) / InputF0()), 12.0, 0.5);
  EXPECT_NEAR(EnvelopeShift(MaleSpeech(), out, p->latencyFrames()), 1.0, 0.05);
}

TEST_F(Voices, RoVeeMixAndLevelKeys) {
  const auto& in = MaleSpeech();
  // Mix 0: the dry voice, delayed like the wet one.
  auto p = Load("RoVee.dll");
  ASSERT_TRUE(p);
  ApplyRoVeeSet(*p, 1.0f, 0.65f);
  ASSERT_TRUE(p->setParameter(4, 0.0f));
  const auto dry = RunBlocks(*p, in);
  EXPECT_LT(ResidualDb(in, dry, static_cast<std::size_t>(p->latencyFrames()), kRate), -40.0);

  // Output level: 0.75 is +6 dB, 0.25 is -6 dB against 0.5.
  auto ref = Load("RoVee.dll");
  ApplyRoVeeSet(*ref, 1.0f, 0.65f);
  const double level0 = Rms(Tail(RunBlocks(*ref, in), 1.0));
  for (const auto& [value, db] : std::vector<std::pair<float, double>>{{0.75f, 6.0}, {0.25f, -6.0}}) {
    auto q = Load("RoVee.dll");
    ApplyRoVeeSet(*q, 1.0f, 0.65f);
    ASSERT_TRUE(q->setParameter(0, value));
    EXPECT_NEAR(Db(Rms(Tail(RunBlocks(*q, in), 1.0)) / level0), db, 0.1) << value;
  }
}

TEST_F(Voices, RoVeePitchJumpGlidesWithoutAClick) {
  // A 180 Hz tone at +4 semitones, raised to +12 at 1 s: the step response
  // is no rougher than the steady tone after it. The formants follow the
  // pitch here, so a lone tone keeps its level.
  auto p = Load("RoVee.dll");
  ASSERT_TRUE(p);
  ApplyRoVeeSet(*p, 0.6666667f, 0.5f);
  ASSERT_TRUE(p->setParameter(2, 1.0f));
  const auto in = Sine(180.0, 3.0);
  const std::size_t jump = kRate / kBlock;  // block index at 1 s
  const auto out = RunBlocks(*p, in, [&](std::size_t b) {
    if (b == jump) p->setParameter(5, 1.0f);
  });
  const double during = MaxSecondDiff(out, kRate, 2 * kRate);
  const double after = MaxSecondDiff(out, 2 * kRate + kRate / 2, 3 * kRate);
  EXPECT_LT(during, 1.1 * after);
  EXPECT_NEAR(Semitones(MedianF0(Tail(out, 2.2)) / 180.0), 12.0, 0.2);
  EXPECT_NEAR(Db(Rms(Tail(out, 2.0)) / Rms(Tail(in, 2.0))), 0.0, 1.0);
}

// ------------------------------------------------------------ mutator

TEST_F(Voices, MutatorPitchCommandReachesItsTarget) {
  for (const double semis : {7.0, -5.0, 3.0}) {
    SCOPED_TRACE(semis);
    auto p = Load("mutatorevo.dll");
    ASSERT_TRUE(p);
    // What the pitch command sends for key 0, with timbre at its middle.
    ASSERT_TRUE(p->setParameter(0, static_cast<float>((semis + 12.0) / 24.0)));
    ASSERT_TRUE(p->setParameter(2, 0.5f));
    ASSERT_TRUE(p->setParameter(3, 0.5f));
    qm::testkit::ResetCounts();
    const auto out = RunBlocks(*p, MaleSpeech(), [](std::size_t) { qm::testkit::CountOnThisThread(true); });
    qm::testkit::CountOnThisThread(false);
    if (kCountsAllocations) {
      EXPECT_EQ(qm::testkit::Counts().news, 0);
    }
    const double st = Semitones(MedianF0(Tail(out, 0.5)) / InputF0());
    const double shift = EnvelopeShift(MaleSpeech(), out, p->latencyFrames());
    const double joins = JoinRoughness(out, kRate);
    std::printf("mutator %+.0f st: measured %+.2f st, envelope x%.3f, joins %.2f\n", semis, st, shift, joins);
    EXPECT_NEAR(st, semis, 0.5);
    EXPECT_NEAR(shift, 1.0, 0.05);
    EXPECT_LT(joins, 1.3);
  }
}

TEST_F(Voices, MutatorAtTheOriginalSetPassesTheVoice) {
  const auto& in = MaleSpeech();
  auto p = Load("mutatorevo.dll");
  ASSERT_TRUE(p);
  for (int k : {0, 2, 3}) ASSERT_TRUE(p->setParameter(k, 0.5f));
  EXPECT_LT(ResidualDb(in, RunBlocks(*p, in), 0, 0), -40.0);

  // Off the neutral point for 2 s, then back: the shifted voice fades in,
  // and after the hold and the fade the voice passes unchanged again.
  const std::size_t back = 2 * kRate / kBlock;
  const auto out = RunBlocks(*p, in, [&](std::size_t b) {
    p->setParameter(0, b < back ? 19.0f / 24.0f : 0.5f);
  });
  const std::vector<float> shifted(out.begin() + kRate / 2, out.begin() + 2 * kRate);
  EXPECT_NEAR(Semitones(MedianF0(shifted) / InputF0()), 7.0, 0.5);
  EXPECT_LT(ResidualDb(in, out, 0, 3 * kRate), -40.0);
}

TEST_F(Voices, MutatorTimbreMovesTheFormantsAlone) {
  // Timbre t: key 2 = 0.2 + 0.6 t, key 3 = 1 - key 2; formants move by
  // 6 (k2 - k3) semitones.
  struct Case {
    float key2;
    double factor;
  };
  for (const Case c : {Case{0.8f, 1.2311}, Case{0.2f, 0.8123}}) {
    SCOPED_TRACE(c.key2);
    auto p = Load("mutatorevo.dll");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->setParameter(0, 0.5f));
    ASSERT_TRUE(p->setParameter(2, c.key2));
    ASSERT_TRUE(p->setParameter(3, 1.0f - c.key2));
    const auto out = RunBlocks(*p, MaleSpeech());
    const double st = Semitones(MedianF0(Tail(out, 0.5)) / InputF0());
    const double shift = EnvelopeShift(MaleSpeech(), out, p->latencyFrames(), 0.7, 1.5);
    std::printf("mutator timbre key 2 = %.1f: pitch %+.2f st, envelope x%.3f\n", c.key2, st, shift);
    EXPECT_NEAR(st, 0.0, 0.3);
    EXPECT_NEAR(shift, c.factor, 0.05 * c.factor);
  }
}

// ------------------------------------------------------------ all plug-ins

// A block of NaN and infinities in the middle of a tone: every output sample
// stays finite, and the tone comes back at its level right after.
TEST(Plugins, NonFiniteBlockLeavesNoTrace) {
  struct Case {
    const char* file;
    std::vector<std::pair<int, float>> set;
  };
  const Case cases[] = {
      {"RoVee.dll", {{0, 0.5f}, {4, 1.0f}, {5, 0.9f}, {6, 0.7f}}},
      {"mutatorevo.dll", {{0, 0.8f}, {2, 0.5f}, {3, 0.5f}}},
      {"geq31v.dll", {{10, 0.9f}, {16, 0.2f}}},
  };
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
  std::vector<float> in = Sine(180.0, 3.0);
  for (std::size_t i = kBlock * 50; i < kBlock * 51; ++i) in[i] = bad[i % 3];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto clean = Load(c.file), hit = Load(c.file);
    ASSERT_TRUE(clean && hit);
    for (const auto& [k, v] : c.set) ASSERT_TRUE(clean->setParameter(k, v) && hit->setParameter(k, v));
    const auto ref = RunBlocks(*clean, Sine(180.0, 3.0));
    const auto out = RunBlocks(*hit, in);
    std::size_t nonFinite = 0;
    for (float v : out) nonFinite += !std::isfinite(v);
    EXPECT_EQ(nonFinite, 0u);
    // 0.15 s after the block (the shifters' frame and glides), the level is back.
    EXPECT_NEAR(Db(Rms(Tail(out, 1.3))), Db(Rms(Tail(ref, 1.3))), 0.5);
  }
}

// ------------------------------------------------------------ equaliser

TEST_F(Voices, EqualiserAtItsPresetSetIsBitExact) {
  auto p = Load("geq31v.dll");
  ASSERT_TRUE(p);
  for (int k = 1; k <= 28; k += 3) ASSERT_TRUE(p->setParameter(k, 0.5f));
  std::vector<float> right;
  const auto out = RunBlocks(*p, MaleSpeech(), &right);
  EXPECT_EQ(out, MaleSpeech());
  EXPECT_EQ(right, MaleSpeech());
}

TEST(Equaliser, EveryBandCentreGetsItsGain) {
  static const double kCentres[31] = {20,   25,   31.5, 40,   50,   63,   80,    100,   125,  160,  200,
                                      250,  315,  400,  500,  630,  800,  1000,  1250,  1600, 2000, 2500,
                                      3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
  auto p = Load("geq31v.dll");
  ASSERT_TRUE(p);
  // Level of a steady tone through the equaliser, from a cleared state.
  auto gainAt = [&](double freq) {
    p->reset();
    const double seconds = freq < 100 ? 1.2 : 0.5;
    const auto in = Sine(freq, seconds);
    const auto out = RunBlocks(*p, in);
    const std::size_t from = static_cast<std::size_t>((seconds - 0.25) * kRate);
    return Db(Rms(out.data() + from, out.size() - from) / Rms(in.data() + from, in.size() - from));
  };
  for (const auto& [value, db] : std::vector<std::pair<float, double>>{{1.0f, 12.0}, {0.0f, -12.0}, {0.625f, 3.0}}) {
    for (int b = 0; b < 31; ++b) {
      for (int k = 0; k < 31; ++k) ASSERT_TRUE(p->setParameter(k, k == b ? value : 0.5f));
      EXPECT_NEAR(gainAt(kCentres[b]), db, 0.25) << kCentres[b] << " Hz at " << value;
      // An octave away the band leaves the tone within 1.5 dB.
      if (b + 3 < 31) {
        EXPECT_NEAR(gainAt(kCentres[b + 3]), 0.0, 1.5) << kCentres[b + 3] << " Hz, band " << kCentres[b];
      }
    }
  }
}

TEST(Equaliser, GainStepsGlideWithoutAClick) {
  auto p = Load("geq31v.dll");
  ASSERT_TRUE(p);
  const auto in = Sine(1000.0, 2.0);
  const std::size_t step = kRate / kBlock;
  const auto out = RunBlocks(*p, in, [&](std::size_t b) {
    if (b == step) p->setParameter(17, 1.0f);  // 1 kHz to +12 dB at 1 s
  });
  const double before = MaxSecondDiff(out, kRate / 2, kRate);
  const double during = MaxSecondDiff(out, kRate, kRate + kRate / 4);
  const double after = MaxSecondDiff(out, 3 * kRate / 2, 2 * kRate);
  EXPECT_NEAR(Db(after / before), 12.0, 0.3);
  EXPECT_LE(during, 1.02 * after);
}

// ------------------------------------------------------------ every plug-in

// A NaN sample, then a block of infinities, with each plug-in set to change
// the voice: the output is what silence in their place gives, finite at once.
TEST(NonFiniteInput, EachPluginTakesItAsSilence) {
  struct Case {
    const char* file;
    std::vector<std::pair<int, float>> keys;
  } cases[] = {
      {"RoVee.dll", {{0, 0.5f}, {4, 1.0f}, {5, 0.9f}, {6, 0.7f}}},  // +9.6 st, formants up
      {"mutatorevo.dll", {{0, 19.0f / 24.0f}, {2, 0.3f}, {3, 0.7f}}},
      {"geq31v.dll", {{10, 1.0f}, {20, 0.0f}}},
  };
  const float inf = std::numeric_limits<float>::infinity();
  auto in = Sine(220.0, 1.0);
  auto silenced = in;
  in[4 * kBlock + 301] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 5 * kBlock; i < 6 * kBlock; ++i) in[i] = (i % 2) ? inf : -inf;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!std::isfinite(in[i])) silenced[i] = 0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto poisoned = Load(c.file);
    auto clean = Load(c.file);
    ASSERT_TRUE(poisoned && clean);
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(poisoned->setParameter(k, v) && clean->setParameter(k, v));
    std::vector<float> right, cleanRight;
    const auto out = RunBlocks(*poisoned, in, &right);
    const auto expect = RunBlocks(*clean, silenced, &cleanRight);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[i]) && std::isfinite(right[i])) << "frame " << i;
      ASSERT_EQ(out[i], expect[i]) << "frame " << i;
      ASSERT_EQ(right[i], cleanRight[i]) << "frame " << i;
    }
  }
}

}  // namespace
