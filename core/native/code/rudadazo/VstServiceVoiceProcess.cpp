// VstServiceVoice's mixer-thread path. Real-time safe: copies and atomics
// only; log lines are counted here and written by the worker.
#include "VstServiceVoice.h"
#include "VstServiceVoiceNotes.h"

#include "dsp/SpscRing.h"
#include "platform/Error.h"

#include <cstring>

namespace {

constexpr std::uint32_t kSiteNullIn = 204;
constexpr std::uint32_t kSiteNullOut = 205;
constexpr std::size_t kBlockBytes = VstServiceVoice::kBlockFrames * sizeof(float);

}  // namespace

EngineResultCode VstServiceVoice::Process(const float* in, float* out) noexcept {
  if (!in || !out) {
    const std::uint32_t site = in ? kSiteNullOut : kSiteNullIn;
    const std::uint32_t e = qm::platform::LastError();
    notes_.Post(Note{vst_notes::kNullBuffer, e, site, 0});
    return MakeEngineResult(EngineResultKind::FAIL, site, e);
  }
  if (!initialized_.load(std::memory_order_acquire)) {
    std::memmove(out, in, kBlockBytes);
    return 0;
  }
  // One caller at a time (players on other mixer threads share this voice);
  // a second one gets a failure, keeps its block and does not wait.
  if (in_process_.exchange(true, std::memory_order_acquire)) {
    return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  }
  struct Leave {
    std::atomic<bool>& flag;
    ~Leave() { flag.store(false, std::memory_order_release); }
  } leave{in_process_};

  // Read before the flush request: a switch that ended has flushed already.
  const bool switching = switch_pending_.load(std::memory_order_acquire);
  qm::dsp::SpscRing& queue = *processed_;
  if (clear_request_.exchange(false, std::memory_order_acq_rel)) {
    while (queue.pop(last_, kBlockFrames) == kBlockFrames) {
    }
    has_last_ = false;
    repeat_ = 0;
    staged_ = 0;
    std::memset(mailbox_.Back(), 0, kExchangeSamples * sizeof(float));
  }
  if (flush_request_.exchange(false, std::memory_order_acq_rel)) {
    while (queue.pop(last_, kBlockFrames) == kBlockFrames) {
    }
    std::memset(last_, 0, kBlockBytes);
    has_last_ = true;
    repeat_ = 0;
  }

  std::memcpy(mailbox_.Back() + std::size_t(staged_) * kBlockFrames, in, kBlockBytes);
  if (++staged_ >= kBlocksPerExchange) {
    staged_ = 0;
    mailbox_.Publish();
    wake_.Post();
  }

  std::size_t queued = queue.readable() / kBlockFrames;
  if (switching) {
    std::memset(out, 0, kBlockBytes);
    if (queued > 0) queue.pop(last_, kBlockFrames);  // the oldest is dropped
    return 0;
  }
  if (queued > 0) {
    if (queued > kMaxQueuedBlocks) {
      if (vst_notes::g_backlog.fetch_add(1, std::memory_order_relaxed) % 50 == 49) {
        notes_.Post(Note{vst_notes::kBacklog, 0, queued, 0});
      }
      for (; queued > kMaxQueuedBlocks; --queued) queue.pop(last_, kBlockFrames);
    }
    queue.pop(last_, kBlockFrames);
    std::memcpy(out, last_, kBlockBytes);
    has_last_ = true;
    repeat_ = 0;
    return 0;
  }

  const std::uint64_t empty = vst_notes::g_empty.fetch_add(1, std::memory_order_relaxed) + 1;
  if (empty % 100 == 0) notes_.Post(Note{vst_notes::kEmpty, 0, empty, staged_});
  if (has_last_ && repeat_ < kMaxRepeats) {
    ++repeat_;
    std::memcpy(out, last_, kBlockBytes);
  } else {
    if (has_last_) repeat_ = kMaxRepeats + 1;
    std::memmove(out, in, kBlockBytes);
  }
  return 0;
}
