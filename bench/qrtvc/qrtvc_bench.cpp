// Cost of the streaming voice converter per chunk of chunk_num 4 (80 ms),
// printed as a fraction of the chunk's time:
//  - Process48k on 3,840-sample blocks and Process16kTo24k on 1,280-sample
//    chunks, whole calls;
//  - the three model stages inside them (content runner with its log-mel,
//    pitch model with its spectra, voice model), from the engine's timing
//    intervals;
//  - the engine's own share: the whole call minus the three model runs
//    (resampling in and out, copies, F0 shift, frame energy).
// The models are the synthetic test models, so the model figures are this
// code's and the runtime's per-run cost; a trained network adds its own.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "convbridge/qrtvc/QrtvcEngine.h"
#include "platform/Text.h"

namespace {

using qm::convbridge::QrtvcEngine;

constexpr double kChunkSeconds = 0.080;
constexpr int kCalls = 100;
constexpr int kRounds = 7;

std::u16string Path(const char* dir, const char* name) {
  return qm::platform::WideFromUtf8(std::string(dir) + "/" + name);
}

std::vector<float> Voice(std::size_t n, int rate) {
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2.0 * std::numbers::pi * 180.0 * h * i / rate) / h;
    x[i] = noise(gen) + static_cast<float>(0.2 * v);
  }
  return x;
}

// Seconds per label of one call, summed by the timing hook.
using Intervals = std::map<std::string, double>;

void Collect(void* context, const char* label, std::int64_t begin, std::int64_t end) {
  (*static_cast<Intervals*>(context))[label] += static_cast<double>(end - begin) * 1e-9;
}

struct Figures {
  double call = 0, content = 0, pitch = 0, acoustic = 0;
};

// Medians over kRounds rounds of kCalls calls each.
template <typename Call>
Figures Measure(QrtvcEngine& engine, Call call) {
  Intervals sums;
  engine.SetTimingHook(Collect, &sums);
  for (int i = 0; i < kCalls / 4; ++i) call(i);  // warm-up
  std::vector<Figures> rounds;
  for (int r = 0; r < kRounds; ++r) {
    sums.clear();
    for (int i = 0; i < kCalls; ++i) call(i);
    rounds.push_back({sums["vc_chunk "] / kCalls, sums["content_model_ time "] / kCalls,
                      sums["pitch_model_ time "] / kCalls, sums["acoustic_model_ time "] / kCalls});
  }
  engine.SetTimingHook(nullptr, nullptr);
  auto median = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(&Figures::call), median(&Figures::content), median(&Figures::pitch),
          median(&Figures::acoustic)};
}

// Seconds per call of F0 shift and frame energy on one chunk, which the
// pitch interval holds besides the pitch model.
double ShiftAndEnergySeconds() {
  const std::vector<float> chunk = Voice(1280, 16000);
  const std::vector<float> f0(8, 180.0f);
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    float sink = 0;
    for (int i = 0; i < 1000; ++i) {
      sink += qm::convbridge::ShiftF0(f0, 12.0f)[0];
      sink += qm::convbridge::FrameRms(chunk, 160)[0];
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (sink == 0) std::printf(" ");
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / 1000);
  }
  return best;
}

void Row(const char* what, double seconds) {
  std::printf("  %-44s %9.1f us  %.4f of the chunk\n", what, seconds * 1e6, seconds / kChunkSeconds);
}

void Report(const char* entry, const Figures& f, double shift_energy) {
  const double models = f.content + (f.pitch - shift_energy) + f.acoustic;
  std::printf("%s per 80 ms chunk\n", entry);
  Row("whole call", f.call);
  Row("content model (with its log-mel)", f.content);
  Row("pitch model (with its spectra)", f.pitch - shift_energy);
  Row("voice model", f.acoustic);
  Row("engine's own share (aim: at most 0.02)", f.call - models);
}

}  // namespace

int main() {
  // The engine writes capture_24000.wav into the current folder.
  std::string scratch = (std::filesystem::temp_directory_path() / "qm-bench-qrtvc-XXXXXX").string();
  if (!mkdtemp(scratch.data())) return 1;
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch);

  int status = 0;
  {
    auto engine = QrtvcEngine::Create();
    if (engine->LoadModels(Path(QM_QRTVC_MODELS_DIR, "vocoder.onnx"), Path(QM_QRTVC_MODELS_DIR, "vocoder.json"),
                           Path(QM_RUNTIME_DIR, "model_v5.onnx"), Path(QM_FRONTEND_MODELS_DIR, "content.onnx"),
                           4) != 0) {
      std::fprintf(stderr, "the test models did not load\n");
      status = 1;
    } else {
      engine->SetPitchShift(12.0f);
      const double shift_energy = ShiftAndEnergySeconds();
      constexpr int kBlocks = 32;
      const std::vector<float> in48 = Voice(kBlocks * 3840, 48000);
      std::vector<float> out48(3840);
      const Figures f48 = Measure(*engine, [&](int i) {
        engine->Process48k(in48.data() + (i % kBlocks) * 3840, out48.data(), 3840);
      });
      const std::vector<float> in16 = Voice(kBlocks * 1280, 16000);
      std::vector<float> out24(1920);
      const Figures f16 = Measure(*engine, [&](int i) {
        engine->Process16kTo24k(in16.data() + (i % kBlocks) * 1280, 1280, out24.data(), 1920);
      });
      Report("Process48k, 3,840 samples in and out,", f48, shift_energy);
      Report("Process16kTo24k, 1,280 samples in, 1,920 out,", f16, shift_energy);
    }
  }
  std::filesystem::current_path(old_cwd);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return status;
}
