// Writes a system's output to a float WAV file from a writer thread of its
// own. push runs on the mixer thread (real-time safe: it only fills a ring);
// open and close run on control threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "dsp/SpscRing.h"

struct sf_private_tag;

namespace qmaudio::detail {

class WavCapture {
 public:
  WavCapture() = default;
  ~WavCapture();
  WavCapture(const WavCapture&) = delete;
  WavCapture& operator=(const WavCapture&) = delete;

  bool open(const std::string& path, int rate, int channels);
  // Mixer thread. False when the ring is full (the writer is behind).
  bool push(const float* samples, std::size_t n) noexcept { return ring_ && ring_->push(samples, n); }
  // Flushes what is queued and closes the file.
  void close();
  bool isOpen() const { return file_ != nullptr; }
  std::uint64_t dropped() const { return dropped_.load(); }
  void countDrop() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void run();
  void drain();

  sf_private_tag* file_ = nullptr;
  int channels_ = 2;
  std::unique_ptr<qm::dsp::SpscRing> ring_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace qmaudio::detail
