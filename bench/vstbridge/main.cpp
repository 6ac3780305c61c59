// The VST bridge from the engine's side: IVstProxy::ProcAudioBuffer with
// 1,920 samples (two 960-sample blocks, 40 ms) every 40 ms, through the real
// proxy library and the real host service (x86/OrveVstSvc, started by the
// proxy), with the built-in voice RoVee (young female: +12 semitones,
// formants x1.11), on espeak-ng speech.
//
//   - engine cost: the wall time of one ProcAudioBuffer call (the engine's
//     exchange worker waits that long), median and p99, in ms and as a
//     fraction of the exchange's 40 ms;
//   - service CPU: CPU time of every thread of the service process over the
//     run (from /proc/<pid>/task/*/schedstat), per exchange;
//   - added delay: RoVee at its neutral set (pitch 0, formant 0: unchanged
//     and undelayed), the lag of what comes back behind what went in
//     (cross-correlation over 2 s windows), in ms.
// Reference, in the same run (after it): the same voice and speech through
// the service's audio engine in this process (FmodVstService::ProcessBlock
// twice per exchange, real time, paced alike): ratios bridge / in-process.
//
//   bench_vstbridge [seconds]     (default 20; needs espeak-ng on PATH)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BridgeProcess.h"
#include "WireClient.h"
#include "SignalTools.h"
#include "bench/SameRun.h"
#include "common/VoiceRecord.h"
#include "dsp/StreamFormat.h"
#include "platform/NamedObjects.h"
#include "platform/Text.h"
#include "testkit/Ports.h"
#include "testkit/ScratchDir.h"
#include "testkit/Signals.h"
#include "vstservice/FmodVstService.h"
#include "vstservice/VstServiceLog.h"

namespace {

constexpr int kBlock = qm::dsp::kBlockFrames;
constexpr int kExchange = 2 * kBlock;
constexpr double kExchangeMs = 1000.0 * kExchange / qm::dsp::kSampleRate;
constexpr auto kPace = std::chrono::microseconds(40000);

VoiceRecord RoVee(float key5, float key6) {
  VoiceRecord v;
  VCVST e;
  e.type = 41;
  qm::platform::CopyToFixed(e.file, u"vst\\RoVee.dll");
  const std::pair<int, float> set[] = {{0, 0.5f}, {1, 1.2468374e-28f}, {2, 0.0f}, {3, 0.0f},
                                       {4, 1.0f}, {5, key5},          {6, key6}, {7, 0.0f}};
  for (const auto& [key, value] : set) {
    VoiceParamValue p;
    p.kind = kVoiceValueFloat;
    p.key = std::uint32_t(key);
    p.SetFloat(value);
    e.params[p.key] = p;
  }
  v.entries.push_back(e);
  return v;
}

// CPU nanoseconds of every thread of `pid` so far.
double ProcessCpuNs(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (f >> ns) total += ns;
  }
  closedir(d);
  return total;
}

double SelfCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

struct Run {
  std::vector<double> callMs;  // per exchange
  std::vector<float> out;
  int failed = 0;              // exchanges that came back as the input
  double cpuNs = 0;            // the serving side's CPU over the run
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::size_t(q * double(v.size() - 1))];
}

// Exchanges `speech` at the engine's pace through `exchange` (in, out: 0 ok).
template <typename F>
Run Paced(const std::vector<float>& speech, F&& exchange) {
  Run run;
  run.out.assign(speech.size(), 0.0f);
  const std::size_t n = speech.size() / kExchange;
  run.callMs.reserve(n);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < n; ++k) {
    const auto t0 = qmbench::Clock::now();
    if (exchange(speech.data() + k * kExchange, run.out.data() + k * kExchange) != 0) ++run.failed;
    run.callMs.push_back(1000.0 * qmbench::SecondsSince(t0));
    next += kPace;
    std::this_thread::sleep_until(next);
  }
  return run;
}

// Median lag of `out` behind `in` over 2 s windows after the first second, in samples.
long MedianLag(const std::vector<float>& in, const std::vector<float>& out, long* lo, long* hi) {
  std::vector<long> lags;
  const std::size_t window = 100 * std::size_t(kBlock);
  for (std::size_t from = 50 * kBlock; from + window <= in.size(); from += window) {
    const std::vector<float> a(in.begin() + long(from), in.begin() + long(from + window));
    const std::vector<float> b(out.begin() + long(from), out.begin() + long(from + window));
    lags.push_back(qm::testkit::CrossCorrelationLag(a, b, 8 * kBlock));
  }
  if (lags.empty()) return *lo = *hi = -1;
  std::sort(lags.begin(), lags.end());
  *lo = lags.front();
  *hi = lags.back();
  return lags[lags.size() / 2];
}

void Print(const char* what, const Run& r, std::size_t exchanges) {
  const double median = Percentile(r.callMs, 0.5), p99 = Percentile(r.callMs, 0.99);
  std::printf("%-34s call median %7.3f ms  p99 %7.3f ms  = %.4f / %.4f of 40 ms;  CPU %7.3f ms = %.4f of 40 ms;"
              "  %d not answered\n",
              what, median, p99, median / kExchangeMs, p99 / kExchangeMs, r.cpuNs / 1e6 / double(exchanges),
              r.cpuNs / 1e6 / double(exchanges) / kExchangeMs, r.failed);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  qm::testkit::ScratchDir scratch("qm-bench-vstbridge");
  if (chdir(scratch.path().c_str()) != 0) return 1;
  const std::string run = scratch.File("run");
  mkdir(run.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("QUILLMERE_DESK_VST_LIBRARY_DIR", QM_VST_LIBRARY_DIR, 1);
  setenv("QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", scratch.File("programdata").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_MATERIALS_DIR", scratch.File("materials").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_CACHE_DIR", scratch.File("cache").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_LOG_DIR", scratch.File("log").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_CTRL_PORT", std::to_string(qm::testkit::FreePort()).c_str(), 1);
  setenv("QUILLMERE_DESK_VST_DATA_PORT", std::to_string(qm::testkit::FreePort()).c_str(), 1);
  qm::platform::NamedMutex shell("Global\\orvena_quillmere_desk");  // the service lives while it is held
  if (shell.Lock() != qm::platform::WaitResult::Ok) return 1;

  std::vector<float> speech = vsttest::Speech("en", seconds);
  if (speech.empty()) {
    std::fprintf(stderr, "espeak-ng did not run; nothing measured\n");
    return 1;
  }
  speech.resize(speech.size() / kExchange * kExchange);
  const std::size_t exchanges = speech.size() / kExchange;

  // --- through the bridge ---------------------------------------------
  IVstProxy* proxy = servicetest::NewBridgeProxy(QM_PROXY_LIBRARY);
  if (!proxy || proxy->start() != 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const std::vector<pid_t> pids = servicetest::ServicePids();
  if (pids.size() != 1) return 1;
  auto bridge = [&](bool neutral) {
    const std::vector<char> bytes = servicetest::VoiceBytesOf(neutral ? RoVee(0.5f, 0.5f) : RoVee(1.0f, 0.65f));
    proxy->setVoice(bytes.data(), int(bytes.size()));
    const double c0 = ProcessCpuNs(pids[0]);
    Run r = Paced(speech, [&](const float* in, float* out) { return proxy->ProcAudioBuffer(1, kExchange, in, out); });
    r.cpuNs = ProcessCpuNs(pids[0]) - c0;
    return r;
  };
  const Run viaBridge = bridge(false);
  const Run bridgeNeutral = bridge(true);
  proxy->stop();
  proxy->release();

  // --- reference: the service's audio engine in this process -----------
  VstServiceLog::Instance().Start(scratch.File("inprocess.log"));
  auto inProcess = [&](bool neutral) {
    FmodVstService svc;
    Run r;
    if (svc.Init() != 0 || svc.SetVoice(eu_make<VoiceRecord>(neutral ? RoVee(0.5f, 0.5f) : RoVee(1.0f, 0.65f))) != 0) {
      r.failed = -1;
      return r;
    }
    const double c0 = SelfCpuNs();
    r = Paced(speech, [&](const float* in, float* out) {
      const bool a = svc.ProcessBlock(in, out) == 0;
      const bool b = svc.ProcessBlock(in + kBlock, out + kBlock) == 0;
      return a && b ? 0 : -1;
    });
    r.cpuNs = SelfCpuNs() - c0;
    return r;
  };
  const Run local = inProcess(false);
  const Run localNeutral = inProcess(true);
  VstServiceLog::Instance().Stop();

  long lo, hi, llo, lhi;
  const long lag = MedianLag(speech, bridgeNeutral.out, &lo, &hi);
  const long llag = MedianLag(speech, localNeutral.out, &llo, &lhi);
  const double msPerSample = 1000.0 / qm::dsp::kSampleRate;
  std::printf("%.0f s of espeak-ng speech, %zu exchanges of 1,920 samples every 40 ms; voice RoVee young female\n",
              double(speech.size()) / qm::dsp::kSampleRate, exchanges);
  Print("bridge: ProcAudioBuffer", viaBridge, exchanges);
  Print("reference: in-process engine", local, exchanges);
  std::printf("ratio bridge / in-process: call median %.2f, CPU %.2f (service process / this process)\n",
              Percentile(viaBridge.callMs, 0.5) / Percentile(local.callMs, 0.5), viaBridge.cpuNs / local.cpuNs);
  std::printf("added delay (neutral set): bridge median %.1f ms (range %.1f-%.1f) = %.2f blocks of 960; "
              "in-process %.1f ms (range %.1f-%.1f)\n",
              double(lag) * msPerSample, double(lo) * msPerSample, double(hi) * msPerSample, double(lag) / kBlock,
              double(llag) * msPerSample, double(llo) * msPerSample, double(lhi) * msPerSample);
  return 0;
}
