// LameEncoder::Write: the mixer thread's side of the recorder. No lock, no
// allocation, no file I/O: the block goes into the ring as stereo frames.
#include "LameEncoder.h"

#include <cerrno>
#include <cmath>

namespace {

inline float Finite(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

EngineResultCode LameEncoder::Write(const float* samples, std::uint32_t frames,
                                    std::uint32_t channels) noexcept {
  // Counted before open_ is read (both sequentially consistent, as in Close):
  // Close waits for the count to drop, so no block lands in the ring after
  // Close has begun draining it.
  writers_.fetch_add(1);
  EngineResultCode result = error_.load(std::memory_order_acquire);
  if (open_.load() && result == 0 && samples && channels > 0 && frames > 0) {
    const std::size_t need = std::size_t(frames) * 2;
    if (ring_.capacity() - ring_.readable() < need) {
      StoreError(MakeEngineResult(EngineResultKind::NO_MEMORY, kLineOverrun, ENOBUFS));
    } else {
      constexpr std::uint32_t kChunk = 256;
      float stereo[kChunk * 2];
      for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = frames - done < kChunk ? frames - done : kChunk;
        const float* src = samples + std::size_t(done) * channels;
        for (std::uint32_t i = 0; i < n; ++i, src += channels) {
          stereo[2 * i] = Finite(src[0]);
          stereo[2 * i + 1] = Finite(channels > 1 ? src[1] : src[0]);
        }
        ring_.push(stereo, std::size_t(n) * 2);  // room checked above; only the writer frees it
        done += n;
      }
    }
    result = error_.load(std::memory_order_acquire);
  }
  writers_.fetch_sub(1, std::memory_order_acq_rel);
  return result;
}

void LameEncoder::StoreError(EngineResultCode code) noexcept {
  EngineResultCode expected = 0;
  error_.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
}
