// The bridge's block conversion (CVarnelVoiceChanger::Process, what
// ProcAudioBuffer runs) with each backend on the synthetic models, at the
// default sizes (0.2 s blocks; the streaming engine gets the 80 ms blocks of
// chunk_num 4 that the engine sends it):
//  - the whole call as a fraction of its block's time;
//  - the cost outside the model runs: the whole call minus the networks'
//    runs. For the streaming engine the runs are its own timing intervals;
//    for ConvRuntime the bridge's share (the call minus the kernel call) plus
//    the kernel's own share outside its networks, measured on a kernel of
//    the same sizes and model in the same run; the outside backend is the
//    test stand-in, which only halves the signal.
//  - the end-to-end algorithmic delay: a 200 Hz voice starting after 1 s of
//    silence, and the time its converted onset appears in the output
//    (first sample above a third of the output's steady peak). The engine's
//    own chunk buffering comes on top.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "SvcKernel.h"
#include "Logger.h"
#include "convbridge/bridge/VoiceChanger.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace {

using qm::convbridge::CVarnelVoiceChanger;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kCalls = 30;

std::string Path(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

std::vector<float> Voice(std::size_t n, std::size_t onset = 0) {
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(n, 0.0f);
  for (std::size_t i = onset; i < n; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * 200.0 * h * double(i - onset) / kRate) / h;
    x[i] = noise(gen) + static_cast<float>(0.2 * v);
  }
  return x;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Collect(void* context, const char* label, std::int64_t begin, std::int64_t end) {
  auto& sums = *static_cast<std::map<std::string, double>*>(context);
  sums[label] += double(end - begin) * 1e-9;
}

struct Figures {
  double whole = 0, backend = 0, models = 0;  // seconds per call (medians)
};

// Medians of kCalls calls after a warm-up; `models` from the engine's
// intervals when it has them.
Figures Measure(CVarnelVoiceChanger& core, std::uint32_t block, std::map<std::string, double>* intervals) {
  const std::vector<float> in = Voice(std::size_t(block) * 8);
  std::vector<float> out(block);
  std::uint64_t length = 0;
  auto call = [&](int i) {
    const float* b = in.data() + std::size_t(i % 8) * block;
    core.Process(b, std::uint64_t{block} * 4, out.data(), &length);
  };
  for (int i = 0; i < 5; ++i) call(i);
  std::vector<double> whole, backend, models;
  for (int i = 0; i < kCalls; ++i) {
    if (intervals) intervals->clear();
    const std::int64_t b0 = core.backend_call_ns();
    const auto t0 = Clock::now();
    call(i);
    const double w = std::chrono::duration<double>(Clock::now() - t0).count();
    whole.push_back(w);
    backend.push_back(double(core.backend_call_ns() - b0) * 1e-9);
    if (intervals) {
      models.push_back((*intervals)["content_model_ time "] + (*intervals)["pitch_model_ time "] +
                       (*intervals)["acoustic_model_ time "]);
    }
  }
  return {Median(whole), Median(backend), models.empty() ? 0.0 : Median(models)};
}

// Samples from the input's onset to the output's.
long OnsetDelay(CVarnelVoiceChanger& core, std::uint32_t block) {
  const std::size_t onset = kRate;  // 1 s of silence first
  const std::vector<float> in = Voice(std::size_t(block) * (4 * kRate / block + 8), onset);
  std::vector<float> out(in.size(), 0.0f);
  std::uint64_t length = 0;
  for (std::size_t at = 0; at + block <= in.size(); at += block)
    core.Process(in.data() + at, std::uint64_t{block} * 4, out.data() + at, &length);
  double peak = 0;
  for (std::size_t i = in.size() / 2; i < in.size(); ++i) peak = std::max(peak, double(std::fabs(out[i])));
  if (peak <= 0) return -1;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > peak / 3) return long(i) - long(onset);
  return -1;
}

void Row(std::FILE* report, const char* name, double block_seconds, const Figures& f, double outside, long delay) {
  std::fprintf(report, "  %-28s whole %8.3f ms %7.4f | outside the model runs %8.3f ms %7.4f of the block | ", name,
              f.whole * 1e3, f.whole / block_seconds, outside * 1e3, outside / block_seconds);
  if (delay < 0) {
    std::fprintf(report, "delay: no output\n");
  } else {
    std::fprintf(report, "delay %6.1f ms\n", double(delay) * 1e3 / kRate);
  }
}

}  // namespace

int main() {
  // The streaming engine writes its capture file into the current folder.
  const std::string temp = qm::platform::PrivateTempDir();
  if (temp.empty() || chdir(temp.c_str()) != 0) {
    std::fprintf(stderr, "no private temporary folder\n");
    return 1;
  }
  // The figures go to the original standard output; the bridge's and the
  // runtime's own lines (standard output and error) to /dev/null.
  std::FILE* report = fdopen(dup(1), "w");
  if (!report || !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) return 1;
  // ConvRuntime's per-call timing line goes nowhere.
  SvcVoiceChanger::SetLogger(nullptr);

  struct Backend {
    const char* name;
    std::string model;
    std::int32_t type;
    std::uint32_t block;
  };
  const Backend backends[] = {
      {"0 none", "none.onnx", 0, 9600},
      {"1 streaming engine (80 ms)", Path(QM_QRTVC_MODELS_DIR, "vocoder.onnx"), 1, 3840},
      {"2 ConvRuntime", Path(QM_CONVRUNTIME_MODELS_DIR, "voice_256_40000.onnx"), 2, 9600},
      {"3 outside (test libb2.so)", "voice.onnx", 3, 9600},
  };
  // ConvRuntime's content model under the bridge's name for version 1.
  const std::string link = temp + "/256_9.onnx";
  unlink(link.c_str());
  if (symlink(Path(QM_CONVRUNTIME_MODELS_DIR, "content_256.onnx").c_str(), link.c_str()) != 0) return 1;
  setenv("QUILLMERE_DESK_AI_MODULE_DIR", temp.c_str(), 1);

  std::fprintf(report, "Bridge block conversion, 48 kHz, default sizes, synthetic models\n");
  for (const Backend& b : backends) {
    // ConvRuntime's kernel needs its sizes before the model: derive them.
    auto core = std::make_unique<CVarnelVoiceChanger>();
    core->Start();
    if (core->SetModel(b.model.c_str(), "hubert.onnx", 1, 40000, b.type) != 0) {
      std::fprintf(report, "  %s: model not loaded\n", b.name);
      continue;
    }
    std::map<std::string, double> intervals;
    if (b.type == 1) core->qrtvc().SetTimingHook(Collect, &intervals);
    const Figures f = Measure(*core, b.block, b.type == 1 ? &intervals : nullptr);
    const double block_seconds = double(b.block) / kRate;
    double outside = f.whole - f.models;
    if (b.type == 2) {
      // The kernel's own share outside its networks, on a kernel of the
      // same sizes and model.
      SvcVoiceChanger::SvcKernel kernel;
      kernel.Configure({48000, 9600, 4800, 480, 480, 21600});
      kernel.SetRefreshFn(nullptr);
      kernel.LoadModel(qm::platform::WideFromUtf8(b.model), qm::platform::WideFromUtf8(link), u"", 40000, 320, 256,
                       1, 0, 0, 0);
      const std::vector<float> in = Voice(9600 * 8);
      std::vector<float> out(9600);
      std::vector<double> own;
      for (int i = 0; i < kCalls + 5; ++i) {
        const auto net0 = kernel.model()->network_time();
        const auto t0 = Clock::now();
        kernel.Infer(out.data(), in.data() + std::size_t(i % 8) * 9600, 9600);
        const double w = std::chrono::duration<double>(Clock::now() - t0).count();
        const double net = std::chrono::duration<double>(kernel.model()->network_time() - net0).count();
        if (i >= 5) own.push_back(w - net);
      }
      outside = (f.whole - f.backend) + Median(own);
    }
    auto fresh = std::make_unique<CVarnelVoiceChanger>();
    fresh->Start();
    fresh->SetModel(b.model.c_str(), "hubert.onnx", 1, 40000, b.type);
    const long delay = OnsetDelay(*fresh, b.block);
    Row(report, b.name, block_seconds, f, outside, delay);
    std::fflush(report);
  }
  std::fprintf(report, "  (fractions of the block's own time; the engine adds one chunk of buffering)\n");
  std::fclose(report);
  return 0;
}
