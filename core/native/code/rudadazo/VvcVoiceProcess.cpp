// VvcVoice's mixer-thread path. Real-time safe: copies and atomics only.
#include "VvcVoice.h"
#include "VvcVoiceBuffers.h"

#include "platform/Error.h"

#include <cstring>

namespace {

constexpr std::uint32_t kSiteNullIn = 214;
constexpr std::uint32_t kSiteNullOut = 215;

}  // namespace

EngineResultCode VvcVoice::Process(const float* in, float* out) noexcept {
  if (!in || !out) {
    const std::uint32_t site = in ? kSiteNullOut : kSiteNullIn;
    const std::uint32_t e = qm::platform::LastError();
    notes_.Post(Note{site, e});
    return MakeEngineResult(EngineResultKind::FAIL, site, e);
  }

  // Control threads free a configuration only after seeing this clear. A
  // second caller while one is inside gets a failure and does not wait.
  if (mixer_busy_.exchange(true, std::memory_order_seq_cst)) {
    return MakeEngineResult(EngineResultKind::FAIL, __LINE__, 0);
  }
  Buffers* b = buffers_.load(std::memory_order_seq_cst);
  if (!b || switching_.load(std::memory_order_acquire)) {
    const std::uint32_t frames = b ? b->frames : frames_per_block_.load(std::memory_order_relaxed);
    std::memset(out, 0, std::size_t(frames) * sizeof(float));
    mixer_busy_.store(false, std::memory_order_release);
    return 0;
  }

  const std::size_t frames = b->frames;
  std::memcpy(b->mailbox.Back() + std::size_t(b->staged) * frames, in, frames * sizeof(float));
  if (++b->staged >= b->chunk_blocks) {
    b->staged = 0;
    b->mailbox.Publish();
    wake_.Post();
  }

  // Oldest converted block; beyond the limit the oldest are dropped.
  std::size_t queued = b->converted->readable() / frames;
  while (queued > b->queue_limit) {
    b->converted->pop(out, frames);
    --queued;
  }
  if (queued == 0 || b->converted->pop(out, frames) != frames) {
    std::memset(out, 0, frames * sizeof(float));
  }
  mixer_busy_.store(false, std::memory_order_release);
  return 0;
}
