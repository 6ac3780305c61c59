// The VST host service's audio engine (FmodVstService) with a built-in
// voice, RoVee (young female: +12 semitones, formants x1.11) and the
// equaliser at its preset set, on espeak-ng speech in 960-frame mono blocks.
//
// Cost: one block through the service, ProcessBlock and the mixer's block
// (the system mixing by hand, so each block runs at once), as a fraction of
// the block's 20 ms: mean and the slowest 1 %. Beside it, the same two
// plug-ins run directly on the same blocks, interleaved in 1 s slices, and
// the ratio service / direct: in wall-clock time, and in CPU time of every
// thread of the process (select, mixer and the update thread's 100 us loop)
// against the direct thread's.
//
// Delay: the same chain at its neutral set (RoVee at pitch 0 and formant 0
// passes the voice unchanged and undelayed), so the output's lag against the
// input (cross-correlation) is what the service adds: mixing by hand, and in
// real time (the "no sound" output's clock, ProcessBlock paced at 20 ms).
//
//   bench_vstservice [seconds]     (default 20; needs espeak-ng on PATH)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SignalTools.h"
#include "bench/SameRun.h"
#include "common/VoiceRecord.h"
#include "dsp/StreamFormat.h"
#include "platform/Text.h"
#include "testkit/ScratchDir.h"
#include "testkit/Signals.h"
#include "vst/VstPlugin.h"
#include "vstservice/FmodVstService.h"
#include "vstservice/VstServiceLog.h"

namespace {

constexpr int kBlock = qm::dsp::kBlockFrames;
constexpr double kBlockSeconds = double(kBlock) / qm::dsp::kSampleRate;

using Settings = std::vector<std::pair<int, float>>;

Settings RoVeeSet(float key5, float key6) {
  return {{0, 0.5f}, {1, 1.2468374e-28f}, {2, 0.0f}, {3, 0.0f}, {4, 1.0f}, {5, key5}, {6, key6}, {7, 0.0f}};
}
Settings EqPresetSet() {
  Settings s;
  for (int k = 1; k <= 28; k += 3) s.push_back({k, 0.5f});
  return s;
}

VCVST Entry(std::uint32_t type, const char16_t* file, const Settings& settings) {
  VCVST e;
  e.type = type;
  qm::platform::CopyToFixed(e.file, file);
  for (const auto& [key, value] : settings) {
    VoiceParamValue v;
    v.kind = kVoiceValueFloat;
    v.key = std::uint32_t(key);
    v.SetFloat(value);
    e.params[v.key] = v;
  }
  return e;
}

eu_ptr<VoiceRecord> Voice(bool neutral) {
  auto v = eu_make<VoiceRecord>();
  v->entries.push_back(Entry(40, u"vst\\geq31v.dll", EqPresetSet()));
  v->entries.push_back(Entry(41, u"vst\\RoVee.dll", neutral ? RoVeeSet(0.5f, 0.5f) : RoVeeSet(1.0f, 0.65f)));
  return v;
}

std::unique_ptr<FmodVstService> Start(bool manual, bool neutral) {
  auto svc = std::make_unique<FmodVstService>(FmodVstService::Options{manual});
  if (svc->Init() != 0 || svc->SetVoice(Voice(neutral)) != 0) return nullptr;
  return svc;
}

// The lag (in samples) of `out` behind `in` over [from, from + n).
long Lag(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t n) {
  const std::vector<float> a(in.begin() + long(from), in.begin() + long(from + n));
  const std::vector<float> b(out.begin() + long(from), out.begin() + long(from + n));
  return qm::testkit::CrossCorrelationLag(a, b, 8 * kBlock);
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  qm::testkit::ScratchDir scratch("qm-bench-vstservice");
  setenv("QUILLMERE_DESK_VST_LIBRARY_DIR", QM_VST_LIBRARY_DIR, 1);
  setenv("QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", scratch.File("programdata").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_MATERIALS_DIR", scratch.File("materials").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_CACHE_DIR", scratch.File("cache").c_str(), 1);
  VstServiceLog::Instance().Start(scratch.File("service.log"));

  std::vector<float> speech = vsttest::Speech("en", seconds);
  if (speech.empty()) {
    std::fprintf(stderr, "espeak-ng did not run; nothing measured\n");
    return 1;
  }
  const std::size_t blocks = speech.size() / kBlock;
  speech.resize(blocks * kBlock);

  // --- cost -------------------------------------------------------------
  auto svc = Start(true, false);
  std::string error;
  auto rovee = qm::vst::VstPlugin::Load(std::string(QM_VST_LIBRARY_DIR) + "/vst/RoVee.dll", &error);
  auto eq = qm::vst::VstPlugin::Load(std::string(QM_VST_LIBRARY_DIR) + "/vst/geq31v.dll", &error);
  if (!svc || !rovee || !eq) {
    std::fprintf(stderr, "the service or the plug-ins did not start %s\n", error.c_str());
    return 1;
  }
  for (const auto& [k, v] : RoVeeSet(1.0f, 0.65f)) rovee->setParameter(k, v);
  for (const auto& [k, v] : EqPresetSet()) eq->setParameter(k, v);
  const qm::dsp::StreamFormat mono{qm::dsp::kSampleRate, kBlock, 1};   // the service's format
  rovee->prepare(mono);
  eq->prepare(mono);

  std::vector<float> out(kBlock), direct(kBlock), tmp(kBlock);
  std::vector<double> blockCost;
  blockCost.reserve(blocks);
  svc->ProcessBlock(speech.data(), out.data());   // the first block has nothing to answer yet
  svc->AudioSystem()->mixBlocks(1);
  const std::size_t perSlice = std::size_t(1.0 / kBlockSeconds);
  const std::size_t slices = std::max<std::size_t>(1, blocks / perSlice);
  double serviceProcessCpu = 0;   // every thread of the process during the service's slices
  std::vector<std::function<void(std::size_t)>> tasks = {
      [&](std::size_t s) {
        const double c0 = ProcessCpuSeconds();
        for (std::size_t b = s * perSlice; b < (s + 1) * perSlice && b < blocks; ++b) {
          const auto t0 = qmbench::Clock::now();
          svc->ProcessBlock(speech.data() + b * kBlock, out.data());
          svc->AudioSystem()->mixBlocks(1);
          blockCost.push_back(qmbench::SecondsSince(t0) / kBlockSeconds);
        }
        serviceProcessCpu += ProcessCpuSeconds() - c0;
      },
      [&](std::size_t s) {
        for (std::size_t b = s * perSlice; b < (s + 1) * perSlice && b < blocks; ++b) {
          eq->process(speech.data() + b * kBlock, tmp.data(), kBlock, 1);
          rovee->process(tmp.data(), direct.data(), kBlock, 1);
        }
      },
  };
  const std::vector<qmbench::Timing> t = qmbench::TimeInterleaved(slices, tasks);
  const double audio = double(std::min(blocks, slices * perSlice)) * kBlockSeconds;
  std::sort(blockCost.begin(), blockCost.end());
  const double p99 = blockCost.empty() ? 0.0 : blockCost[std::size_t(0.99 * double(blockCost.size() - 1))];
  svc.reset();

  // --- delay ------------------------------------------------------------
  auto lagOf = [&](bool manual, int* results) {
    auto s = Start(manual, true);
    std::vector<float> got(speech.size());
    auto next = std::chrono::steady_clock::now();
    *results = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (s->ProcessBlock(speech.data() + b * kBlock, got.data() + b * kBlock) != 0) ++*results;
      if (manual) {
        s->AudioSystem()->mixBlocks(1);
      } else {
        next += std::chrono::microseconds(20000);
        std::this_thread::sleep_until(next);
      }
    }
    // Over 2 s windows after the first second: the median lag.
    std::vector<long> lags;
    const std::size_t window = 100 * std::size_t(kBlock);
    for (std::size_t from = 50 * kBlock; from + window <= speech.size(); from += window)
      lags.push_back(Lag(speech, got, from, window));
    std::sort(lags.begin(), lags.end());
    return lags.empty() ? std::make_pair(-1L, std::make_pair(-1L, -1L))
                        : std::make_pair(lags[lags.size() / 2], std::make_pair(lags.front(), lags.back()));
  };
  int manualFailed = 0, realFailed = 0;
  const auto manualLag = lagOf(true, &manualFailed);
  const auto realLag = lagOf(false, &realFailed);

  std::printf("%.0f s of espeak-ng speech, 960-frame mono blocks at 48 kHz\n", double(blocks) * kBlockSeconds);
  std::printf("voice: RoVee young female (+12 st, formants x1.11) + geq31v preset set\n");
  std::printf("%-44s %8s %8s | %8s %6s\n", "", "cost", "p99", "direct", "ratio");
  std::printf("%-44s %8.4f %8.4f | %8.4f %6.3f\n", "wall: ProcessBlock + mixer block (manual)", t[0].wall / audio, p99,
              t[1].wall / audio, qmbench::Ratio(t[0].wall, t[1].wall));
  std::printf("%-44s %8.4f %8s | %8.4f %6.3f\n", "CPU: every service thread / the direct thread", serviceProcessCpu / audio,
              "", t[1].cpu / audio, qmbench::Ratio(serviceProcessCpu, t[1].cpu));
  std::printf("added delay (neutral set), blocks of 960:\n");
  std::printf("  manual mixing: median %.2f (range %.2f-%.2f), %d blocks not answered\n",
              double(manualLag.first) / kBlock, double(manualLag.second.first) / kBlock,
              double(manualLag.second.second) / kBlock, manualFailed);
  std::printf("  real time:     median %.2f (range %.2f-%.2f), %d blocks not answered\n",
              double(realLag.first) / kBlock, double(realLag.second.first) / kBlock,
              double(realLag.second.second) / kBlock, realFailed);
  VstServiceLog::Instance().Stop();
  return 0;
}
