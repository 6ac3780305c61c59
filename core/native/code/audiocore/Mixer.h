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

  // Manual mixing (SystemImpl::manualMix). step: control thread, renders
  // `blocks` more blocks and waits for them; false when the mixer stopped.
  // wake: after the mode changed. While it waits for a request the mixer
  // sets SystemImpl::mixerParked.
  bool step(int blocks);
  void wake() noexcept;
  // Set by start().
  const SchedulingOutcome& scheduling() const { return scheduling_; }

 private:
  void run();
  // Waits until the next block is due: the output's clock, or a step
  // request in manual mode. False when the mixer is to stop; `*stepped`
  // tells whether the block answers a step request.
  bool awaitBlock(bool* stepped) noexcept;
  void render() noexcept;
  void waitForStreams(const RenderProgram& p) noexcept;
  void renderSource(const RenderProgram& p, const RenderStep& s) noexcept;
  template <class Reader>
  void renderFrames(ChannelImpl& ch, const Reader& reader, const SoundData& data, float* out,
                    bool* ended) noexcept;
  void renderFader(const RenderStep& s, const float* in) noexcept;
  // The step's channel or one of its groups is paused.
  static bool paused(const RenderProgram& p, const RenderStep& s) noexcept;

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
  // Manual mixing: requests granted and done; the mixer's own count taken.
  std::atomic<std::uint64_t> stepsGranted_{0};
  std::atomic<std::uint64_t> stepsDone_{0};
  std::uint64_t stepsTaken_ = 0;
  std::atomic<std::uint32_t> wakeups_{0};
  SchedulingOutcome scheduling_;
};

// Flush-to-zero and denormals-are-zero for the calling thread.
void enableFlushToZero() noexcept;

}  // namespace qmaudio::detail
