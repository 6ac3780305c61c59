// Sample-rate conversion of mono float audio over libsoxr: a streaming
// converter whose history runs on from block to block (quick cubic recipe),
// and one-shot converters of a whole signal with the tail flushed
// (high-quality 20-bit recipe). Errors are printed on standard error, never
// raised.
//
// SoxrResampler::Process is safe on an audio thread: one library call, no
// allocation (creation and destruction are not). The one-shot forms create a
// converter and allocate on every call: control code or worker threads only.
// A SoxrResampler is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

struct soxr;

namespace qm::convbridge {

class SoxrResampler {
 public:
  SoxrResampler(int input_rate, int output_rate);
  ~SoxrResampler();
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  bool ok() const noexcept { return handle_ != nullptr; }

  // One conversion step: the whole input, at most `output_capacity` samples
  // out. Positions the step does not fill keep their contents. Returns the
  // number of samples written (callers of the bridge ignore it).
  std::size_t Process(const float* input, int input_count, float* output, int output_capacity) noexcept;

  // One-pass conversion of a whole signal (the high-quality form, as
  // ResampleVector).
  static std::vector<float> ResampleOnce(const std::vector<float>& samples, int input_rate,
                                         int output_rate);

 private:
  soxr* handle_ = nullptr;
};

struct FreeDeleter {
  void operator()(float* p) const noexcept { std::free(p); }
};
using SampleBuffer = std::unique_ptr<float[], FreeDeleter>;

// Converts the whole input into the caller's buffer; at most
// `output_capacity` samples are written, the rest keep their contents.
// Returns the number written.
std::size_t ResampleInto(int input_rate, int output_rate, const float* input, int input_count,
                         float* output, int output_capacity);

// First capacity of ResampleBuffer's output: floor(n * out / in) + 1024.
std::size_t OneShotCapacity(std::int64_t input_count, double input_rate, double output_rate);

// Converts the whole input into a new buffer of exactly the produced length
// (`output_count`); none when nothing was produced or on failure.
SampleBuffer ResampleBuffer(const float* input, std::int64_t input_count, double input_rate,
                            double output_rate, std::size_t* output_count);

// ResampleBuffer on a vector; empty on any failure.
std::vector<float> ResampleVector(const std::vector<float>& samples, int input_rate, int output_rate);

}  // namespace qm::convbridge
