// Cost of every built-in effect type per 960-frame stereo block at 48 kHz,
// as a fraction of the 20 ms the block lasts, with the latency it adds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audiocore/effects/EffectTypes.h"
#include "dsp/Finite.h"

using namespace qmaudio::fx;

int main() {
  constexpr int kRate = 48000, kFrames = 960, kChannels = 2, kBlocks = 1500;  // 30 s
  // 30 s of a 220 Hz tone with a little noise, made once.
  std::vector<float> signal(static_cast<size_t>(kBlocks) * kFrames * kChannels), out(kFrames * kChannels);
  unsigned seed = 1;
  for (size_t i = 0; i < signal.size() / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float v = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / kRate)) +
                    0.05f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    signal[2 * i] = signal[2 * i + 1] = v;
  }
  std::printf("%-4s %-20s %-6s %12s %12s\n", "type", "name", "real", "cost/block", "latency ms");
  for (int t = 1; t < kTypeCount; ++t) {
    auto fx = createEffect(t);
    fx->prepare({kRate, kFrames, kChannels});
    double best = 1e30;
    // Three passes over the 30 s; the fastest counts.
    for (int pass = 0; pass < 3; ++pass) {
      fx->reset();
      const auto t0 = std::chrono::steady_clock::now();
      for (int b = 0; b < kBlocks; ++b)
        fx->process(signal.data() + static_cast<size_t>(b) * kFrames * kChannels, out.data(), kFrames, kChannels);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, s);
    }
    const double perBlock = best / kBlocks;
    std::printf("%-4d %-20s %-6s %12.5f %12.2f\n", t, effectTypeName(t), effectTypeProcesses(t) ? "yes" : "pass",
                perBlock / 0.020, 1000.0 * fx->latencyFrames() / kRate);
  }
  {
    // The non-finite input check every effect runs on its input block (part
    // of each figure above), alone.
    double best = 1e30;
    int finite = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int b = 0; b < kBlocks; ++b)
        finite += qm::dsp::allFinite(signal.data() + static_cast<size_t>(b) * kFrames * kChannels, kFrames * kChannels);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%-4s %-20s %-6s %12.5f %12s   (%d blocks finite)\n", "-", "finite-input check", "-",
                best / kBlocks / 0.020, "-", finite / 3);
  }
  std::printf("cost/block = processing time of one 960-frame stereo block / 20 ms\n");
  return 0;
}
