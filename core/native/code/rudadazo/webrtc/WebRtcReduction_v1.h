// The legacy WebRTC noise suppressor (Debian's webrtc-audio-processing 0.3),
// one state per channel, fed 480-sample blocks in 160-sample 16-bit frames.
//
// Threads: every call holds the object's recursive mutex, so a level change
// never lands inside a block. Process runs on the mixer thread: it does not
// allocate or do I/O, and the only other holders of the mutex (SetLevel, and
// Init/Release while no audio runs) hold it briefly. Init, SetLevel failures
// and Release log, and Init allocates: control threads only.
#pragma once

#include "common/EngineResult.h"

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
  static constexpr size_t kBlockFrames = 480;  // samples per channel per Process
  static constexpr size_t kFrame = 160;        // the suppressor's frame
  static constexpr int32_t kLevelOff = 4;

  CWebRtcReduction() = default;
  ~CWebRtcReduction();
  CWebRtcReduction(const CWebRtcReduction&) = delete;
  CWebRtcReduction& operator=(const CWebRtcReduction&) = delete;

  // One mono state for the rate, at the stored level (policy 0 while the
  // level is 4 or more). Failures are logged and leave the object not ready
  // (it then copies its blocks). Returns 0.
  EngineResultCode Init(int sample_rate);
  // Stores the level; unless it is 4, gives it to every state as its policy.
  // A policy outside 0..3 is refused (logged, kind FAIL); the level stays.
  EngineResultCode SetLevel(int32_t level);
  // One block of 480 samples per channel from in to out (may alias). Copies
  // when the level is 4 or the object is not ready.
  void Process(const float* in, float* out);
  // Frees the states. Returns 0.
  EngineResultCode Release();

  int32_t GetLevel();
  bool IsReady() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::recursive_mutex mutex_;
  std::vector<NsHandle*> states_;
  std::array<int16_t, kFrame> frame_{};
  std::array<float, kFrame> work_{};  // the frame as the library takes it
  size_t channels_ = 0;
  int32_t level_ = kLevelOff;
  std::atomic<bool> ready_{false};
};

}  // namespace webrtc_v1
