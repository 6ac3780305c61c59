/*
 * Carries a host's VST 2 calls to one audio processor. The static callbacks find the Plugin
 * through the effect record's object pointer, check their arguments and forward the call. Sample
 * rate and block size are only noted when the host sets them; switching the mains on prepares the
 * processor for them and publishes the prepared block length. Audio calls read that length: while
 * it is 0 the input is copied to the output, otherwise the planar stereo is interleaved, processed
 * in chunks and split again.
 */
#include "PluginKit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/Filters.h"

namespace qm::vst::kit {

// Cuts the text to size - 1 bytes and terminates it: a 10-character text with size 8 leaves 7
// characters and the zero. A null text gives an empty string; a null target or zero size writes
// nothing.
void CopyText(char* dst, const char* text, std::size_t size) {
  if (dst == nullptr || size == 0) return;
  std::size_t n = text ? std::strlen(text) : 0;
  n = std::min(n, size - 1);
  if (n) std::memcpy(dst, text, n);
  dst[n] = '\0';
}

void PluginProcessor::display(int index, float value, char* text, std::size_t size) const {
  (void)index;
  std::snprintf(text, size, "%.3f", static_cast<double>(value));
}

Plugin::Plugin(HostCallback host, const PluginInfo& info, std::unique_ptr<PluginProcessor> processor)
    : host_(host), info_(info), processor_(std::move(processor)) {
  effect_.magic = kEffectMagic;
  effect_.dispatcher = &Plugin::Dispatch;
  effect_.setParameter = &Plugin::SetParameter;
  effect_.getParameter = &Plugin::GetParameter;
  effect_.processReplacing = &Plugin::ProcessReplacing;
  effect_.numPrograms = 0;
  // This capped count, not the size of the processor's table, is the bound for each index check
  // below.
  effect_.numParams = static_cast<std::int32_t>(std::min<std::size_t>(processor_->parameters().size(), kMaxParams));
  effect_.numInputs = 2;
  effect_.numOutputs = 2;
  effect_.flags = kFlagCanReplacing;
  effect_.ioRatio = 1.0f;
  effect_.object = this;
  effect_.uniqueId = info.uniqueId;
  effect_.version = info.version;
  format_.channels = 2;
  // The host is asked only once the record is filled in, since it receives a pointer to it. An
  // answer of 0 or less keeps the default from StreamFormat.
  if (host_) {
    const std::intptr_t rate = host_(&effect_, kHostGetSampleRate, 0, 0, nullptr, 0.0f);
    if (rate > 0) format_.sampleRate = static_cast<int>(rate);
    const std::intptr_t block = host_(&effect_, kHostGetBlockSize, 0, 0, nullptr, 0.0f);
    if (block > 0 && block <= 65536) format_.maxBlockFrames = static_cast<int>(block);
  }
}

void Plugin::resume() {
  // A smaller block at the same rate needs no new preparation: prepared for 512 and asked for 256,
  // the processor is only reset and still accepts up to 512 frames.
  if (preparedFrames_.load(std::memory_order_relaxed) > 0 && prepared_.sampleRate == format_.sampleRate &&
      prepared_.maxBlockFrames >= format_.maxBlockFrames) {
    processor_->reset();
    return;
  }
  // Withdraws the old length first, so audio calls that read 0 pass the input through while the
  // buffer is replaced. If prepare fails or throws, it stays 0 and the next resume tries again.
  preparedFrames_.store(0, std::memory_order_release);
  if (!processor_->prepare(format_)) return;
  interleaved_.assign(static_cast<std::size_t>(format_.maxBlockFrames) * 2, 0.0f);
  prepared_ = format_;
  // Stored after the buffer is ready; the release pairs with the acquire in processBlock, so a
  // reader that sees this length also sees the buffer.
  preparedFrames_.store(format_.maxBlockFrames, std::memory_order_release);
  effect_.initialDelay = processor_->latencyFrames();
}

std::intptr_t Plugin::Dispatch(Effect* e, std::int32_t opcode, std::int32_t index,
                               std::intptr_t value, void* ptr, float opt) {
  if (e == nullptr || e->object == nullptr) return 0;
  auto* self = static_cast<Plugin*>(e->object);
  // Handled before the general dispatch because it destroys the object. The effect record is a
  // member of Plugin and goes with it, so the host must not use e after this call.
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
  const auto params = processor_->parameters();
  switch (opcode) {
    case kOpOpen:
      return 0;
    case kOpSetSampleRate:
      // A rate outside 8000 to 384000 or not finite is ignored and the earlier one stays. An
      // accepted rate takes effect at the next resume.
      if (std::isfinite(opt) && opt >= 8000.0f && opt <= 384000.0f) format_.sampleRate = static_cast<int>(std::lround(opt));
      return 0;
    case kOpSetBlockSize:
      if (value > 0 && value <= 65536) format_.maxBlockFrames = static_cast<int>(value);
      return 0;
    case kOpMainsChanged:
      // Switching off does nothing; the signal state is cleared when the mains come on again.
      if (value != 0) resume();
      return 0;
    case kOpGetParamName:
      if (!validIndex || !text) return 0;
      CopyText(text, params[static_cast<std::size_t>(index)].name, 24);
      return 1;
    case kOpGetParamLabel:
      if (!validIndex || !text) return 0;
      CopyText(text, params[static_cast<std::size_t>(index)].label, kMaxParamTextLen);
      return 1;
    case kOpGetParamDisplay: {
      if (!validIndex || !text) return 0;
      float v = 0.0f;
      processor_->getFloat(index, &v);
      // 16 bytes hold the 15 characters allowed for a value text plus the zero.
      processor_->display(index, v, text, 16);
      return 1;
    }
    case kOpGetEffectName:
      if (!text) return 0;
      CopyText(text, processor_->name(), kMaxEffectNameLen);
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
      // In VST 2, -1 is a plain no, whatever capability is asked about.
      return -1;
    case kOpGetTailSize:
      return processor_->latencyFrames();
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
  if (index < 0 || index >= self->effect_.numParams) return;
  self->processor_->setFloat(index, value);
}

float Plugin::GetParameter(Effect* e, std::int32_t index) {
  if (e == nullptr || e->object == nullptr) return 0.0f;
  auto* self = static_cast<Plugin*>(e->object);
  float v = 0.0f;
  if (index < 0 || index >= self->effect_.numParams || !self->processor_->getFloat(index, &v)) return 0.0f;
  return v;
}

void Plugin::ProcessReplacing(Effect* e, float** inputs, float** outputs, std::int32_t frames) {
  if (e == nullptr || e->object == nullptr || inputs == nullptr || outputs == nullptr ||
      frames <= 0)
    return;
  static_cast<Plugin*>(e->object)->processBlock(inputs, outputs, frames);
}

// Both pointer arrays need two entries, but the second may be null: a missing right input takes
// the left one, and a missing right output means only the left result is written.
void Plugin::processBlock(float** inputs, float** outputs, int frames) noexcept {
  const float* inL = inputs[0];
  const float* inR = inputs[1] ? inputs[1] : inputs[0];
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
  float* x = interleaved_.data();
  // Splits calls longer than the prepared length: 1000 frames with 512 prepared run as 512 and
  // 488.
  for (int at = 0; at < frames; at += prepared) {
    const int n = std::min(prepared, frames - at);
    for (int i = 0; i < n; ++i) {
      // A NaN let into a recursive filter would stay in its memory and spoil the samples that
      // follow.
      x[2 * i] = dsp::finiteOrZero(inL[at + i]);
      x[2 * i + 1] = dsp::finiteOrZero(inR[at + i]);
    }
    // Runs in place, so a processor must accept the same buffer as input and output.
    processor_->process(x, x, n, 2);
    // Both inputs of this chunk are already in x, so the outputs may be the host's input buffers.
    for (int i = 0; i < n; ++i) outL[at + i] = x[2 * i];
    if (outR != outL)
      for (int i = 0; i < n; ++i) outR[at + i] = x[2 * i + 1];
  }
}

}  // namespace qm::vst::kit
