/*
 * Converts mono float audio between sample rates with soxr, either as a stream or in one go.
 * SoxrResampler keeps one quick-quality converter across Process calls, so consecutive blocks join
 * up. The one-shot functions create a high-quality converter, feed it all the input, drain its
 * tail and delete it: ResampleInto fills the caller's buffer, while ResampleBuffer allocates its
 * own and ResampleVector copies that into a vector. Failures are printed to stderr and come back
 * as a null or empty result or a sample count, not as exceptions.
 */
#include "convbridge/audio/SoxrResampler.h"

#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qm::convbridge {

namespace {

// In samples: added to the size estimate, and also the least free space ResampleBuffer accepts
// before it grows the buffer.
constexpr std::size_t kHeadroom = 1024;

// Returns null on failure; otherwise the caller owns the converter and must call soxr_delete on
// every way out.
soxr_t CreateHighQuality(double in_rate, double out_rate) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(in_rate, out_rate, 1, &error, &io, &q, nullptr);
  if (error || !s) {
    std::fprintf(stderr, "soxr_create error: %s\n", error ? error : "unknown");
    if (s) soxr_delete(s);
    return nullptr;
  }
  return s;
}

// Drains the converter's tail into out[produced..capacity).
std::size_t Flush(soxr_t s, float* out, std::size_t produced, std::size_t capacity) {
  // A null input tells soxr that no more samples will come, so it gives out what its filter still
  // holds. This may take several calls, and a call that yields nothing means it is empty. If the
  // output fills up first, the rest of the tail is dropped.
  while (produced < capacity) {
    std::size_t odone = 0;
    soxr_error_t error = soxr_process(s, nullptr, 0, nullptr, out + produced, capacity - produced, &odone);
    if (error || odone == 0) break;
    produced += odone;
  }
  return produced;
}

}  // namespace

SoxrResampler::SoxrResampler(int input_rate, int output_rate) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(0);
  handle_ = soxr_create(static_cast<double>(input_rate), static_cast<double>(output_rate), 1, &error,
                        &io, &q, &rt);
  if (error || !handle_) {
    std::fprintf(stderr, "soxr_create error: %s\n", error ? error : "unknown");
    if (handle_) soxr_delete(handle_);
    // Null marks the failed state: Process then returns 0, and the destructor does not delete the
    // handle a second time.
    handle_ = nullptr;
  }
}

SoxrResampler::~SoxrResampler() {
  if (handle_) soxr_delete(handle_);
}

// The tail is not drained here, because the next call continues the same stream; the converter may
// hold samples back, so a call can return fewer than the rate ratio suggests, or none. Negative
// counts are taken as 0.
std::size_t SoxrResampler::Process(const float* input, int input_count, float* output,
                                   int output_capacity) noexcept {
  if (!handle_) {
    std::fprintf(stderr, "soxr_process error: %s\n", "no converter");
    return 0;
  }
  std::size_t idone = 0, odone = 0;
  soxr_error_t error = soxr_process(handle_, input, input_count > 0 ? static_cast<std::size_t>(input_count) : 0,
                                    &idone, output,
                                    output_capacity > 0 ? static_cast<std::size_t>(output_capacity) : 0,
                                    &odone);
  if (error) {
    std::fprintf(stderr, "soxr_process error: %s\n", error);
    return 0;
  }
  return odone;
}

std::vector<float> SoxrResampler::ResampleOnce(const std::vector<float>& samples, int input_rate,
                                               int output_rate) {
  return ResampleVector(samples, input_rate, output_rate);
}

std::size_t ResampleInto(int input_rate, int output_rate, const float* input, int input_count,
                         float* output, int output_capacity) {
  soxr_t s = CreateHighQuality(input_rate, output_rate);
  if (!s) return 0;
  const std::size_t n = input_count > 0 ? static_cast<std::size_t>(input_count) : 0;
  const std::size_t cap = output_capacity > 0 ? static_cast<std::size_t>(output_capacity) : 0;
  std::size_t consumed = 0, produced = 0;
  // soxr may take just part of the input in one call, so both positions advance by what it
  // reports. An error ends the conversion but still returns the count of samples already written.
  while (consumed < n) {
    std::size_t idone = 0, odone = 0;
    soxr_error_t error = soxr_process(s, input + consumed, n - consumed, &idone, output + produced,
                                      cap - produced, &odone);
    if (error) {
      std::fprintf(stderr, "soxr_process error: %s\n", error);
      soxr_delete(s);
      return produced;
    }
    consumed += idone;
    produced += odone;
    // With the output full the converter takes nothing more; stop there.
    if (idone == 0 && odone == 0) break;
  }
  produced = Flush(s, output, produced, cap);
  soxr_delete(s);
  return produced;
}

// Scales the input count by the rate ratio, rounds down and adds the headroom: 48,000 samples from
// 48 kHz to 16 kHz give 16,000 + 1,024 = 17,024.
std::size_t OneShotCapacity(std::int64_t input_count, double input_rate, double output_rate) {
  return static_cast<std::size_t>(std::floor(static_cast<double>(input_count) * output_rate / input_rate)) +
         kHeadroom;
}

SampleBuffer ResampleBuffer(const float* input, std::int64_t input_count, double input_rate,
                            double output_rate, std::size_t* output_count) {
  // Cleared first, so that each failing return below leaves a count of 0.
  if (output_count) *output_count = 0;
  // Written as !(rate > 0) so that NaN is refused along with zero and negative rates.
  if (!input || input_count <= 0 || !(input_rate > 0) || !(output_rate > 0)) {
    std::fprintf(stderr, "Invalid input parameters\n");
    return nullptr;
  }
  soxr_t s = CreateHighQuality(input_rate, output_rate);
  if (!s) return nullptr;

  std::size_t capacity = OneShotCapacity(input_count, input_rate, output_rate);
  SampleBuffer out(static_cast<float*>(std::malloc(capacity * sizeof(float))));
  if (!out) {
    std::fprintf(stderr, "Memory allocation failed\n");
    soxr_delete(s);
    return nullptr;
  }
  const std::size_t n = static_cast<std::size_t>(input_count);
  std::size_t consumed = 0, produced = 0;
  bool stopped = false;
  while (consumed < n) {
    std::size_t idone = 0, odone = 0;
    soxr_error_t error = soxr_process(s, input + consumed, n - consumed, &idone, out.get() + produced,
                                      capacity - produced, &odone);
    if (error) {
      std::fprintf(stderr, "soxr_process error: %s\n", error);
      stopped = true;
      break;
    }
    consumed += idone;
    produced += odone;
    // Keeps at least 1,024 samples free for the next call and for the final drain. With a capacity
    // of 17,024, growth starts once 16,001 samples are written and doubles the buffer to 34,048.
    if (capacity < produced + kHeadroom) {
      float* grown = static_cast<float*>(std::realloc(out.get(), 2 * capacity * sizeof(float)));
      if (!grown) {
        std::fprintf(stderr, "Realloc failed\n");
        stopped = true;
        break;
      }
      // realloc has already taken over the old block, so the pointer must be let go without
      // freeing it. When realloc fails the old block stays valid and still belongs to out.
      out.release();
      out.reset(grown);
      capacity *= 2;
    }
  }
  // A failed realloc after the last input was consumed is not fatal: the old buffer still holds
  // all the samples, so draining goes on in the space left. With input remaining, the result would
  // be cut short and is discarded.
  if (stopped && consumed < n) {
    soxr_delete(s);
    return nullptr;
  }
  produced = Flush(s, out.get(), produced, capacity);
  soxr_delete(s);
  if (produced == 0) return nullptr;
  // Trims the buffer to its contents. If that fails, the larger block is returned as it is, and
  // the count is still right.
  if (float* exact = static_cast<float*>(std::realloc(out.get(), produced * sizeof(float)))) {
    out.release();
    out.reset(exact);
  }
  if (output_count) *output_count = produced;
  return out;
}

std::vector<float> ResampleVector(const std::vector<float>& samples, int input_rate, int output_rate) {
  std::size_t count = 0;
  SampleBuffer buf = ResampleBuffer(samples.data(), static_cast<std::int64_t>(samples.size()),
                                    static_cast<double>(input_rate), static_cast<double>(output_rate),
                                    &count);
  // An empty input vector ends here too, since ResampleBuffer refuses a count of 0 and prints a
  // message.
  if (!buf || count == 0) return {};
  return std::vector<float>(buf.get(), buf.get() + count);
}

}  // namespace qm::convbridge
