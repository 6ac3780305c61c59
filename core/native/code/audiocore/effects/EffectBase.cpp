/*
 * Runs the lifecycle that the concrete effects share, leaving the signal work to their render().
 * prepare() stores the format, lets the effect allocate and clears its state; process() then feeds
 * render() chunks no longer than the prepared block. Until prepare() has succeeded, process()
 * copies its input to the output. The fresh_ flag links prepare() and reset() to the next
 * process(), which clears the state once more.
 */
#include "EffectBase.h"

#include <algorithm>
#include <cstring>

#include "EffectTypes.h"
#include "dsp/Finite.h"

namespace qmaudio::fx {

namespace {

void copyThrough(const float* in, float* out, int frames, int channels) noexcept {
  if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(channels));
}

}  // namespace

EffectBase::EffectBase(int type, std::span<const ParameterDesc> table) : type_(type), params_(table) {}

const char* EffectBase::name() const {
  const char* n = effectTypeName(type_);
  return n ? n : "Effect";
}

bool EffectBase::prepare(const dsp::StreamFormat& format) {
  if (!format.valid()) return false;
  sampleRate_ = format.sampleRate;
  maxFrames_ = format.maxBlockFrames;
  channels_ = std::min(format.channels, kMaxChannels);
  onPrepare();
  clearState();
  fresh_ = true;
  prepared_ = true;
  return true;
}

void EffectBase::process(const float* in, float* out, int frames, int channels) noexcept {
  if (frames <= 0 || channels <= 0 || in == nullptr || out == nullptr) return;
  // A block with more channels than prepared is copied whole, without reaching render().
  if (!prepared_ || channels > channels_) {
    copyThrough(in, out, frames, channels);
    return;
  }
  dsp::DenormalGuard guard;
  if (fresh_) {
    // Snaps the smoothers again, now to parameters set since prepare() or reset().
    clearState();
    fresh_ = false;
  }
  for (int done = 0; done < frames;) {
    // With maxFrames_ 512, a call of 1200 frames runs as 512, 512 and 176.
    const int n = std::min(maxFrames_, frames - done);
    const size_t off = static_cast<size_t>(done) * static_cast<size_t>(channels);
    // Non-finite input is silence; a zeroed copy goes to `out` (render works in place).
    const float* src = dsp::finiteInput(in + off, out + off, static_cast<size_t>(n) * static_cast<size_t>(channels));
    render(src, out + off, n, channels);
    done += n;
  }
}

void EffectBase::reset() noexcept {
  clearState();
  fresh_ = true;
}

void PassThroughEffect::render(const float* in, float* out, int frames, int channels) noexcept {
  copyThrough(in, out, frames, channels);
}

}  // namespace qmaudio::fx
