/*
 * Checks noise reduction from its configuration to the resulting audio. Profiles are parsed from
 * JSON text, with a built-in text standing in when the file is missing or broken; a manager builds
 * five of them and cleans float samples with the profile whose index comes with the call.
 * Suppression is judged by how far noise and tone change in decibels, while paths that only copy
 * or scale must match sample for sample. The deep filter has to be enabled separately before it
 * touches the audio. The last tests drive the legacy suppressor directly, in blocks of 480
 * samples.
 */
#include "NoiseReductionManager.h"

#include "noise_test_support.h"
#include "platform/Paths.h"
#include "signal_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <unistd.h>

using nlohmann::json;
using namespace qm::probe;
using noise_test::CaptureStderr;
using noise_test::CaptureStdout;
using noise_test::ScratchDir;

// The legacy suppressor's own interface (its library ships no header).
extern "C" {
// These declarations have to match the library exactly. C linkage joins them by name alone, so
// neither compiler nor linker would notice a wrong parameter.
NsHandle* WebRtcNs_Create();
void WebRtcNs_Free(NsHandle* handle);
int WebRtcNs_Init(NsHandle* handle, uint32_t fs);
int WebRtcNs_set_policy(NsHandle* handle, int mode);
}

namespace {

// One callback holds two of the 480-sample blocks that the suppressor tests pass directly.
constexpr size_t kCallback = 960;
// Picks out the suppressor's own log lines. Tests compare the number of lines before and after a
// step, so lines from earlier tests do no harm.
const char kTag[] = "core\\native\\code\\rudadazo\\webrtc\\WebRtcReduction_v1";

// Runs the input through the manager callback by callback, with filter state carried from one to
// the next. Samples after the last whole callback are not processed and stay 0 in the result, so
// an input compared in full needs a multiple of 960 samples.
std::vector<float> Clean(NoiseReductionManager& m, const std::vector<float>& in, int32_t profile) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i + kCallback <= in.size(); i += kCallback)
    m.Process(&in[i], &out[i], kCallback, profile);
  return out;
}

std::vector<float> Tone(size_t n, double hz, double amp) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amp * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
  return x;
}

// A voice stand-in: harmonics of f0 (1/k each, up to 4 kHz) in 250 ms
// syllables; the gain controller lifts speech only, not a steady tone.
std::vector<float> Voiced(size_t n, double f0, double amp) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    double s = 0;
    // The limit is exclusive: with f0 = 125 the last harmonic is k = 31 at 3875 Hz.
    for (int k = 1; k * f0 < 4000; ++k) s += std::sin(2 * std::numbers::pi * k * f0 * t) / k;
    // Squared, this envelope is zero at t = 0 and 0.25 s and peaks at 0.125 s, which makes four
    // syllables a second.
    const double syllable = std::sin(std::numbers::pi * 4 * t);
    x[i] = float(amp * s * syllable * syllable);
  }
  return x;
}

// ---------------------------------------------------------------- profiles

TEST(NoiseProfiles, BuiltInTextWhenTheFileIsMissing) {
  std::vector<NoiseProfile> profiles;
  std::string printed = CaptureStdout([&] { profiles = LoadNoiseProfiles("/nonexistent/ai_config.json"); });
  // A missing file is a normal case and stays silent, unlike one that cannot be parsed, which
  // prints a message.
  EXPECT_EQ(printed, "");
  ASSERT_EQ(profiles.size(), 5u);
  for (size_t i = 0; i < profiles.size(); ++i) {
    SCOPED_TRACE(kNoiseProfileNames[i]);
    const NoiseProfile& p = profiles[i];
    // Profile 0 differs from the others in two switches only, suppression and the high-pass
    // filter; gain control is on in all five.
    bool none = i == 0;
    EXPECT_EQ(p.webrtc_version, 1);
    EXPECT_EQ(p.params.ns_enable, !none);
    EXPECT_EQ(p.params.ns_level, 1);
    EXPECT_TRUE(p.params.agc2_enable);
    EXPECT_EQ(p.params.high_pass_filter_enable, !none);
    EXPECT_FLOAT_EQ(p.params.agc2_fixed_digital_gain_db, 10.0f);
    EXPECT_FLOAT_EQ(p.params.agc2_max_gain_db, 30.0f);
    EXPECT_EQ(p.fixed_gain_pre, 1);
    EXPECT_EQ(p.fixed_gain_post, 1);
    EXPECT_TRUE(p.rnnoise_before_webrtc);
    EXPECT_FALSE(p.rnnoise_after_webrtc);
  }
}

// Key rules: booleans only for bool keys, numbers or booleans for numbers,
// fractions dropped, and the first key of a wrong type ends the reading.
TEST(NoiseProfiles, KeysAreReadByTypeInOrder) {
  struct Case {
    const char* profile;
    std::function<void(const NoiseProfile&)> check;
  };
  const Case cases[] = {
      {R"({"agc2_enable": true, "agc2_initial_gain_db": 3, "agc2_max_gain_db": 4,
          "agc2_headroom_db": 5.5, "agc2_max_gain_change_db_per_second": 7,
          "agc2_max_output_noise_level_dbfs": -40, "agc2_fixed_digital_gain_db": 2,
          "high_pass_filter_enable": true, "webrtc_version": 10, "rnnoise_before_webrtc": false,
          "rnnoise_after_webrtc": true, "fixed_gain_pre": 3, "fixed_gain_post": 4})",
       [](const NoiseProfile& p) {
         EXPECT_TRUE(p.params.agc2_enable);
         EXPECT_FLOAT_EQ(p.params.agc2_initial_gain_db, 3);
         EXPECT_FLOAT_EQ(p.params.agc2_max_gain_db, 4);
         EXPECT_FLOAT_EQ(p.params.agc2_headroom_db, 5.5);
         EXPECT_FLOAT_EQ(p.params.agc2_max_gain_change_db_per_second, 7);
         EXPECT_FLOAT_EQ(p.params.agc2_max_output_noise_level_dbfs, -40);
         EXPECT_FLOAT_EQ(p.params.agc2_fixed_digital_gain_db, 2);
         EXPECT_TRUE(p.params.high_pass_filter_enable);
         EXPECT_EQ(p.webrtc_version, 10);
         EXPECT_FALSE(p.rnnoise_before_webrtc);
         EXPECT_TRUE(p.rnnoise_after_webrtc);
         EXPECT_EQ(p.fixed_gain_pre, 3);
         EXPECT_EQ(p.fixed_gain_post, 4);
       }},
      {R"({"ns_enable": true, "ns_level": 2.7, "agc2_max_gain_db": true, "fixed_gain_pre": 1.9,
          "fixed_gain_post": false})",
       [](const NoiseProfile& p) {
         EXPECT_TRUE(p.params.ns_enable);
         // 2.7 loses its fraction and becomes 2, while the booleans used as numbers become 1 and
         // 0.
         EXPECT_EQ(p.params.ns_level, 2);
         EXPECT_FLOAT_EQ(p.params.agc2_max_gain_db, 1.0f);
         EXPECT_EQ(p.fixed_gain_pre, 1);
         EXPECT_EQ(p.fixed_gain_post, 0);
       }},
      {R"({"ns_enable": "yes", "ns_level": 3, "webrtc_version": 2})",
       [](const NoiseProfile& p) {
         // The text "yes" is the wrong type for the first key, so reading stops at once and the
         // valid ns_level and webrtc_version after it keep their defaults.
         EXPECT_FALSE(p.params.ns_enable);
         EXPECT_EQ(p.params.ns_level, 1);
         EXPECT_EQ(p.webrtc_version, 1);
       }},
      {R"({"ns_enable": true, "agc2_enable": 1, "high_pass_filter_enable": true, "webrtc_version": 2})",
       [](const NoiseProfile& p) {
         // json stores object keys sorted, so agc2_enable comes before ns_enable in the document.
         // That ns_enable is still read shows that the parser asks for keys in a fixed order of
         // its own; the number 1 for agc2_enable then ends the reading.
         EXPECT_TRUE(p.params.ns_enable);
         EXPECT_FALSE(p.params.agc2_enable);
         EXPECT_FALSE(p.params.high_pass_filter_enable);
         EXPECT_EQ(p.webrtc_version, 1);
       }},
      {R"({"ns_enable": true, "ns_level": null, "agc2_enable": true})",
       [](const NoiseProfile& p) {
         // A null counts as a wrong type, not as a missing key, so agc2_enable behind it is not
         // read.
         EXPECT_TRUE(p.params.ns_enable);
         EXPECT_EQ(p.params.ns_level, 1);
         EXPECT_FALSE(p.params.agc2_enable);
       }},
      {R"({"ns_level": 1e12, "agc2_headroom_db": 1e300, "fixed_gain_pre": -5000000000})",
       [](const NoiseProfile& p) {
         // Values out of range are held at the limits of the target type. A plain cast of 1e12 to
         // a 32-bit integer would be undefined behaviour.
         EXPECT_EQ(p.params.ns_level, INT32_MAX);
         EXPECT_FLOAT_EQ(p.params.agc2_headroom_db, FLT_MAX);
         EXPECT_EQ(p.fixed_gain_pre, INT32_MIN);
       }},
      {R"(5)",
       [](const NoiseProfile& p) {
         // A profile that is not an object at all gives the defaults.
         EXPECT_FALSE(p.params.ns_enable);
         EXPECT_FALSE(p.params.agc2_enable);
         EXPECT_EQ(p.webrtc_version, 1);
         EXPECT_EQ(p.fixed_gain_pre, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // A second profile sits beside the one under test, to show that a reading cut short in
    // "normal" does not spoil "vvc".
    json doc = json::parse(std::string(R"({"webrtc": {"vvc": {"ns_level": 3}, "normal": )") + c.profile + "}}");
    c.check(ParseNoiseProfile(doc, "normal"));
    EXPECT_EQ(ParseNoiseProfile(doc, "vvc").params.ns_level, 3);  // others unaffected
  }
}

TEST(NoiseProfiles, DocumentsWithoutProfilesGiveDefaults) {
  for (const char* text : {R"({})", R"({"webrtc": []})", R"([1, 2])", R"({"webrtc": {"none": {}}})"}) {
    SCOPED_TRACE(text);
    NoiseProfile p = ParseNoiseProfile(json::parse(text), "none");
    // Compared with a default-constructed struct and not with literals, so the test follows the
    // defaults if they change.
    PreprocessingParams d;
    EXPECT_EQ(p.params.ns_enable, d.ns_enable);
    EXPECT_EQ(p.params.ns_level, d.ns_level);
    EXPECT_EQ(p.params.aux_mode, d.aux_mode);
    EXPECT_EQ(p.params.agc2_enable, d.agc2_enable);
    EXPECT_EQ(p.params.high_pass_filter_enable, d.high_pass_filter_enable);
    EXPECT_EQ(p.webrtc_version, 1);
    EXPECT_EQ(p.fixed_gain_pre, 1);
    EXPECT_EQ(p.fixed_gain_post, 1);
  }
}

TEST(NoiseProfiles, UnparsableFileFallsBackToTheBuiltInText) {
  ScratchDir dir;
  // The text breaks off inside an object, which the JSON parser reports as an exception.
  noise_test::WriteText(dir.File("ai_config.json"), "{ \"webrtc\": { \"none\": ");
  std::vector<NoiseProfile> profiles;
  std::string printed = CaptureStdout([&] { profiles = LoadNoiseProfiles(dir.File("ai_config.json")); });
  // rfind with position 0 is a test for "starts with". Only the beginning is checked, because the
  // rest of the message is the JSON library's own wording.
  EXPECT_EQ(printed.rfind(" webrt init error: [json.exception.parse_error", 0), 0u) << printed;
  EXPECT_EQ(printed.back(), '\n');
  ASSERT_EQ(profiles.size(), 5u);
  EXPECT_FALSE(profiles[0].params.ns_enable);
  EXPECT_TRUE(profiles[4].params.ns_enable);
  EXPECT_TRUE(profiles[4].params.agc2_enable);
}

TEST(NoiseProfiles, FileLinesAreReadWithLineFeeds) {
  ScratchDir dir;
  noise_test::WriteText(dir.File("a.json"), "{\r\n\"webrtc\": {}}");
  // The carriage return is kept, and the last line gets a line feed that the file does not have. A
  // missing file gives nullopt, which can be told apart from an empty one.
  EXPECT_EQ(ReadAiConfigText(dir.File("a.json")), std::optional<std::string>("{\r\n\"webrtc\": {}}\n"));
  EXPECT_EQ(ReadAiConfigText(dir.File("missing.json")), std::nullopt);
}

// ---------------------------------------------------------------- manager

class ManagerTest : public testing::Test {
 protected:
  // `webrtc` is the JSON value of the "webrtc" key, and profiles it leaves out get default
  // settings. The manager comes back already built, with whatever Build printed kept in printed_.
  // A test that needs a missing file has to create its manager itself.
  std::unique_ptr<NoiseReductionManager> Make(const std::string& webrtc, int rate = 48000) {
    std::string path = dir_.File("ai_config.json");
    noise_test::WriteText(path, "{\"webrtc\": " + webrtc + "}");
    auto m = std::make_unique<NoiseReductionManager>(path);
    printed_ = CaptureStdout([&] { m->Build(rate); });
    return m;
  }
  ScratchDir dir_;
  std::string printed_;
};

TEST_F(ManagerTest, BuildSetsEveryModuleTo48kAndANewLevelHolder) {
  auto m = Make("{}");
  EXPECT_EQ(printed_, "480, 480\n480, 480\n480, 480\n480, 480\n480, 480\n");
  EXPECT_EQ(m->Profiles().size(), 5u);
  EXPECT_EQ(m->LevelHolder().GetLevel(), 4);
  EXPECT_TRUE(m->LevelHolder().IsReady());
  m->LevelHolder().SetLevel(2);
  EXPECT_EQ(m->LevelHolder().GetLevel(), 2);
  // Building again puts a new level holder in place, so the level 2 set above is lost and the
  // initial 4 returns. LevelHolder is therefore asked for again after Build.
  CaptureStdout([&] { m->Build(48000); });
  EXPECT_EQ(m->LevelHolder().GetLevel(), 4);
}

TEST_F(ManagerTest, PassThroughProfilesApplyTheirFixedGain) {
  // Versions 3 and 0 run no suppressor here, which leaves the gain as the only effect. Gains are
  // whole numbers: 1.9 becomes 1, 0 silences the output and -1 inverts it.
  auto m = Make(R"({"none": {"webrtc_version": 3},
                    "normal": {"webrtc_version": 3, "fixed_gain_pre": 2},
                    "vvc": {"webrtc_version": 3, "fixed_gain_pre": 0},
                    "qrtvc": {"webrtc_version": 3, "fixed_gain_pre": 1.9},
                    "b2": {"webrtc_version": 0, "fixed_gain_pre": -1}})");
  NoisyTone sig(kCallback * 3);
  struct Case { int32_t profile; float factor; };
  // Indexes outside 0 to 4, negative ones included, copy the input unchanged.
  for (Case c : {Case{0, 1}, Case{1, 2}, Case{2, 0}, Case{3, 1}, Case{4, -1}, Case{5, 1}, Case{6, 1},
                 Case{1000, 1}, Case{-1, 1}}) {
    SCOPED_TRACE(c.profile);
    auto out = Clean(*m, sig.mix, c.profile);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sig.mix[i] * c.factor) << i;
  }
  std::vector<float> in_place = sig.mix;
  // Input and output may be the same buffer, and one call may carry more than a callback: 2880
  // samples here.
  m->Process(in_place.data(), in_place.data(), uint32_t(in_place.size()), 1);
  for (size_t i = 0; i < in_place.size(); ++i) ASSERT_EQ(in_place[i], sig.mix[i] * 2) << i;
}

// Each engine, run the way the microphone callback runs it.
TEST_F(ManagerTest, SuppressorsLowerNoiseAndKeepTheTone) {
  // One profile for each engine: version 1 is the legacy suppressor, 2 the one steered by
  // ns_enable and ns_level, and 10 the deep filter.
  auto m = Make(R"({"none": {"webrtc_version": 1, "ns_level": 2},
                    "normal": {"webrtc_version": 2, "ns_enable": true, "ns_level": 2},
                    "vvc": {"webrtc_version": 10}})");
  // Without this call profile 2 would only copy its input and fail the noise bound.
  CaptureStdout([&] { m->SetDeepFilterEnabled(true); });
  for (int32_t profile : {0, 1, 2}) {
    SCOPED_TRACE(profile);
    NoisyTone sig(kRate * 6);
    Effect e = Measure(sig.mix, Clean(*m, sig.mix, profile), 2 * kRate);
    EXPECT_LE(e.noise_change_db, -10.0);
    EXPECT_NEAR(e.tone_change_db, 0.0, 2.0);
  }
}

// Built-in text: even "none" (noise reduction off) runs the legacy
// suppressor at policy 1.
TEST_F(ManagerTest, BuiltInProfilesSuppressNoiseEvenInProfileNone) {
  // Built directly, because Make always writes a configuration file and would hide the built-in
  // text.
  NoiseReductionManager m(dir_.File("no-such-config.json"));
  CaptureStdout([&] { m.Build(48000); });
  for (int32_t profile : {0, 1}) {
    SCOPED_TRACE(profile);
    NoisyTone sig(kRate * 6);
    Effect e = Measure(sig.mix, Clean(m, sig.mix, profile), 2 * kRate);
    EXPECT_LE(e.noise_change_db, -10.0);
    EXPECT_NEAR(e.tone_change_db, 0.0, 2.0);
  }
}

TEST_F(ManagerTest, LegacyLevelsFromTheProfile) {
  // Counted before Make, since the levels are applied, and a refusal logged, while the manager is
  // being built.
  size_t logged = noise_test::OwnLogLines(kTag).size();
  auto m = Make(R"({"none": {"ns_level": 0}, "normal": {"ns_level": 7},
                    "vvc": {"ns_level": 3}, "qrtvc": {"ns_level": 4}})");
  // ns_level 7 is refused by the suppressor: logged, and it stays at policy 0.
  EXPECT_EQ(noise_test::OwnLogLines(kTag).size(), logged + 1);
  // Changes are negative, so `most` is the bound nearer to zero: a change from -4 down to -8 dB
  // passes for policy 0. Profile 1 shares these bounds because its refused level 7 leaves it at
  // policy 0.
  struct Case { int32_t profile; double most, least; };  // noise change bounds, dB
  for (Case c : {Case{0, -4, -8}, Case{1, -4, -8}, Case{2, -18, -30}}) {
    SCOPED_TRACE(c.profile);
    NoisyTone sig(kRate * 4);
    Effect e = Measure(sig.mix, Clean(*m, sig.mix, c.profile), 2 * kRate);
    EXPECT_LE(e.noise_change_db, c.most);
    EXPECT_GE(e.noise_change_db, c.least);
  }
  NoisyTone sig(kRate);
  EXPECT_EQ(Clean(*m, sig.mix, 3), sig.mix);  // level 4: off
}

TEST_F(ManagerTest, GainControlProfileWithoutSuppression) {
  auto m = Make(R"({"normal": {"webrtc_version": 2, "ns_enable": false, "agc2_enable": true,
                               "high_pass_filter_enable": true}})");
  // The eighth harmonic of 125 Hz is 1000 Hz, inside the 900 to 1100 Hz band measured below, while
  // the rumble at 20 Hz lies far beneath the voice. Both are quiet, which leaves the gain control
  // room to raise them.
  std::vector<float> in = Voiced(kRate * 3, 125, 0.003), rumble = Tone(in.size(), 20, 0.003);
  for (size_t i = 0; i < in.size(); ++i) in[i] += rumble[i];
  auto out = Clean(*m, in, 1);
  // Only the third second is measured, so the gain has had two seconds to rise.
  size_t from = 2 * kRate, n = kRate;
  EXPECT_GE(Db(BandPower(out, from, n, 900, 1100)) - Db(BandPower(in, from, n, 900, 1100)), 10.0);
  // The high-pass filter keeps the rumble from being raised with the voice.
  double rumble_gain = Db(BandPower(out, from, n, 10, 30)) - Db(BandPower(in, from, n, 10, 30));
  double voice_gain = Db(BandPower(out, from, n, 900, 1100)) - Db(BandPower(in, from, n, 900, 1100));
  // A gain applied to everything alike would lift both bands equally; the 6 dB between them has to
  // come from the high-pass filter.
  EXPECT_LE(rumble_gain, voice_gain - 6.0);
}

TEST_F(ManagerTest, DeepFilterRunsOnlyWhileEnabled) {
  auto m = Make(R"({"vvc": {"webrtc_version": 10}})");
  NoisyTone sig(kRate * 4);
  // Version 10 is configured but not enabled, so the samples have to come back bit for bit.
  EXPECT_EQ(Clean(*m, sig.mix, 2), sig.mix);

  CaptureStdout([&] { m->SetDeepFilterEnabled(true); });
  Effect e = Measure(sig.mix, Clean(*m, sig.mix, 2), 2 * kRate);
  EXPECT_LE(e.noise_change_db, -10.0);

  m->SetDeepFilterEnabled(false);
  // After switching off, the output equals the input at once, with no delay or tail left from the
  // filter.
  EXPECT_EQ(Clean(*m, sig.mix, 2), sig.mix);

  // Enabled again: a new state, announced no more.
  EXPECT_EQ(CaptureStdout([&] { m->SetDeepFilterEnabled(true); }), "");
  e = Measure(sig.mix, Clean(*m, sig.mix, 2), 2 * kRate);
  EXPECT_LE(e.noise_change_db, -10.0);
}

TEST_F(ManagerTest, NoDeepFilterWithoutAProfileForIt) {
  auto m = Make(R"({"vvc": {"webrtc_version": 2}})");
  // No profile asks for version 10, so enabling prints nothing, whereas a first start with such a
  // profile is captured by the other tests.
  EXPECT_EQ(CaptureStdout([&] { m->SetDeepFilterEnabled(true); }), "");
}

TEST(DeepFilterModel, FoundBesideTheExecutableBeforeTheWorkingFolder) {
  ScratchDir empty;
  std::string cwd = std::filesystem::current_path();
  // The working folder is now empty, so the model can only be found beside the executable.
  ASSERT_EQ(chdir(empty.path().c_str()), 0);
  std::string path = DeepFilterModelPath();
  MyDeepFilterNet df;
  // The working folder belongs to the whole process. It is restored after the filter has loaded
  // its model and before the checks, so a failing check cannot leave later tests in the scratch
  // folder.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(path, qm::platform::ExecutableDir() + "/DeepFilterNet3_onnx.tar.gz");
  EXPECT_NE(df.state(), nullptr);
  EXPECT_EQ(df.frame_length(), 480u);
}

// ---------------------------------------------------------------- legacy suppressor

TEST(LegacySuppressor, FailedInitCopiesAndIsLogged) {
  webrtc_v1::CWebRtcReduction r;
  EXPECT_EQ(r.GetLevel(), 4);
  EXPECT_FALSE(r.IsReady());
  size_t logged = noise_test::OwnLogLines(kTag).size();
  // Init returns 0 even when the rate is refused. The failure shows only in IsReady and in the log
  // line checked below.
  EXPECT_EQ(r.Init(44100), 0u);  // not a rate the suppressor takes
  EXPECT_FALSE(r.IsReady());
  auto lines = noise_test::OwnLogLines(kTag);
  ASSERT_EQ(lines.size(), logged + 1);
  EXPECT_NE(lines.back().find("] B(c=0x1, e="), std::string::npos) << lines.back();
  // A level is accepted even though no states exist, and Process still copies the block unchanged.
  EXPECT_EQ(r.SetLevel(2), 0u);
  NoisyTone sig(480);
  std::vector<float> out(480);
  r.Process(sig.mix.data(), out.data());
  EXPECT_EQ(out, sig.mix);
}

TEST(LegacySuppressor, RefusedLevelIsStoredAndReported) {
  webrtc_v1::CWebRtcReduction r;
  r.Init(48000);
  ASSERT_TRUE(r.IsReady());
  size_t logged = noise_test::OwnLogLines(kTag).size();
  EngineResultCode code = r.SetLevel(7);
  EXPECT_EQ(ResultKind(code), EngineResultKind::FAIL);
  EXPECT_NE(ResultLine(code), 0u);
  // The refused value is stored all the same, so GetLevel alone does not tell whether the
  // suppressor uses it.
  EXPECT_EQ(r.GetLevel(), 7);
  auto lines = noise_test::OwnLogLines(kTag);
  ASSERT_EQ(lines.size(), logged + 1);
  char var[32];
  // The log line has to carry the low part of the returned code, so that a report can be matched
  // with what the caller received.
  std::snprintf(var, sizeof var, "var=0x%X, ", ResultLow(code));
  EXPECT_NE(lines.back().find(var), std::string::npos) << lines.back();
  EXPECT_EQ(r.SetLevel(4), 0u);
  EXPECT_EQ(r.GetLevel(), 4);
}

// SetLevel judges a policy without asking the states (Process hands it to
// them): it must refuse exactly what the library refuses.
TEST(LegacySuppressor, RefusesThePoliciesTheLibraryRefuses) {
  NsHandle* probe = WebRtcNs_Create();
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(WebRtcNs_Init(probe, kRate), 0);
  webrtc_v1::CWebRtcReduction r;
  r.Init(kRate);
  // Level 4 is missing from the list because SetLevel takes it as "off", a meaning of its own that
  // the library's policies 0 to 3 do not have.
  for (int32_t level : {INT32_MIN, -1, 0, 1, 2, 3, 5, 7, 100}) {
    SCOPED_TRACE(level);
    const bool taken = WebRtcNs_set_policy(probe, level) == 0;
    EXPECT_EQ(ResultKind(r.SetLevel(level)) == EngineResultKind::FAIL, !taken);
    // Holds for taken and refused levels alike.
    EXPECT_EQ(r.GetLevel(), level);
  }
  WebRtcNs_Free(probe);
}

// A level set between blocks reaches the audio from the next block on.
TEST(LegacySuppressor, LevelChangesReachTheNextBlock) {
  webrtc_v1::CWebRtcReduction r;
  r.Init(kRate);
  NoisyTone sig(kRate * 6);
  std::vector<float> out(sig.mix.size());
  const size_t half = sig.mix.size() / 2;
  r.SetLevel(0);
  for (size_t i = 0; i < half; i += 480) r.Process(&sig.mix[i], &out[i]);
  // The same object goes on with its state, so only the level differs between the halves. Each
  // half is then measured by itself, and policy 3 must lower the noise at least 8 dB further than
  // policy 0.
  r.SetLevel(3);
  for (size_t i = half; i < sig.mix.size(); i += 480) r.Process(&sig.mix[i], &out[i]);
  auto part = [&](const std::vector<float>& x, size_t from) {
    return std::vector<float>(x.begin() + std::ptrdiff_t(from), x.begin() + std::ptrdiff_t(from + half));
  };
  const double low = Measure(part(sig.mix, 0), part(out, 0), kRate).noise_change_db;
  const double high = Measure(part(sig.mix, half), part(out, half), kRate).noise_change_db;
  EXPECT_LE(high, low - 8.0) << low << " " << high;
}

TEST(LegacySuppressor, NullBuffersWriteNothing) {
  webrtc_v1::CWebRtcReduction r;
  r.Init(48000);
  r.SetLevel(2);
  // The output starts at 7.0, a value the input does not contain, so any write to it would show.
  // Each of the two calls with a null buffer logs one line.
  std::vector<float> in(480, 0.25f), out(480, 7.0f);
  size_t logged = noise_test::OwnLogLines(kTag).size();
  r.Process(nullptr, out.data());
  r.Process(in.data(), nullptr);
  EXPECT_EQ(out, std::vector<float>(480, 7.0f));
  EXPECT_EQ(noise_test::OwnLogLines(kTag).size(), logged + 2);
}

// Beyond full scale the 16-bit frame saturates: the output keeps the shape
// (and sign) of the clipped input instead of wrapping around.
TEST(LegacySuppressor, SamplesBeyondFullScaleSaturate) {
  webrtc_v1::CWebRtcReduction r;
  r.Init(48000);
  r.SetLevel(0);
  auto in = Tone(kRate / 2, 440, 1.6);
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); i += 480) r.Process(&in[i], &out[i]);
  double best = 0;
  const size_t from = kRate / 4, n = kRate / 5;
  // The suppressor delays its output, so the best match over 400 shifts is taken. The comparison
  // starts a quarter of a second in, far beyond the largest shift of 399, which keeps i - lag from
  // going below zero.
  for (size_t lag = 0; lag < 400; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < from + n; ++i) {
      // The input is clipped to full scale first, because the output is expected to follow the
      // clipped wave and not the 1.6 peaks.
      double x = std::clamp(in[i - lag], -1.0f, 1.0f), y = out[i];
      xy += x * y; xx += x * x; yy += y * y;
    }
    // Normalised correlation: 1 means the same shape whatever the loudness. The tiny term avoids a
    // division by zero when the output is silent.
    best = std::max(best, xy / std::sqrt(xx * yy + 1e-30));
  }
  EXPECT_GT(best, 0.95);
  EXPECT_LE(*std::max_element(out.begin(), out.end()), 1.0f);
}

TEST(LegacySuppressor, ReleaseFreesStatesAndCopies) {
  webrtc_v1::CWebRtcReduction r;
  r.Init(48000);
  r.SetLevel(3);
  EXPECT_EQ(r.Release(), 0u);
  EXPECT_FALSE(r.IsReady());
  // Release drops the states but keeps the chosen level, and Process falls back to copying, as it
  // does after a failed Init.
  EXPECT_EQ(r.GetLevel(), 3);
  NoisyTone sig(480);
  std::vector<float> out(480);
  r.Process(sig.mix.data(), out.data());
  EXPECT_EQ(out, sig.mix);
}

}  // namespace
