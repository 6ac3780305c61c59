// The mixer thread of a system: renders the published program one block at a
// time and hands each block to the output backend, which paces it.
//
// start and stop: control thread (stop joins the thread, so it must not be
// called with a lock that a DSP callback may wait on). Everything else runs
// on the mixer thread: real-time safe, no allocation, no locks, no I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "audiocore/CoreObjects.h"
#include "audiocore/Scheduling.h"

namespace qmaudio::detail {

class Mixer {
 public:
  Mixer(SystemImpl& system, OutputBackend& backend, const qm::dsp::StreamFormat& format);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Starts the thread and asks real-time scheduling for it.
  void start();
  void stop();

  std::uint64_t blocks() const { return blocks_.load(std::memory_order_relaxed); }
  // Set by start().
  const SchedulingOutcome& scheduling() const { return scheduling_; }

 private:
  void run();
  void render() noexcept;
  void waitForStreams(const RenderProgram& p) noexcept;
  void renderSource(const RenderProgram& p, const RenderStep& s) noexcept;
  template <class Reader>
  void renderFrames(ChannelImpl& ch, const Reader& reader, const SoundData& data, float* out,
                    bool* ended) noexcept;
  void renderFader(const RenderStep& s, const float* in) noexcept;

  SystemImpl& system_;
  OutputBackend& backend_;
  const qm::dsp::StreamFormat format_;
  const bool realtime_;
  const std::size_t samples_;
  std::vector<float> scratch_;
  std::vector<float> zeros_;
  std::vector<float> block_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> blocks_{0};
  std::atomic<pid_t> tid_{0};
  SchedulingOutcome scheduling_;
};

// Flush-to-zero and denormals-are-zero for the calling thread.
void enableFlushToZero() noexcept;

}  // namespace qmaudio::detail
