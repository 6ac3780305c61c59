// Per-callback cost of NoiseReductionManager::Process (960 samples, 20 ms at
// 48 kHz) for each engine, on white noise with a tone. Prints microseconds
// per 10 ms frame and the fraction of real time (the 20 ms budget); the aim
// for the webrtc engines is 40 us per 10 ms frame (0.004).
#include "NoiseReductionManager.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <unistd.h>

namespace {

constexpr size_t kCallback = 960;
constexpr int kRate = 48000;

struct Path {
  int32_t profile;
  const char* what;
  double aim;  // most fraction of real time
};

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("noise-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ai_config.json") << R"({"webrtc": {
    "none":   {"webrtc_version": 1, "ns_level": 2},
    "normal": {"webrtc_version": 1, "ns_level": 1},
    "vvc":    {"webrtc_version": 2, "ns_enable": true, "ns_level": 2},
    "qrtvc":  {"webrtc_version": 2, "ns_enable": true, "ns_level": 2, "agc2_enable": true,
               "high_pass_filter_enable": true},
    "b2":     {"webrtc_version": 10}}})";

  NoiseReductionManager manager((dir / "ai_config.json").string());
  std::fflush(stdout);
  manager.Build(kRate);
  manager.SetDeepFilterEnabled(true);

  std::vector<float> in(kRate * 10), out(in.size());
  std::mt19937 gen(3);
  std::normal_distribution<float> white(0.0f, 0.05f);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = white(gen) + float(0.1 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate));

  const Path paths[] = {
      {0, "legacy webrtc (version 1), level 2", 0.004},
      {1, "legacy webrtc (version 1), level 1", 0.004},
      {2, "voxclean (version 2): ns high", 0.004},
      {3, "voxclean (version 2): ns high, agc2, high-pass", 0.004},
      {4, "DeepFilterNet stand-in (version 10)", 0.2},
  };
  std::printf("NoiseReductionManager::Process, 960 samples per call (budget 20 ms)\n");
  for (const Path& p : paths) {
    for (size_t i = 0; i + kCallback <= kRate * 2; i += kCallback)  // warm up
      manager.Process(&in[i], &out[i], kCallback, p.profile);
    size_t calls = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round)
      for (size_t i = 0; i + kCallback <= in.size(); i += kCallback, ++calls)
        manager.Process(&in[i], &out[i], kCallback, p.profile);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double per_call = seconds / double(calls);
    double fraction = per_call / 0.020;
    std::printf("  profile %d, %-48s %7.1f us per 10 ms frame, %.4f of real time (aim <= %.3f)%s\n",
                p.profile, p.what, per_call / 2 * 1e6, fraction, p.aim,
                fraction <= p.aim ? "" : "  OVER");
  }
  fs::remove_all(dir);
  return 0;
}
