// Per-callback cost of NoiseReductionManager::Process (960 samples, 20 ms at
// 48 kHz) for each engine, on white noise with a tone. Prints microseconds
// per 10 ms frame and the fraction of real time (the 20 ms budget), beside
// the plain legacy suppressor of webrtc-audio-processing 0.3 (its bare
// WebRtcNs_* calls, 160-sample frames) run on the same frames in the same
// run, and the ratio of the two (of their CPU times). The aims are ratios to
// that suppressor: 1.2 for the webrtc and voxclean engines (40 us per frame
// where it takes 33 us), 60 for DeepFilterNet (0.2 of real time).
#include "NoiseReductionManager.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <unistd.h>

#include "bench/SameRun.h"
#include "dsp/StreamFormat.h"

// The library ships no header for its legacy suppressor.
extern "C" {
NsHandle* WebRtcNs_Create();
void WebRtcNs_Free(NsHandle* handle);
int WebRtcNs_Init(NsHandle* handle, uint32_t fs);
int WebRtcNs_set_policy(NsHandle* handle, int mode);
void WebRtcNs_Analyze(NsHandle* handle, const float* frame);
void WebRtcNs_Process(NsHandle* handle, const float* const* frame, size_t num_bands,
                      float* const* out_frame);
}

namespace {

constexpr size_t kCallback = qm::dsp::kBlockFrames;
constexpr int kRate = qm::dsp::kSampleRate;
constexpr size_t kSliceCallbacks = 50;  // 1 s of audio per interleaved slice
constexpr int kRounds = 5;             // passes over the 10 s input

struct Path {
  int32_t profile;
  const char* what;
  double aim;  // most ours / plain suppressor
};

// The suppressor as a plain caller uses it: one state, policy 2, its float
// interface fed 16-bit-scaled 160-sample frames.
class PlainSuppressor {
 public:
  PlainSuppressor() : ns_(WebRtcNs_Create()) {
    ok_ = ns_ && WebRtcNs_Init(ns_, kRate) == 0 && WebRtcNs_set_policy(ns_, 2) == 0;
  }
  ~PlainSuppressor() {
    if (ns_) WebRtcNs_Free(ns_);
  }
  PlainSuppressor(const PlainSuppressor&) = delete;
  PlainSuppressor& operator=(const PlainSuppressor&) = delete;
  bool ok() const { return ok_; }

  void Process(const float* in, float* out, size_t count) {
    for (size_t at = 0; at + kFrame <= count; at += kFrame) {
      for (size_t i = 0; i < kFrame; ++i) work_[i] = in[at + i] * 32767.0f;
      float* work = work_;
      WebRtcNs_Analyze(ns_, work);
      WebRtcNs_Process(ns_, &work, 1, &work);
      for (size_t i = 0; i < kFrame; ++i) out[at + i] = work_[i] * (1.0f / 32768.0f);
    }
  }

 private:
  static constexpr size_t kFrame = 160;
  NsHandle* ns_;
  bool ok_ = false;
  float work_[kFrame] = {};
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

  std::vector<float> in(kRate * 10), out(in.size()), ref_out(in.size());
  std::mt19937 gen(3);
  std::normal_distribution<float> white(0.0f, 0.05f);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = white(gen) + float(0.1 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate));

  const Path paths[] = {
      {0, "legacy webrtc (version 1), level 2", 1.2},
      {1, "legacy webrtc (version 1), level 1", 1.2},
      {2, "voxclean (version 2): ns high", 1.2},
      {3, "voxclean (version 2): ns high, agc2, high-pass", 1.2},
      {4, "DeepFilterNet stand-in (version 10)", 60.0},
  };
  const size_t slices_per_round = in.size() / (kSliceCallbacks * kCallback);
  const size_t slices = kRounds * slices_per_round;
  std::printf("NoiseReductionManager::Process, 960 samples per call (budget 20 ms);\n");
  std::printf("reference: the plain webrtc 0.3 suppressor on the same frames, interleaved in 1 s slices;\n");
  std::printf("ratio = ours / reference in CPU time\n");
  std::printf("  %-58s %8s %8s %10s %7s\n", "profile", "us/10ms", "of 20ms", "plain us", "ratio");
  for (const Path& p : paths) {
    PlainSuppressor plain;
    if (!plain.ok()) {
      std::fprintf(stderr, "the plain suppressor did not initialise\n");
      return 1;
    }
    for (size_t i = 0; i + kCallback <= kRate * 2; i += kCallback) {  // warm up
      manager.Process(&in[i], &out[i], kCallback, p.profile);
      plain.Process(&in[i], &ref_out[i], kCallback);
    }
    auto span = [&](size_t slice) { return (slice % slices_per_round) * kSliceCallbacks * kCallback; };
    const std::vector<qmbench::Timing> t = qmbench::TimeInterleaved(
        slices, {[&](size_t s) {
                   for (size_t c = 0, i = span(s); c < kSliceCallbacks; ++c, i += kCallback)
                     manager.Process(&in[i], &out[i], kCallback, p.profile);
                 },
                 [&](size_t s) {
                   for (size_t c = 0, i = span(s); c < kSliceCallbacks; ++c, i += kCallback)
                     plain.Process(&in[i], &ref_out[i], kCallback);
                 }});
    const double calls = double(slices * kSliceCallbacks);
    const double per_call = t[0].wall / calls, ref_per_call = t[1].wall / calls;
    const double ratio = qmbench::CpuRatio(t[0], t[1]);
    char name[80];
    std::snprintf(name, sizeof name, "%d, %s", p.profile, p.what);
    std::printf("  %-58s %8.1f %8.4f %10.1f %7.2f  (aim <= %.1f)%s\n", name, per_call / 2 * 1e6,
                per_call / 0.020, ref_per_call / 2 * 1e6, ratio, p.aim, ratio <= p.aim ? "" : "  OVER");
  }
  fs::remove_all(dir);
  return 0;
}
