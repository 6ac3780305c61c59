// The legacy WebRTC noise suppressor (Debian's webrtc-audio-processing 0.3),
// one state per channel, fed 480-sample blocks in 160-sample 16-bit frames.
//
// Threads: Process runs on the mixer thread: no lock, no allocation, no I/O
// (but a null buffer, a caller's fault, is logged).
// SetLevel and GetLevel may run on control threads while it does: the level
// is an atomic, and Process hands a new policy to the states itself, before
// its next block, so a level change never lands inside a block. Init and
// Release replace the states: call them only while no Process runs. Init,
// SetLevel failures and Release log, and Init allocates: control threads
// only (the control calls take the object's mutex among themselves).
#pragma once

#include "EngineResult.h"
#include "dsp/StreamFormat.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
typedef struct NsHandleT NsHandle;
}

namespace webrtc_v1 {

class CWebRtcReduction {
 public:
  static constexpr size_t kBlockFrames = qm::dsp::kNoiseFrames;  // samples per channel per Process
  static constexpr size_t kFrame = 160;                          // the suppressor's frame
  static constexpr int32_t kLevelOff = 4;
  static constexpr int32_t kMaxPolicy = 3;  // the suppressor takes policies 0..3

  CWebRtcReduction() = default;
  ~CWebRtcReduction();
  CWebRtcReduction(const CWebRtcReduction&) = delete;
  CWebRtcReduction& operator=(const CWebRtcReduction&) = delete;

  // One mono state for the rate, at the stored level (policy 0 while the
  // level is 4 or more). Failures are logged and leave the object not ready
  // (it then copies its blocks). Returns 0.
  EngineResultCode Init(int sample_rate);
  // Stores the level; unless it is 4, it becomes every state's policy from
  // the next Process on. A policy outside 0..3 is refused (logged, kind
  // FAIL); the level stays stored, the policy unchanged.
  EngineResultCode SetLevel(int32_t level);
  // One block of 480 samples per channel from in to out (may alias). Copies
  // when the level is 4 or the object is not ready.
  void Process(const float* in, float* out) noexcept;
  // Frees the states. Returns 0.
  EngineResultCode Release();

  int32_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsReady() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::recursive_mutex mutex_;  // control calls only
  std::vector<NsHandle*> states_;
  std::array<int16_t, kFrame> frame_{};
  std::array<float, kFrame> work_{};  // the frame as the library takes it
  size_t channels_ = 0;
  std::atomic<int32_t> level_{kLevelOff};
  std::atomic<int32_t> policy_{0};  // what the states are to run at
  int32_t applied_ = 0;             // what they run at (Process; Init)
  std::atomic<bool> ready_{false};
  static_assert(std::atomic<int32_t>::is_always_lock_free);
};

}  // namespace webrtc_v1
