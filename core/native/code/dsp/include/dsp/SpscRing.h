// Single-producer single-consumer ring of samples. push and pop are
// real-time safe (no locks, no allocation); one thread pushes, one pops.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

namespace qm::dsp {

class SpscRing {
 public:
  explicit SpscRing(std::size_t minCapacity) {
    // Rounding up to a power of two lets `& mask_` stand in for a modulo: a minCapacity of 1000
    // gives 1024 slots and the mask 1023, and 0 gives a single slot.
    std::size_t cap = 1;
    while (cap < minCapacity) cap <<= 1;
    mask_ = cap - 1;
    data_.reset(new float[cap]());
  }
  std::size_t capacity() const { return mask_ + 1; }
  std::size_t readable() const noexcept {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
  }
  // All `n` samples or none.
  bool push(const float* src, std::size_t n) noexcept {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    if (capacity() - (w - r) < n) return false;
    for (std::size_t i = 0; i < n; ++i) data_[(w + i) & mask_] = src[i];
    // The release store publishes the samples copied above; the acquire load in pop pairs with it,
    // so the consumer cannot see the new count before the data.
    write_.store(w + n, std::memory_order_release);
    return true;
  }
  std::size_t pop(float* dst, std::size_t maxN) noexcept {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = std::min(maxN, w - r);
    for (std::size_t i = 0; i < n; ++i) dst[i] = data_[(r + i) & mask_];
    read_.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  std::unique_ptr<float[]> data_;
  std::size_t mask_ = 0;
  // Both counters run on and are masked only at access, so write_ - read_ is the fill level even
  // after size_t wraps, and full differs from empty.
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

}  // namespace qm::dsp
