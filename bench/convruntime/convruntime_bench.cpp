// One conversion call per 0.2 s block at 48 kHz with the bridge's default
// sizes (block 9,600, crossfade 4,800, search 480, delay 480, extra 21,600),
// printed as a fraction of the block's 0.2 s:
//  - the kernel's own cost: the whole call minus the three network runs
//    (content, pitch, voice), i.e. resampling, the F0 curve, the noise, SOLA,
//    the fades, volume matching and the gate (aim: at most 0.01);
//  - the same kernel without a model (window, SOLA, fades, gate only);
//  - the whole call with the synthetic models, for comparison (a trained
//    network adds its own inference time);
// and the algorithmic delay of those sizes, measured by cross-correlation.
//
// bench_convruntime [threads]   (ONNX Runtime intra-op threads, default 1)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Logger.h"
#include "SvcKernel.h"

namespace {

using SvcVoiceChanger::SvcKernel;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 9600, kFade = 4800, kSearch = 480, kDelay = 480, kExtra = 21600;
constexpr double kBlockSeconds = double(kBlock) / kRate;

std::u16string Model(const char* name) {
  const std::string path = std::string(QM_CONVRUNTIME_MODELS_DIR) + "/" + name;
  return std::u16string(path.begin(), path.end());
}

// A voiced signal: a 180 Hz tone with harmonics and a little noise.
std::vector<float> Voice(std::size_t n) {
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    x[i] = noise(gen) + float(0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 360 * t));
  }
  return x;
}

std::unique_ptr<SvcKernel> NewKernel() {
  auto k = std::make_unique<SvcKernel>();
  k->Configure({kRate, kBlock, kFade, kSearch, kDelay, kExtra});
  k->SetRefreshFn(nullptr);
  return k;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Costs {
  double whole = 0, own = 0;  // seconds per call (medians)
};

Costs Measure(SvcKernel& k, const std::vector<float>& in, int warmup, int calls) {
  std::vector<float> out(kBlock);
  std::size_t at = 0;
  const auto next = [&] {
    const float* block = in.data() + at;
    at = (at + kBlock) % (in.size() - kBlock + 1);
    return block;
  };
  for (int i = 0; i < warmup; ++i) k.Infer(out.data(), next(), kBlock);
  std::vector<double> whole, own;
  for (int i = 0; i < calls; ++i) {
    const auto net0 = k.model() ? k.model()->network_time() : std::chrono::nanoseconds(0);
    const float* block = next();
    const auto t0 = Clock::now();
    if (k.Infer(out.data(), block, kBlock) != 0) std::exit(1);
    const auto t1 = Clock::now();
    const auto net1 = k.model() ? k.model()->network_time() : std::chrono::nanoseconds(0);
    const double w = std::chrono::duration<double>(t1 - t0).count();
    whole.push_back(w);
    own.push_back(w - std::chrono::duration<double>(net1 - net0).count());
  }
  return {Median(whole), Median(own)};
}

// Lag of `y` behind `x` with the largest correlation, up to `max_lag`.
long Lag(const std::vector<float>& x, const std::vector<float>& y, long max_lag) {
  long best = 0;
  double best_sum = -1e300;
  for (long lag = 0; lag <= max_lag; ++lag) {
    double sum = 0;
    for (std::size_t i = std::size_t(lag); i < y.size(); ++i) sum += double(y[i]) * x[i - std::size_t(lag)];
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  SvcVoiceChanger::SetLogger(nullptr);
  const std::vector<float> in = Voice(40 * kBlock);

  auto loaded = NewKernel();
  if (loaded->LoadModel(Model("voice_256_40000.onnx"), Model("content_256.onnx"), u"", 40000, 320, 256, 1, 0,
                        threads, 0) != 0) {
    std::fprintf(stderr, "cannot load the synthetic models from %s\n", QM_CONVRUNTIME_MODELS_DIR);
    return 1;
  }
  const Costs model = Measure(*loaded, in, 3, 25);
  auto dry = NewKernel();
  const Costs plain = Measure(*dry, in, 3, 25);

  std::printf("SvcInferWithBuffer, 0.2 s blocks at 48 kHz (window %u samples, %d ONNX Runtime thread%s)\n",
              kBlock + kFade + kSearch + kDelay + kExtra, threads, threads == 1 ? "" : "s");
  std::printf("  kernel's own cost, outside the network runs  %8.3f ms  %.4f of the block (aim <= 0.01)\n",
              model.own * 1e3, model.own / kBlockSeconds);
  std::printf("  kernel without a model (SOLA, fades, gate)    %8.3f ms  %.4f of the block\n", plain.whole * 1e3,
              plain.whole / kBlockSeconds);
  std::printf("  whole call with the synthetic models          %8.3f ms  %.4f of the block\n", model.whole * 1e3,
              model.whole / kBlockSeconds);

  // Delay: noise through a fresh kernel without a model.
  auto probe = NewKernel();
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> noise(12 * kBlock), out(noise.size());
  for (float& v : noise) v = u(gen);
  for (std::size_t at = 0; at < noise.size(); at += kBlock) probe->Infer(out.data() + at, noise.data() + at, kBlock);
  const long lag = Lag(noise, out, long(kDelay + kSearch + kFade + 100));
  std::printf("  algorithmic delay: %ld samples = %.1f ms (delay + search + crossfade - offset; %u + %u + %u), "
              "%.1f ms with the block's own buffering\n",
              lag, lag * 1e3 / kRate, kDelay, kSearch, kFade, (lag + long(kBlock)) * 1e3 / kRate);
  return 0;
}
