// Cost of the front end per 20 ms of 16 kHz audio, printed as a fraction of
// real time (cost per 20 ms / 20 ms):
//  - the log-mel spectrogram of one chunk (chunk_num 4: 1,600 samples);
//  - ContentModelRunner::Run per chunk of chunk_num x 320 samples;
//  - GtcrnDenoiser::Process per block of 320, 1,280 and 3,200 samples (the
//    16 kHz blocks of 960-, 3,840- and 9,600-sample blocks at 48 kHz).
// The models are the synthetic test models (a linear map, an identity), so
// the figures are the cost of this code and the runtime's per-run overhead;
// a trained network adds its own inference time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "convbridge/frontend/ContentModelRunner.h"
#include "convbridge/frontend/GtcrnDenoiser.h"
#include "convbridge/frontend/MelSpectrogram.h"

namespace {

using qm::convbridge::ContentModelRunner;
using qm::convbridge::GtcrnDenoiser;

std::string Model(const char* name) { return std::string(QM_FRONTEND_MODELS_DIR) + "/" + name; }

std::vector<float> Speech(std::size_t n) {
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = noise(gen) + 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 180.0 * i / 16000.0));
  return x;
}

// Median seconds per call over `rounds` rounds of `calls` calls.
double SecondsPerCall(const std::function<void()>& call, int calls, int rounds = 7) {
  for (int i = 0; i < calls; ++i) call();  // warm-up
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    const auto t1 = std::chrono::steady_clock::now();
    per.push_back(std::chrono::duration<double>(t1 - t0).count() / calls);
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

void Report(const char* what, std::size_t samples, double seconds) {
  const double audio = static_cast<double>(samples) / 16000.0;
  const double per_20ms = seconds * 0.020 / audio;
  std::printf("%-52s %9.1f us per call  %.4f of real time\n", what, seconds * 1e6, per_20ms / 0.020);
}

}  // namespace

int main() {
  std::printf("Front end cost per 20 ms of 16 kHz audio / 20 ms\n");

  const qm::convbridge::MelSpectrogram mel(640, 80, 16000, 320, 640, 0, 8000);
  const std::vector<float> chunk1600 = Speech(1600);
  Report("log-mel, 1,600 samples (chunk of 4)", 1280,
         SecondsPerCall([&] { (void)mel.Compute(chunk1600); }, 200));

  ContentModelRunner runner;
  if (runner.Load(Model("content.onnx"), 4, false) != 0) return 1;
  const std::vector<float> chunk = Speech(1280), previous = Speech(1280);
  Report("ContentModelRunner::Run, chunk of 4 (1,280 samples)", 1280,
         SecondsPerCall([&] { (void)runner.Run(chunk, previous); }, 200));

  for (int block : {320, 1280, 3200}) {
    GtcrnDenoiser denoiser(Model("gtcrn_identity.onnx"));
    if (!denoiser.has_model()) return 1;
    const std::vector<float> in = Speech(static_cast<std::size_t>(block));
    std::vector<float> out(in.size());
    const std::string what = "GtcrnDenoiser::Process, " + std::to_string(block) + "-sample blocks";
    Report(what.c_str(), static_cast<std::size_t>(block),
           SecondsPerCall([&] { denoiser.Process(in.data(), out.data(), block); },
                          std::max(20, 64000 / block)));
  }
  return 0;
}
