// pitchscan on recorded speech against a time-domain reference.
//
// The clips come from Debian packages (tools/install-deps.sh installs them):
// telephone prompts read by one speaker (16-bit WAV at 8 kHz, scanned as
// they are) and the voice packs of a game (Ogg Vorbis phrases of several
// speakers, high and lively voices; also played at half speed, an octave
// down, for the range of adult voices). The reference is YIN on the whole
// band with a sub-multiple preference, written here and sharing nothing with
// the model.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PitchCalc.h"
#include "convbridge/audio/SoxrResampler.h"

namespace pitchscan {
namespace {

namespace fs = std::filesystem;
using qm::convbridge::StreamingPitchModel;

const std::string kPitchscan = QM_PITCHSCAN;
const std::string kRuntime = QM_RUNTIME_DIR;
const fs::path kPrompts = "/usr/share/asterisk/sounds";                    // asterisk-core-sounds-en-wav
const fs::path kVoices = "/usr/share/games/hedgewars/Data/Sounds/voices";  // hedgewars-data
constexpr int kRate = StreamingPitchModel::kModelRate;

double Semitones(double a, double b) { return 12.0 * std::log2(a / b); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ---- the reference ----

// YIN on 25 ms windows every 10 ms (window i starts at sample 160 i; short
// enough to follow lively intonation), lags 20..400 (800..40 Hz), the whole
// band at 16 kHz. The period is the shortest lag at a local minimum of the
// cumulative-mean-normalised difference that comes within 0.02 of the
// window's deepest one (so a period's multiples do not win over it), refined
// by a parabola; voiced below 0.35 and above -40 dBFS RMS, else 0.
std::vector<double> ReferenceF0(const std::vector<float>& x) {
  constexpr std::size_t kWindow = 400, kHop = 160, kMinLag = 20, kMaxLag = 400;
  if (x.size() < kWindow + kMaxLag) return {};
  const std::size_t frames = (x.size() - kWindow - kMaxLag) / kHop + 1;
  const std::size_t span = (frames - 1) * kHop + kWindow;
  // d[f][tau] from running sums of the squared differences at each lag.
  std::vector<double> d(frames * (kMaxLag + 1), 0.0);
  std::vector<double> run(span + 1);
  for (std::size_t tau = 1; tau <= kMaxLag; ++tau) {
    run[0] = 0.0;
    for (std::size_t i = 0; i < span; ++i) {
      const double e = static_cast<double>(x[i]) - x[i + tau];
      run[i + 1] = run[i] + e * e;
    }
    for (std::size_t f = 0; f < frames; ++f) d[f * (kMaxLag + 1) + tau] = run[f * kHop + kWindow] - run[f * kHop];
  }
  std::vector<double> f0(frames, 0.0), cm(kMaxLag + 1);
  for (std::size_t f = 0; f < frames; ++f) {
    double energy = 0.0;
    for (std::size_t i = 0; i < kWindow; ++i) energy += static_cast<double>(x[f * kHop + i]) * x[f * kHop + i];
    if (std::sqrt(energy / kWindow) < 0.01) continue;
    const double* df = &d[f * (kMaxLag + 1)];
    double sum = 0.0;
    cm[0] = 1.0;
    for (std::size_t tau = 1; tau <= kMaxLag; ++tau) {
      sum += df[tau];
      cm[tau] = sum > 0.0 ? df[tau] * static_cast<double>(tau) / sum : 1.0;
    }
    const double deepest = *std::min_element(cm.begin() + kMinLag, cm.begin() + kMaxLag);
    std::size_t tau = 0;
    for (std::size_t t = kMinLag + 1; t + 1 < kMaxLag && !tau; ++t)
      if (cm[t] <= cm[t - 1] && cm[t] <= cm[t + 1] && cm[t] <= deepest + 0.02) tau = t;
    if (!tau || cm[tau] >= 0.35) continue;
    const double a = cm[tau - 1], b = cm[tau], c = cm[tau + 1];
    const double den = a - 2.0 * b + c;
    f0[f] = kRate / (static_cast<double>(tau) + (den != 0.0 ? 0.5 * (a - c) / den : 0.0));
  }
  return f0;
}

// A pure tone's period is found to a small fraction of a percent, and
// silence and noise stay unvoiced: the reference is worth comparing with.
TEST(RecordedSpeechReference, FindsTonesAndIgnoresNoise) {
  for (double hz : {95.0, 180.0, 310.0}) {
    std::vector<float> x(kRate);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * t) + 0.15 * std::sin(4 * M_PI * hz * t + 1.0) +
                                0.1 * std::sin(6 * M_PI * hz * t + 2.0));
    }
    std::vector<double> voiced;
    for (double v : ReferenceF0(x))
      if (v > 0) voiced.push_back(v);
    ASSERT_GT(voiced.size(), 80u) << hz;
    EXPECT_NEAR(Median(voiced), hz, 0.002 * hz);
  }
  std::vector<float> noise(kRate);
  unsigned s = 1;
  for (float& v : noise) v = static_cast<float>((s = s * 1103515245u + 12345u) >> 8) / (1u << 24) * 0.4f - 0.2f;
  for (double v : ReferenceF0(noise)) ASSERT_EQ(v, 0.0);
  for (double v : ReferenceF0(std::vector<float>(kRate, 0.0f))) ASSERT_EQ(v, 0.0);
}

// ---- the clips ----

// The phrases of a voice pack, one after the other, mono at 16 kHz; played
// at `speed` (0.5: half speed, an octave down).
std::vector<float> LoadPhrases(const std::string& voice, const std::vector<std::string>& phrases, double speed) {
  std::vector<float> all;
  for (const std::string& phrase : phrases) {
    const fs::path path = kVoices / voice / (phrase + ".ogg");
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
      ADD_FAILURE() << "cannot read " << path << " (package hedgewars-data)";
      return {};
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    interleaved.resize(static_cast<std::size_t>(sf_readf_float(f, interleaved.data(), info.frames)) *
                       static_cast<std::size_t>(info.channels));
    sf_close(f);
    const std::vector<float> mono = MixToMono(interleaved, static_cast<unsigned>(info.channels));
    const int played = static_cast<int>(std::lround(info.samplerate * speed));
    const std::vector<float> x = qm::convbridge::SoxrResampler::ResampleOnce(mono, played, kRate);
    all.insert(all.end(), x.begin(), x.end());
  }
  return all;
}

// The prompts' folder (one speaker's, named after the language).
fs::path PromptFolder() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kPrompts, ec))
    if (entry.is_directory() && entry.path().filename().string().rfind("en_US", 0) == 0) return entry.path();
  return {};
}

double ProgramMedian(const std::string& wav) {
  const std::string command = "'" + kPitchscan + "' '" + wav + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return 0.0;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) {
    ADD_FAILURE() << wav << ": " << out;
    return 0.0;
  }
  return std::stod(out.substr(out.rfind(':') + 1));
}

// The model's frames against the reference's. Model value j is the frame
// centred on sample 160 (j - 1), reference window i on 160 i + 200: the
// nearest is j = i + 2.
struct Agreement {
  std::size_t both = 0;      // frames voiced in both
  double low = 0, high = 0;  // share of those more than half an octave low / high
  double common = 0;         // medians over those frames, model against reference (semitones)
  double reference = 0;      // the reference's median over its voiced frames (Hz)
  double track = 0;          // the model's median over its voiced frames (Hz)
};

Agreement Compare(const std::vector<float>& model, const std::vector<double>& reference) {
  Agreement a;
  std::vector<double> m, r, voiced_ref;
  std::size_t low = 0, high = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] > 0) voiced_ref.push_back(reference[i]);
    const std::size_t j = i + 2;
    if (j >= model.size() || reference[i] <= 0 || model[j] <= 0) continue;
    const double st = Semitones(model[j], reference[i]);
    low += st < -6;
    high += st > 6;
    m.push_back(model[j]);
    r.push_back(reference[i]);
  }
  a.both = m.size();
  if (a.both) {
    a.low = static_cast<double>(low) / a.both;
    a.high = static_cast<double>(high) / a.both;
    a.common = Semitones(Median(m), Median(r));
  }
  a.reference = Median(voiced_ref);
  a.track = VoicedMedian(model);
  return a;
}

class RecordedSpeech : public testing::Test {
 protected:
  void SetUp() override { model_.LoadOrThrow(kRuntime + "/model_v5.onnx", 1, false); }

  // Checks common to every clip: octave errors rare either way, and the
  // file's median (as pitchscan gives it: over the frames the model calls
  // voiced) within 0.3 semitones of the reference's. The medians over the
  // frames both call voiced are printed beside it.
  Agreement Check(const std::string& name, const std::vector<float>& x) {
    const Agreement a = Compare(PitchCalc::Track(model_, x), ReferenceF0(x));
    std::printf(
        "%-22s %5.1f s  reference %6.1f Hz  pitchscan %6.1f Hz  both voiced %5zu  low %4.1f %%  "
        "high %4.1f %%  common %+5.2f st  file %+5.2f st\n",
        name.c_str(), static_cast<double>(x.size()) / kRate, a.reference, a.track, a.both, 100 * a.low, 100 * a.high,
        a.common, Semitones(a.track, a.reference));
    EXPECT_GT(a.both, 300u) << name;
    EXPECT_LE(a.low, 0.025) << name;
    EXPECT_LE(a.high, 0.06) << name;
    EXPECT_NEAR(Semitones(a.track, a.reference), 0.0, 0.3) << name;
    return a;
  }

  StreamingPitchModel model_;
};

// One adult speaker, read prompts at 8 kHz, through the program as well.
TEST_F(RecordedSpeech, TelephonePrompts) {
  const fs::path folder = PromptFolder();
  ASSERT_FALSE(folder.empty()) << "no English prompts under " << kPrompts << " (package asterisk-core-sounds-en-wav)";
  for (const char* prompt : {"vm-options", "conf-usermenu-162", "screen-callee-options", "demo-echotest"}) {
    const std::string wav = (folder / (std::string(prompt) + ".wav")).string();
    ASSERT_TRUE(fs::exists(wav)) << wav;
    const Agreement a = Check(prompt, PitchCalc::LoadSamples16k(wav));
    const double program = ProgramMedian(wav);
    EXPECT_NEAR(Semitones(program, a.reference), 0.0, 0.3) << prompt << ": pitchscan " << program;
  }
}

// Several speakers of the voice packs, at their own (high) pitch and an
// octave down. The growled voice ("Pirate") is left out: its periods alternate, so that
// its octave is a matter of taste (reference and model each take one).
TEST_F(RecordedSpeech, GameVoices) {
  const std::vector<std::string> phrases = {"Byebye",         "Comeonthen", "Coward", "Enemydown",      "Firstblood",
                                            "Flawless",       "Hello",      "Hurry",  "Illgetyou",      "Incoming",
                                            "Reinforcements", "Sameteam",   "Stupid", "Takecover",      "Traitor",
                                            "Victory",        "Watchit",    "Yessir", "Youllregretthat"};
  for (double speed : {1.0, 0.5}) {
    for (const char* voice : {"British", "Classic", "Default", "Mobster", "Surfer"}) {
      const std::vector<float> x = LoadPhrases(voice, phrases, speed);
      ASSERT_FALSE(x.empty()) << voice;
      Check(std::string(voice) + (speed == 1.0 ? "" : " (half speed)"), x);
    }
  }
}

}  // namespace
}  // namespace pitchscan
