/*
 * Turns interleaved float blocks into 16-bit-scaled frames for the suppressor and back, with one
 * state per channel. Init builds the states and marks the object ready; SetLevel only publishes
 * numbers, which Process picks up at the start of a block. Until Init succeeds, or while the level
 * is kLevelOff, Process passes the audio through.
 */
#include "webrtc/WebRtcReduction_v1.h"

#include "Log.h"

#include <cstring>

// The legacy suppressor of libwebrtc_audio_processing.a (0.3), which ships no
// header for it. Its float interface takes 16-bit-scaled samples.
extern "C" {
NsHandle* WebRtcNs_Create();
void WebRtcNs_Free(NsHandle* handle);
int WebRtcNs_Init(NsHandle* handle, uint32_t fs);
int WebRtcNs_set_policy(NsHandle* handle, int mode);
void WebRtcNs_Analyze(NsHandle* handle, const float* frame);
void WebRtcNs_Process(NsHandle* handle, const float* const* frame, size_t num_bands,
                      float* const* out_frame);
}

namespace webrtc_v1 {
namespace {

// Toward zero, held at the 16-bit limits; NaN gives 0.
int16_t Saturate16(float v) {
  if (v != v) return 0;
  // Tested before the cast, because converting a float outside the target's range is undefined:
  // 1.5 comes in from ToPcm16 as 49150.5 and leaves as 32767.
  if (v <= -32768.0f) return -32768;
  if (v >= 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

// x * 32767 as a 16-bit sample. Captured audio can exceed full scale after
// gain stages; saturating keeps its sign where wrapping would flip it.
int16_t ToPcm16(float x) { return Saturate16(x * 32767.0f); }

}  // namespace

CWebRtcReduction::~CWebRtcReduction() { Release(); }

EngineResultCode CWebRtcReduction::Init(int sample_rate) {
  std::lock_guard lock(mutex_);
  ready_.store(false, std::memory_order_release);
  // Takes mutex_ again, which works because it is recursive, and zeroes channels_, so the count is
  // set after it.
  Release();
  channels_ = 1;
  const int32_t level = level_.load(std::memory_order_relaxed);
  const int32_t policy = level >= kLevelOff ? 0 : level;
  bool ok = true;
  for (size_t c = 0; c < channels_; ++c) {
    NsHandle* state = WebRtcNs_Create();
    if (!state) {
      QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
      ok = false;
      break;
    }
    // Stored before the calls that can fail, so that Release frees the state in those cases too.
    states_.push_back(state);
    if (WebRtcNs_Init(state, static_cast<uint32_t>(sample_rate)) != 0) {
      QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
      ok = false;
      break;
    }
    if (WebRtcNs_set_policy(state, policy) != 0) {
      QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
      ok = false;
      break;
    }
  }
  policy_.store(policy, std::memory_order_relaxed);
  applied_ = policy;
  // Pairs with the acquire load in Process: a block that sees true also sees the finished states.
  ready_.store(ok, std::memory_order_release);
  return 0;
}

EngineResultCode CWebRtcReduction::SetLevel(int32_t level) {
  std::lock_guard lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  // The counts differ only when Init could not create a state; before Init both are 0 and the
  // policy is still checked.
  if (level == kLevelOff || states_.size() != channels_) return 0;
  if (level < 0 || level > kMaxPolicy) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  policy_.store(level, std::memory_order_relaxed);
  return 0;
}

void CWebRtcReduction::Process(const float* in, float* out) noexcept {
  if (!in) {
    QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
    return;
  }
  if (!out) {
    QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
    return;
  }
  // channels_ is 0 before Init and after Release; the copy below then moves one channel.
  const size_t channels = channels_ ? channels_ : 1;
  if (level_.load(std::memory_order_relaxed) == kLevelOff || !ready_.load(std::memory_order_acquire)) {
    if (in != out) std::memmove(out, in, kBlockFrames * channels * sizeof(float));
    return;
  }
  // In range: SetLevel refuses the rest.
  const int32_t policy = policy_.load(std::memory_order_relaxed);
  if (policy != applied_) {
    for (NsHandle* state : states_) WebRtcNs_set_policy(state, policy);
    applied_ = policy;
  }
  float* work = work_.data();
  for (size_t c = 0; c < channels_; ++c) {
    for (size_t f = 0; f < kBlockFrames / kFrame; ++f) {
      const size_t base = f * kFrame;
      // A whole frame is read before any of it is written, so in and out may be one buffer.
      for (size_t i = 0; i < kFrame; ++i) frame_[i] = ToPcm16(in[(base + i) * channels_ + c]);
      for (size_t i = 0; i < kFrame; ++i) work_[i] = frame_[i];
      WebRtcNs_Analyze(states_[c], work);
      WebRtcNs_Process(states_[c], &work, 1, &work);
      for (size_t i = 0; i < kFrame; ++i) frame_[i] = Saturate16(work_[i]);
      // Dividing by 32768 keeps the result between -1 and 32767 / 32768, just below 1.
      for (size_t i = 0; i < kFrame; ++i)
        out[(base + i) * channels_ + c] = frame_[i] * (1.0f / 32768.0f);
    }
  }
}

EngineResultCode CWebRtcReduction::Release() {
  std::lock_guard lock(mutex_);
  channels_ = 0;
  ready_.store(false, std::memory_order_release);
  for (NsHandle* state : states_) WebRtcNs_Free(state);
  states_.clear();
  return 0;
}

}  // namespace webrtc_v1
