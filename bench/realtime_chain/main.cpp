// The real-time chain, measured two ways:
//  1. Cost of one 960-frame block through the whole chain (capture channel,
//     "dsp denoise" with the noise reduction, a built-in voice of RoVee and
//     the graphic equaliser, the groups, "dsp hear my self", "dsp get pcm"
//     with the limiter and the MicClient double's write) as a fraction of the
//     20 ms block: the audio core's scripted backend runs its mixer flat out,
//     so wall time per mixed block is the cost of one block. Reference, in
//     the same run and interleaved: the same two plug-ins on a bare
//     audio-core channel playing the same voice.
//  2. Microphone-to-speaker latency on a private sound server: a click train
//     into "mic-feed", the chain recording "Test Microphone" and playing to
//     "speaker" (no effects, hear-self on), the clicks timed before and after
//     it; beside it one plain libpulse hop on the same server.
//
// Usage: bench_realtime_chain [seconds per slice]   (default 1.5)
#include "FakeMicClient.h"
#include "RealtimeChanger.h"
#include "bench/ClickLatency.h"
#include "bench/SameRun.h"
#include "platform/Text.h"
#include "vst/VstFormat.h"

#include <sndfile.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qmaudio::Result;

namespace {

constexpr int kRate = qm::dsp::kSampleRate;
constexpr double kBlockMs = 1000.0 * qm::dsp::kBlockFrames / kRate;

bool WriteVoice(const std::string& path) {
  // A voiced tone: 160 Hz with its first harmonics, 3 s.
  std::vector<float> x(std::size_t(kRate) * 3);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 160.0 * h * double(i) / kRate) / h;
    x[i] = float(0.2 * v);
  }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, x.data(), sf_count_t(x.size()));
  sf_close(f);
  return true;
}

// The built-in voice: RoVee as "Young Female Voice" (+12 semitones, formant
// factor 1.11), then the equaliser with a presence lift.
struct Key {
  std::uint32_t key;
  float value;
};
const Key kRoVee[] = {{5, 1.0f}, {6, 0.65f}};
const Key kEq[] = {{19, 0.6f}, {22, 0.65f}, {24, 0.6f}};

void SetKey(VCVST& entry, Key k) {
  VoiceParamValue p;
  p.kind = kVoiceValueFloat;
  p.key = k.key;
  p.SetFloat(k.value);
  entry.params[k.key] = p;
}

eu_ptr<VoiceRecord> BuiltinVoice() {
  auto voice = eu_make<VoiceRecord>();
  voice->volume = 100.0f;
  VCVST rovee, eq;
  rovee.type = 40;
  qm::platform::CopyToFixed(rovee.file, u"vst\\RoVee.dll");
  for (Key k : kRoVee) SetKey(rovee, k);
  eq.type = 41;
  qm::platform::CopyToFixed(eq.file, u"vst\\geq31v.dll");
  for (Key k : kEq) SetKey(eq, k);
  voice->entries = {rovee, eq};
  return voice;
}

// Blocks mixed by a bare system, counted at its master group.
std::atomic<long> g_bare_blocks{0};
Result CountBlock(qmaudio::DspState*, float* in, float* out, unsigned length, int channels, int*) {
  std::memcpy(out, in, sizeof(float) * length * unsigned(channels));
  g_bare_blocks.fetch_add(1, std::memory_order_relaxed);
  return Result::Ok;
}

struct Bare {
  qmaudio::System* sys = nullptr;
  ~Bare() {
    if (sys) sys->release();
  }
  bool Open(const std::string& voice) {
    if (qmaudio::System_Create(&sys) != Result::Ok) return false;
    sys->setDSPBufferSize(qm::dsp::kBlockFrames, 4);
    qm::vst::UseVstPlugins(sys);
    sys->setPluginPath(QM_LIBRARY_DIR);
    if (sys->init(32, qmaudio::InitNormal, nullptr) != Result::Ok) return false;
    qmaudio::Sound* sound = nullptr;
    qmaudio::Channel* ch = nullptr;
    if (sys->createSound(voice.c_str(), qmaudio::ModeLoopNormal, nullptr, &sound) != Result::Ok) return false;
    if (sys->playSound(sound, nullptr, false, &ch) != Result::Ok) return false;
    struct Plug {
      const char* file;
      const Key* keys;
      std::size_t n;
    } plugs[] = {{"vst/RoVee.dll", kRoVee, 2}, {"vst/geq31v.dll", kEq, 3}};
    for (const Plug& p : plugs) {
      unsigned handle = 0;
      qmaudio::DSP* dsp = nullptr;
      if (sys->loadPlugin(p.file, &handle) != Result::Ok) return false;
      if (sys->createDSPByPlugin(handle, &dsp) != Result::Ok) return false;
      for (std::size_t i = 0; i < p.n; ++i) dsp->setParameterFloat(int(p.keys[i].key), p.keys[i].value);
      if (ch->addDSP(qmaudio::DspTail, dsp) != Result::Ok) return false;
    }
    qmaudio::ChannelGroup* master = nullptr;
    sys->getMasterChannelGroup(&master);
    qmaudio::DspDescription d;
    d.read = &CountBlock;
    qmaudio::DSP* counter = nullptr;
    return sys->createDSP(&d, &counter) == Result::Ok && master->addDSP(qmaudio::DspTail, counter) == Result::Ok;
  }
};

// Wall time per block over `seconds` after half a second of warm-up.
double MsPerBlock(const std::function<long()>& blocks, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long b0 = blocks();
  const auto t0 = qmbench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long n = blocks() - b0;
  return n > 0 ? qmbench::SecondsSince(t0) * 1000.0 / double(n) : 0.0;
}

bool MeasureCost(const std::string& dir, double seconds) {
  const std::string voice = dir + "/voice.wav", config = dir + "/backend.conf";
  if (!WriteVoice(voice)) return false;
  FILE* f = std::fopen(config.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "output = Speakers (Bench)\ninput = Mic (Bench) | wav \"%s\" loop\nspeed = fast\n", voice.c_str());
  std::fclose(f);
  ::setenv("QUILLMERE_AUDIO_TEST_BACKEND", config.c_str(), 1);

  std::vector<double> chain_ms, bare_ms;
  for (int round = 0; round < 3; ++round) {
    {
      auto chain = std::make_unique<RealtimeChanger>(eu_make<LameEncoder>(), eu_make<CallbackMsgQueue>());
      chain->SetVstServiceEnabled(false);
      chain->RefreshVstServiceRoute();
      if (chain->Init() != 0 || !chain->IsOpen()) return false;
      if (chain->SetVoice(BuiltinVoice()) != 0 || chain->SetVoiceVolume(100.0f) != 0) return false;
      chain_ms.push_back(MsPerBlock([] { return fake_mic::Writes(); }, seconds));
    }
    {
      Bare bare;
      if (!bare.Open(voice)) return false;
      bare_ms.push_back(MsPerBlock([] { return g_bare_blocks.load(); }, seconds));
    }
  }
  std::sort(chain_ms.begin(), chain_ms.end());
  std::sort(bare_ms.begin(), bare_ms.end());
  const double chain = chain_ms[1], bare = bare_ms[1];
  std::printf("one block through the chain, built-in voice (RoVee + graphic equaliser), median of 3 runs:\n");
  std::printf("  real-time chain                      %.3f ms = %.4f of the %.0f ms block\n", chain, chain / kBlockMs,
              kBlockMs);
  std::printf("  reference: the plug-ins on a bare channel  %.3f ms = %.4f of the block\n", bare, bare / kBlockMs);
  std::printf("  ratio (chain / bare plug-ins): %.2f\n", qmbench::Ratio(chain, bare));
  ::unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  return true;
}

bool MeasureLatency(const std::string& dir) {
  namespace clicks = qmbench::clicks;
  const std::string server = dir + "/server", script = QM_TEST_SOUND_SERVER_SCRIPT;
  if (clicks::RunScript({script, "start", server}) != 0) {
    std::fprintf(stderr, "could not start the private sound server\n");
    return false;
  }
  ::setenv("PULSE_SERVER", ("unix:" + server + "/native").c_str(), 1);
  bool ok = false;
  ::unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  {
    auto chain = std::make_unique<RealtimeChanger>(eu_make<LameEncoder>(), eu_make<CallbackMsgQueue>());
    chain->SetVstServiceEnabled(false);
    chain->SetNoiseReduction(4);
    if (chain->Init() == 0) {
      eu_ptr<AudioDeviceInfo> speaker, mic;
      for (const auto& e : chain->Speakers())
        if (e && qm::platform::FixedView(e->name) == u"speaker") speaker = e;
      for (const auto& e : chain->Micphones())
        if (e && qm::platform::FixedView(e->name) == u"Test Microphone") mic = e;
      if (mic) chain->SetMicphone(mic);
      auto plain = eu_make<VoiceRecord>();
      plain->volume = 100.0f;
      if (!speaker || !mic) std::fprintf(stderr, "the server's \"speaker\" or \"Test Microphone\" is not listed\n");
      if (speaker && chain->SetSpeaker(speaker) == 0 && chain->IsOpen() && chain->SetVoice(plain) == 0 &&
          chain->SetVoiceVolume(100.0f) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the drift control settles
        clicks::Stats loop, hop;
        if (clicks::MeasureClicks(&loop, &hop)) {
          const RealtimeChanger::Drift d = chain->DriftState();
          std::printf("microphone -> chain -> speaker on a private sound server (no effects, hear-self on):\n");
          std::printf("  drift control: estimate %d of %d samples, capture at %.0f Hz\n", d.estimate, d.target,
                      double(d.frequency));
          clicks::PrintStats("  real-time chain", loop);
          clicks::PrintStats("  reference: one plain libpulse hop", hop);
          std::printf("  ratio of the medians (chain / plain hop): %.2f\n", qmbench::Ratio(loop.median, hop.median));
          ok = true;
        }
      }
    }
  }
  clicks::RunScript({script, "stop", server});
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
  char tmpl[] = "/tmp/qm-bench-chain-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) return 1;
  const std::string dir = made;
  ::setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", dir.c_str(), 1);
  ::setenv("QUILLMERE_DESK_MATERIALS_DIR", dir.c_str(), 1);
  ::setenv("QUILLMERE_DESK_LIBRARY_DIR", QM_LIBRARY_DIR, 1);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const bool cost = MeasureCost(dir, seconds);
  if (!cost) std::fprintf(stderr, "the cost measurement failed\n");
  const bool latency = MeasureLatency(dir);
  if (!latency) std::fprintf(stderr, "the latency measurement failed\n");
  return cost && latency ? 0 : 1;
}
