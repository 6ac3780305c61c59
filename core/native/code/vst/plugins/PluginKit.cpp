#include "PluginKit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace qm::vst::kit {

void CopyText(char* dst, const char* text, std::size_t size) {
  if (dst == nullptr || size == 0) return;
  std::size_t n = text ? std::strlen(text) : 0;
  n = std::min(n, size - 1);
  if (n) std::memcpy(dst, text, n);
  dst[n] = '\0';
}

Plugin::Plugin(HostCallback host, const PluginInfo& info) : host_(host), info_(info) {
  effect_.magic = kEffectMagic;
  effect_.dispatcher = &Plugin::Dispatch;
  effect_.setParameter = &Plugin::SetParameter;
  effect_.getParameter = &Plugin::GetParameter;
  effect_.processReplacing = &Plugin::ProcessReplacing;
  effect_.numPrograms = 0;
  effect_.numParams = std::min(info.numParams, kMaxParams);
  effect_.numInputs = 2;
  effect_.numOutputs = 2;
  effect_.flags = kFlagCanReplacing;
  effect_.ioRatio = 1.0f;
  effect_.object = this;
  effect_.uniqueId = info.uniqueId;
  effect_.version = info.version;
  for (int i = 0; i < kMaxParams; ++i)
    values_[i].store(i < effect_.numParams ? info.params[i].defaultValue : 0.0f,
                     std::memory_order_relaxed);
  if (host_) {
    const std::intptr_t rate = host_(&effect_, kHostGetSampleRate, 0, 0, nullptr, 0.0f);
    if (rate > 0) sampleRate_ = static_cast<double>(rate);
    const std::intptr_t block = host_(&effect_, kHostGetBlockSize, 0, 0, nullptr, 0.0f);
    if (block > 0 && block <= 65536) maxFrames_ = static_cast<int>(block);
  }
}

void Plugin::display(int index, float value, char* text, std::size_t size) const {
  (void)index;
  std::snprintf(text, size, "%.3f", static_cast<double>(value));
}

void Plugin::ensurePrepared() {
  if (preparedRate_ == sampleRate_ && preparedFrames_.load(std::memory_order_relaxed) >= maxFrames_) {
    reset();
    return;
  }
  preparedFrames_.store(0, std::memory_order_release);
  prepare(sampleRate_, maxFrames_);
  preparedRate_ = sampleRate_;
  preparedFrames_.store(maxFrames_, std::memory_order_release);
  effect_.initialDelay = latencyFrames();
}

std::intptr_t Plugin::Dispatch(Effect* e, std::int32_t opcode, std::int32_t index,
                               std::intptr_t value, void* ptr, float opt) {
  if (e == nullptr || e->object == nullptr) return 0;
  auto* self = static_cast<Plugin*>(e->object);
  if (opcode == kOpClose) {
    e->object = nullptr;
    delete self;
    return 1;
  }
  try {
    return self->dispatch(opcode, index, value, ptr, opt);
  } catch (...) {
    // Nothing may unwind into the host; a failed resume leaves the
    // plug-in passing its input through.
    return 0;
  }
}

std::intptr_t Plugin::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                               void* ptr, float opt) {
  char* text = static_cast<char*>(ptr);
  const bool validIndex = index >= 0 && index < effect_.numParams;
  switch (opcode) {
    case kOpOpen:
      return 0;
    case kOpSetSampleRate:
      if (std::isfinite(opt) && opt >= 8000.0f && opt <= 384000.0f) sampleRate_ = opt;
      return 0;
    case kOpSetBlockSize:
      if (value > 0 && value <= 65536) maxFrames_ = static_cast<int>(value);
      return 0;
    case kOpMainsChanged:
      if (value != 0) ensurePrepared();
      return 0;
    case kOpGetParamName:
      if (!validIndex || !text) return 0;
      CopyText(text, info_.params[index].name, 24);
      return 1;
    case kOpGetParamLabel:
      if (!validIndex || !text) return 0;
      CopyText(text, info_.params[index].label, kMaxParamTextLen);
      return 1;
    case kOpGetParamDisplay:
      if (!validIndex || !text) return 0;
      display(index, param(index), text, 16);
      return 1;
    case kOpGetEffectName:
      if (!text) return 0;
      CopyText(text, info_.effectName, kMaxEffectNameLen);
      return 1;
    case kOpGetVendorString:
      if (!text) return 0;
      CopyText(text, kVendor, kMaxVendorTextLen);
      return 1;
    case kOpGetProductString:
      if (!text) return 0;
      CopyText(text, info_.product, kMaxProductTextLen);
      return 1;
    case kOpGetVendorVersion:
      return info_.version;
    case kOpGetVstVersion:
      return kInterfaceVersion;
    case kOpCanDo:
      return -1;
    case kOpGetTailSize:
      return latencyFrames();
    case kOpStartProcess:
    case kOpStopProcess:
      return 0;
    default:
      return 0;
  }
}

void Plugin::SetParameter(Effect* e, std::int32_t index, float value) {
  if (e == nullptr || e->object == nullptr) return;
  auto* self = static_cast<Plugin*>(e->object);
  if (index < 0 || index >= self->effect_.numParams || std::isnan(value)) return;
  self->values_[index].store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
}

float Plugin::GetParameter(Effect* e, std::int32_t index) {
  if (e == nullptr || e->object == nullptr) return 0.0f;
  auto* self = static_cast<Plugin*>(e->object);
  if (index < 0 || index >= self->effect_.numParams) return 0.0f;
  return self->param(index);
}

void Plugin::ProcessReplacing(Effect* e, float** inputs, float** outputs, std::int32_t frames) {
  if (e == nullptr || e->object == nullptr || inputs == nullptr || outputs == nullptr ||
      frames <= 0)
    return;
  static_cast<Plugin*>(e->object)->processBlock(inputs, outputs, frames);
}

void Plugin::processBlock(float** inputs, float** outputs, int frames) noexcept {
  float* inL = inputs[0];
  float* inR = inputs[1] ? inputs[1] : inputs[0];
  float* outL = outputs[0];
  float* outR = outputs[1] ? outputs[1] : outputs[0];
  if (!inL || !outL) return;
  const int prepared = preparedFrames_.load(std::memory_order_acquire);
  if (prepared <= 0) {
    // Not resumed yet: pass the input through.
    if (outL != inL) std::memmove(outL, inL, sizeof(float) * static_cast<std::size_t>(frames));
    if (outR != inR) std::memmove(outR, inR, sizeof(float) * static_cast<std::size_t>(frames));
    return;
  }
  for (int at = 0; at < frames; at += prepared) {
    const int n = std::min(prepared, frames - at);
    process(inL + at, inR + at, outL + at, outR + at, n);
  }
}

}  // namespace qm::vst::kit
