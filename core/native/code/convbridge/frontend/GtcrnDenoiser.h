// Streaming speech denoiser for 16 kHz mono float audio over the GTCRN
// network (gtcrn_simple.onnx). Blocks of any length go into an input ring;
// the denoiser works in hops of 256 samples over 512-sample sine-windowed
// frames (257 bins, pocketfft), runs the model once per hop and overlap-adds
// the result into an output ring. Process returns n once the output ring
// holds a whole block, 0 before that. Output lags input by 256 samples plus
// what the rings hold back.
//
// Model contract, bound by name: inputs "mix" [1, 257, 1, 2], "conv_cache"
// [2, 1, 16, 16, 33], "tra_cache" [2, 3, 1, 1, 16], "inter_cache"
// [2, 1, 33, 16]; outputs "enh" (514 floats), "conv_cache_out",
// "tra_cache_out", "inter_cache_out" (as the matching inputs). A model whose
// outputs have other sizes or types, or that lacks one of the names, makes
// Process throw qm::ort::Error; the caches and the accumulator keep their
// values (the hop in flight is lost).
//
// Without a model file (the file cannot be opened) the denoiser holds no
// session and Process passes its input straight through.
//
// Threads: construction reads the file and builds the session (control
// code). Process runs on the caller's thread and is called by one thread at
// a time; each hop runs the model, which allocates, so call it from the
// bridge's block processing, not a hard real-time callback. The rings take
// their own mutex for every transfer, never across a model run. No state is
// ever reset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::ort {
class Env;
class SessionOptions;
class Session;
class CpuMemory;
}  // namespace qm::ort

namespace qm::convbridge {

// Fixed-capacity FIFO of float samples with its own mutex; transfers are
// all-or-nothing. Allocates only at construction.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  bool Push(const float* source, std::uint64_t count);
  bool Pop(float* destination, std::uint64_t count);
  std::uint64_t Count() const;
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  std::vector<float> storage_;
  std::size_t capacity_;
  std::size_t write_ = 0;
  std::size_t read_ = 0;
  std::size_t count_ = 0;
  mutable std::mutex mutex_;
};

class GtcrnDenoiser {
 public:
  static constexpr int kHop = 256;
  static constexpr int kFrame = 512;
  static constexpr int kBins = kFrame / 2 + 1;       // 257
  static constexpr std::size_t kMix = 2 * kBins;     // 514
  static constexpr std::size_t kConvCache = 2 * 1 * 16 * 16 * 33;  // 16,896
  static constexpr std::size_t kTraCache = 2 * 3 * 1 * 1 * 16;     // 96
  static constexpr std::size_t kInterCache = 2 * 1 * 33 * 16;      // 1,056
  static constexpr std::size_t kRingCapacity = std::size_t{1} << 20;

  // Reads the model file whole and builds the session (1 intra-op and 1
  // inter-op thread, all graph optimisations). A file that cannot be opened
  // leaves the denoiser without a session; bytes the runtime rejects raise
  // qm::ort::Error.
  explicit GtcrnDenoiser(const std::u16string& model_path);
  explicit GtcrnDenoiser(const std::string& model_path);
  ~GtcrnDenoiser();
  GtcrnDenoiser(const GtcrnDenoiser&) = delete;
  GtcrnDenoiser& operator=(const GtcrnDenoiser&) = delete;

  // n samples in; returns n with n denoised samples in `out`, or 0 with
  // `out` untouched. A block that does not fit the input ring is dropped.
  // Without a session: copies `in` to `out` and returns n. Model failures
  // raise qm::ort::Error.
  int Process(const float* in, float* out, int n);

  // One hop: n must be 256 (otherwise -1, nothing changes); returns 256.
  // Throws std::logic_error without a session, before anything changes.
  int ProcessHop(const float* in, float* out, int n);

  // Transforms the analysis frame, runs the model once and overlap-adds the
  // result into the accumulator.
  void RunFrame();

  bool has_model() const noexcept { return session_ != nullptr; }
  std::uint64_t input_buffered() const { return input_.Count(); }
  std::uint64_t output_buffered() const { return output_.Count(); }
  const std::array<float, kFrame>& frame() const noexcept { return frame_; }
  const std::array<float, kFrame>& accumulator() const noexcept { return accumulator_; }
  const std::array<float, kFrame>& window() const noexcept { return window_; }
  const std::vector<float>& conv_cache() const noexcept { return conv_cache_; }
  const std::vector<float>& tra_cache() const noexcept { return tra_cache_; }
  const std::vector<float>& inter_cache() const noexcept { return inter_cache_; }

 private:
  void BindNames();

  std::array<float, kFrame> frame_{};
  std::array<float, kFrame> accumulator_{};
  std::array<float, kFrame> window_{};
  std::array<float, kFrame> fft_{};
  std::array<float, kHop> hop_in_{};
  std::array<float, kHop> hop_out_{};
  std::vector<float> mix_ = std::vector<float>(kMix, 0.0f);
  std::vector<float> conv_cache_ = std::vector<float>(kConvCache, 0.0f);
  std::vector<float> tra_cache_ = std::vector<float>(kTraCache, 0.0f);
  std::vector<float> inter_cache_ = std::vector<float>(kInterCache, 0.0f);
  SampleRing input_{kRingCapacity};
  SampleRing output_{kRingCapacity};
  struct FftPlan;
  std::unique_ptr<FftPlan> plan_;

  // Model positions of "mix", "conv_cache", "tra_cache", "inter_cache" and
  // of "enh", "conv_cache_out", "tra_cache_out", "inter_cache_out"; -1 when
  // the model lacks the name (named in binding_error_).
  std::array<int, 4> input_index_{-1, -1, -1, -1};
  std::array<int, 4> output_index_{-1, -1, -1, -1};
  std::string binding_error_;

  // The session goes first, then the memory description, options, env.
  std::unique_ptr<ort::Env> env_;
  std::unique_ptr<ort::SessionOptions> options_;
  std::unique_ptr<ort::CpuMemory> memory_;
  std::unique_ptr<ort::Session> session_;
};

// The core's factory: a denoiser built from `model_path` (errors propagate).
std::unique_ptr<GtcrnDenoiser> CreateGtcrnDenoiser(const std::u16string& model_path);

}  // namespace qm::convbridge
