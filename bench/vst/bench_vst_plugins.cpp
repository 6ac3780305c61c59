// Our VST 2 plug-ins as the mixer runs them: loaded through the host class,
// 960-frame stereo interleaved blocks at 48 kHz, one thread.
//
// Figures per chain: cost = processing time of one block / 20 ms (mean and
// the slowest 1 % of blocks), the delay the plug-ins report, and the delay
// measured on the output (1 ms envelope cross-correlation with the input);
// beside the cost, the same of Rubber Band's real-time mode and of
// SoundTouch shifting the same speech (mono, +5 semitones) in the same
// 960-frame blocks, interleaved with the chain in 1 s slices, and the ratio
// of the chain's cost to each (in CPU time).
//
//   bench_vst_plugins [seconds]     (default 30; needs espeak-ng on PATH)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SignalTools.h"
#include "bench/ReferenceShifters.h"
#include "bench/SameRun.h"
#include "vst/VstPlugin.h"

namespace {

using namespace vsttest;
using qm::vst::VstPlugin;

struct Setting {
  int key;
  float value;
};

struct Stage {
  const char* file;
  std::vector<Setting> settings;
};

struct Chain {
  const char* name;
  std::vector<Stage> stages;
};

std::vector<Setting> RoVeeSet(float key5, float key6) {
  return {{0, 0.5f}, {1, 1.2468374e-28f}, {2, 0.0f}, {3, 0.0f},
          {4, 1.0f}, {5, key5},           {6, key6}, {7, 0.0f}};
}

std::vector<Setting> EqPresetSet() {
  std::vector<Setting> s;
  for (int k = 1; k <= 28; k += 3) s.push_back({k, 0.5f});
  return s;
}

// Every band off 0 dB, alternately up and down 6 dB: the equaliser's
// heaviest setting.
std::vector<Setting> EqAllBands() {
  std::vector<Setting> s;
  for (int k = 0; k < 31; ++k) s.push_back({k, k % 2 ? 0.75f : 0.25f});
  return s;
}

std::vector<double> Envelope1ms(const std::vector<float>& x) {
  std::vector<double> e;
  for (std::size_t i = 0; i + 240 <= x.size(); i += 48) e.push_back(Rms(x.data() + i, 240));
  return e;
}

double MeasuredDelayMs(const std::vector<float>& in, const std::vector<float>& out) {
  const auto a = Envelope1ms(in), b = Envelope1ms(out);
  int best = 0;
  double bestV = -1;
  for (int lag = 0; lag <= 200; ++lag) {
    double s = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < b.size() && i < a.size(); ++i) {
      const double y = b[i + static_cast<std::size_t>(lag)];
      s += a[i] * y;
      na += a[i] * a[i];
      nb += y * y;
    }
    const double v = s / std::sqrt(na * nb + 1e-30);
    if (v > bestV) {
      bestV = v;
      best = lag;
    }
  }
  return best;
}

void RunChain(const Chain& chain, const std::vector<float>& mono) {
  std::vector<std::unique_ptr<VstPlugin>> plugins;
  int reported = 0;
  for (const Stage& st : chain.stages) {
    std::string error;
    auto p = VstPlugin::Load(std::string(QM_VST_LIBRARY_DIR) + "/vst/" + st.file, &error);
    if (!p) {
      std::printf("%-34s cannot load %s: %s\n", chain.name, st.file, error.c_str());
      return;
    }
    for (const Setting& s : st.settings) p->setParameter(s.key, s.value);
    reported += p->latencyFrames();
    plugins.push_back(std::move(p));
  }

  // The chain takes the speech as stereo interleaved blocks, the references
  // take it mono; each slice is one second.
  auto references = qmbench::ReferenceShifters(5.0);
  std::vector<float> in(2 * mono.size()), out(2 * mono.size()), scratch(kBlock);
  for (std::size_t i = 0; i < mono.size(); ++i) in[2 * i] = in[2 * i + 1] = mono[i];
  const std::size_t blocks = mono.size() / kBlock, perSlice = kRate / kBlock;
  const std::size_t slices = (blocks + perSlice - 1) / perSlice;
  std::vector<double> costs;  // the chain's, per block: time / 20 ms
  std::vector<std::function<void(std::size_t)>> tasks = {[&](std::size_t slice) {
    for (std::size_t b = slice * perSlice; b < std::min(blocks, (slice + 1) * perSlice); ++b) {
      float* block = out.data() + 2 * b * kBlock;
      std::copy_n(in.data() + 2 * b * kBlock, 2 * kBlock, block);
      const auto t0 = qmbench::Clock::now();
      for (auto& p : plugins) p->process(block, block, kBlock, 2);
      costs.push_back(qmbench::SecondsSince(t0) / (static_cast<double>(kBlock) / kRate));
    }
  }};
  for (auto& ref : references)
    tasks.push_back([&](std::size_t slice) {
      for (std::size_t b = slice * perSlice; b < std::min(blocks, (slice + 1) * perSlice); ++b)
        ref.shifter->process(mono.data() + b * kBlock, scratch.data(), kBlock);
    });
  // The first second warms caches and the shifters' first frames, untimed.
  for (auto& task : tasks) task(0);
  costs.clear();
  std::vector<std::function<void(std::size_t)>> steady;
  for (auto& task : tasks) steady.push_back([&](std::size_t s) { task(s + 1); });
  const std::vector<qmbench::Timing> t = qmbench::TimeInterleaved(slices - 1, steady);

  double sum = 0;
  for (double c : costs) sum += c;
  const double mean = sum / static_cast<double>(std::max<std::size_t>(costs.size(), 1));
  std::sort(costs.begin(), costs.end());
  const double p99 = costs.empty() ? 0.0 : costs[costs.size() * 99 / 100];
  std::vector<float> left(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) left[i] = out[2 * i];
  std::printf("%-34s %8.4f %8.4f %10.1f %10.1f", chain.name, mean, p99, 1000.0 * reported / kRate,
              MeasuredDelayMs(mono, left));
  const double steadyAudio = static_cast<double>(costs.size() * kBlock) / kRate;
  for (std::size_t k = 1; k < t.size(); ++k)
    std::printf(" | %8.4f %6.3f", t[k].wall / steadyAudio, qmbench::CpuRatio(t[0], t[k]));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 30.0;
  std::vector<float> speech = Speech("en", seconds);
  if (speech.empty()) {
    std::fprintf(stderr, "espeak-ng did not run; nothing measured\n");
    return 1;
  }
  const std::vector<Chain> chains = {
      {"RoVee young-female", {{"RoVee.dll", RoVeeSet(1.0f, 0.65f)}}},
      {"RoVee minions", {{"RoVee.dll", RoVeeSet(0.6666667f, 0.895f)}}},
      {"RoVee neutral set", {{"RoVee.dll", RoVeeSet(0.5f, 0.5f)}}},
      {"mutator +7 st", {{"mutatorevo.dll", {{0, 19.0f / 24.0f}, {2, 0.5f}, {3, 0.5f}}}}},
      {"mutator Original set", {{"mutatorevo.dll", {{0, 0.5f}, {2, 0.5f}, {3, 0.5f}}}}},
      {"geq31v preset set (flat)", {{"geq31v.dll", EqPresetSet()}}},
      {"geq31v all 31 bands +-6 dB", {{"geq31v.dll", EqAllBands()}}},
      {"built-in voice: RoVee + geq31v", {{"RoVee.dll", RoVeeSet(1.0f, 0.65f)}, {"geq31v.dll", EqPresetSet()}}},
      {"RoVee + geq31v all bands", {{"RoVee.dll", RoVeeSet(1.0f, 0.65f)}, {"geq31v.dll", EqAllBands()}}},
      {"Original: mutator + geq31v", {{"mutatorevo.dll", {{0, 0.5f}, {2, 0.5f}, {3, 0.5f}}}, {"geq31v.dll", EqPresetSet()}}},
  };
  std::printf("%.0f s of espeak-ng speech, 960-frame stereo blocks at 48 kHz\n", seconds);
  std::printf("references: rubberband R2 real-time and soundtouch, mono +5 st on the same speech, same run;\n");
  std::printf("ratio = chain / reference in CPU time\n");
  std::printf("%-34s %8s %8s %10s %10s | %8s %6s | %8s %6s\n", "chain", "cost", "p99", "lat ms", "meas ms",
              "rb R2", "ratio", "st", "ratio");
  for (const Chain& c : chains) RunChain(c, speech);
  return 0;
}
