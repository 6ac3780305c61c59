/*
 * Hosts one VST 2 effect: loads its library, drives it through the dispatcher and converts between
 * interleaved audio and the planar buffers it expects. Load brings an instance up to the running
 * state, prepare suspends and resumes it around a format change, and the destructor undoes the
 * sequence in reverse. Load, prepare and the destructor take one process-wide mutex, while
 * process, reset and the parameter calls run without it. The host callback finds its instance
 * through the effect record, or through a thread-local pointer while the record is still being
 * built.
 */
#include "VstPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qm::vst {
namespace {

// Control calls into plug-ins, process-wide.
std::mutex& ControlMutex() {
  static std::mutex m;
  return m;
}

// The instance whose entry point is running (the record has no host
// pointer yet while the plug-in builds it).
thread_local VstPlugin* tl_loading = nullptr;

constexpr std::size_t kTextBuffer = 256;

// limit counts the terminator and must be at least 1: a limit of 64 copies at most 63 characters.
void CopyHostText(void* ptr, const char* text, std::size_t limit) {
  if (!ptr) return;
  auto* dst = static_cast<char*>(ptr);
  const std::size_t n = std::min(std::strlen(text), limit - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
}

}  // namespace

// Answers the plug-in's questions to the host. It can be called before the entry point has
// returned, so it works without a record and falls back to the default rate and block size when no
// instance is known.
std::intptr_t VstPlugin::HostDispatch(Effect* effect, std::int32_t opcode, std::int32_t index,
                                      std::intptr_t value, void* ptr, float opt) {
  (void)index;
  (void)value;
  (void)opt;
  // The pointer stored in the record wins once Load has set it; tl_loading only covers the time
  // before that.
  const VstPlugin* self = tl_loading;
  if (effect && effect->hostReserved2)
    self = reinterpret_cast<const VstPlugin*>(effect->hostReserved2);
  switch (opcode) {
    case kHostVersion:
      return kInterfaceVersion;
    case kHostGetSampleRate:
      return self ? self->rate_ : kDefaultRate;
    case kHostGetBlockSize:
      return self ? self->block_ : kDefaultBlock;
    case kHostGetVendorString:
      CopyHostText(ptr, "Quillmere", kMaxVendorTextLen);
      return 1;
    case kHostGetProductString:
      CopyHostText(ptr, "Quillmere", kMaxProductTextLen);
      return 1;
    case kHostGetVendorVersion:
      return 1;
    case kHostCanDo:
      return 0;
    default:
      // Automation, idle, time info, display updates: nothing to do here.
      return 0;
  }
}

// Returns a running instance, or null with the reason in error; success clears error. effect_
// stays null until all checks have passed, so on a refusal the destructor neither closes the
// effect a second time nor takes the mutex.
std::unique_ptr<VstPlugin> VstPlugin::Load(const std::string& path, std::string* error) {
  auto fail = [error](std::string why) -> std::unique_ptr<VstPlugin> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  std::unique_ptr<VstPlugin> p(new VstPlugin());
  // Declared after p, so it is released before p is destroyed. The destructor locks the same
  // non-recursive mutex when effect_ is set.
  std::lock_guard lock(ControlMutex());
  if (!p->library_.Load(path)) return fail("cannot load " + path + ": " + p->library_.Error());
  auto entry = p->library_.Function<EntryProc>(kEntryName);
  if (!entry) entry = p->library_.Function<EntryProc>(kLegacyEntryName);
  if (!entry) return fail("no VST 2 entry point in " + path);

  // Set just around the entry call, as plug-ins commonly query the host from inside it. Being
  // thread-local, it does not affect callbacks on other threads.
  tl_loading = p.get();
  Effect* e = entry(&VstPlugin::HostDispatch);
  tl_loading = nullptr;
  if (!e) return fail("the entry point of " + path + " made no effect");
  if (e->magic != kEffectMagic || !e->dispatcher)
    return fail("not a VST 2 effect record: " + path);  // not ours to close
  // From here on the record is known to be a VST effect with a dispatcher, so a refusal also
  // closes it. The message is built before the close, and e must not be used afterwards.
  auto refuse = [&](std::string why) {
    e->dispatcher(e, kOpClose, 0, 0, nullptr, 0.0f);
    return fail(std::move(why));
  };
  if (!e->processReplacing || !(e->flags & kFlagCanReplacing))
    return refuse("effect cannot process replacing: " + path);
  if (!e->setParameter || !e->getParameter) return refuse("effect has no parameter calls: " + path);
  // Zero inputs are allowed, but at least one output is required: processChunk indexes outs_ - 1.
  const auto inRange = [e] {
    return e->numParams >= 0 && e->numParams <= kMaxParameters && e->numInputs >= 0 &&
           e->numInputs <= kMaxChannels && e->numOutputs >= 1 && e->numOutputs <= kMaxChannels;
  };
  if (!inRange()) return refuse("effect record out of range: " + path);

  // Stored before the open call so that callbacks made during opening already reach this instance.
  e->hostReserved2 = reinterpret_cast<std::intptr_t>(p.get());
  e->dispatcher(e, kOpOpen, 0, 0, nullptr, 0.0f);
  // Opening may rewrite the record: checked again, then the channel layout
  // is the host's own for good.
  if (!inRange()) return refuse("effect record out of range once opened: " + path);
  p->effect_ = e;
  p->ins_ = e->numInputs;
  p->outs_ = e->numOutputs;
  // Rate and block size are sent while the effect is still suspended, and the buffers exist before
  // it is resumed.
  e->dispatcher(e, kOpSetSampleRate, 0, 0, nullptr, static_cast<float>(p->rate_));
  e->dispatcher(e, kOpSetBlockSize, 0, p->block_, nullptr, 0.0f);
  p->allocate();
  e->dispatcher(e, kOpMainsChanged, 0, 1, nullptr, 0.0f);
  e->dispatcher(e, kOpStartProcess, 0, 0, nullptr, 0.0f);
  p->resumed_ = true;
  if (error) error->clear();
  return p;
}

// Reverses Load: stop processing, suspend, close, and unload the library last, because the
// dispatcher's code lives in it. An instance that never got an effect has nothing to undo here.
VstPlugin::~VstPlugin() {
  if (!effect_) return;
  std::lock_guard lock(ControlMutex());
  if (resumed_) {
    effect_->dispatcher(effect_, kOpStopProcess, 0, 0, nullptr, 0.0f);
    effect_->dispatcher(effect_, kOpMainsChanged, 0, 0, nullptr, 0.0f);
  }
  effect_->dispatcher(effect_, kOpClose, 0, 0, nullptr, 0.0f);
  effect_ = nullptr;
  library_.Unload();
}

// Sizes both buffer sets to the larger channel count, at least one, with block_ frames each; an
// effect with no inputs and two outputs gets two of each. The pointer tables are refilled because
// assign may move the sample storage.
void VstPlugin::allocate() {
  const int n = std::max(1, std::max(ins_, outs_));
  inBuf_.assign(static_cast<std::size_t>(n), std::vector<float>(static_cast<std::size_t>(block_), 0.0f));
  outBuf_.assign(static_cast<std::size_t>(n), std::vector<float>(static_cast<std::size_t>(block_), 0.0f));
  inPtr_.resize(static_cast<std::size_t>(n));
  outPtr_.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    inPtr_[i] = inBuf_[i].data();
    outPtr_[i] = outBuf_[i].data();
  }
}

bool VstPlugin::prepare(const qm::dsp::StreamFormat& format) {
  const int sampleRate = format.sampleRate, maxFrames = format.maxBlockFrames;
  // Out-of-range formats are rejected before anything is touched, so the previous setup stays in
  // force. Both ends count as valid: 8000 and 384000 Hz, 1 and 65536 frames.
  if (sampleRate < 8000 || sampleRate > 384000 || maxFrames < 1 || maxFrames > 65536) return false;
  // An unchanged format returns without suspending the effect, which therefore keeps its internal
  // state.
  if (resumed_ && sampleRate == rate_ && maxFrames == block_) return true;
  std::lock_guard lock(ControlMutex());
  // The effect must be suspended before the rate, block size and buffers change, as the interface
  // expects these settings outside processing. resumed_ tracks this so that the destructor sends
  // stop and suspend only to a running effect.
  if (resumed_) {
    effect_->dispatcher(effect_, kOpStopProcess, 0, 0, nullptr, 0.0f);
    effect_->dispatcher(effect_, kOpMainsChanged, 0, 0, nullptr, 0.0f);
    resumed_ = false;
  }
  rate_ = sampleRate;
  block_ = maxFrames;
  effect_->dispatcher(effect_, kOpSetSampleRate, 0, 0, nullptr, static_cast<float>(rate_));
  effect_->dispatcher(effect_, kOpSetBlockSize, 0, block_, nullptr, 0.0f);
  allocate();
  effect_->dispatcher(effect_, kOpMainsChanged, 0, 1, nullptr, 0.0f);
  effect_->dispatcher(effect_, kOpStartProcess, 0, 0, nullptr, 0.0f);
  resumed_ = true;
  return true;
}

// Switches the effect off and on again, the usual VST way to clear delay lines and tails. Rate,
// block size and buffers are left alone.
void VstPlugin::reset() noexcept {
  effect_->dispatcher(effect_, kOpMainsChanged, 0, 0, nullptr, 0.0f);
  effect_->dispatcher(effect_, kOpMainsChanged, 0, 1, nullptr, 0.0f);
}

void VstPlugin::process(const float* in, float* out, int frames, int channels) noexcept {
  if (!in || !out || frames <= 0 || channels <= 0) return;
  // Splits calls longer than the prepared block, since the planar buffers hold only block_ frames.
  // With block_ 512, 1200 frames run as 512, 512 and 176.
  for (int at = 0; at < frames; at += block_) {
    const int n = std::min(block_, frames - at);
    // Offsets count interleaved samples: frame 512 of a stereo stream starts at sample 1024.
    const std::size_t offset = static_cast<std::size_t>(at) * static_cast<std::size_t>(channels);
    processChunk(in + offset, out + offset, n, channels);
  }
}

// frames must not exceed block_. All input is copied to the planar buffers before any output is
// written, so in and out may be the same buffer.
void VstPlugin::processChunk(const float* in, float* out, int frames, int channels) noexcept {
  if (channels == 2 && ins_ == 2 && outs_ == 2) {
    // The mixer's stereo blocks on a stereo plug-in: one pass each way.
    float* l = inPtr_[0];
    float* r = inPtr_[1];
    for (int f = 0; f < frames; ++f) {
      l[f] = in[2 * f];
      r[f] = in[2 * f + 1];
    }
    effect_->processReplacing(effect_, inPtr_.data(), outPtr_.data(), frames);
    const float* ol = outPtr_[0];
    const float* orr = outPtr_[1];
    for (int f = 0; f < frames; ++f) {
      out[2 * f] = ol[f];
      out[2 * f + 1] = orr[f];
    }
    return;
  }
  const std::size_t ch = static_cast<std::size_t>(channels);
  for (int i = 0; i < ins_; ++i) {
    // Inputs beyond the stream's channels repeat its last one: a mono stream feeds both inputs of
    // a stereo effect. Stream channels beyond the effect's inputs are not read.
    const std::size_t src = static_cast<std::size_t>(std::min(i, channels - 1));
    float* dst = inPtr_[static_cast<std::size_t>(i)];
    for (int f = 0; f < frames; ++f) dst[f] = in[static_cast<std::size_t>(f) * ch + src];
  }
  effect_->processReplacing(effect_, inPtr_.data(), outPtr_.data(), frames);
  for (std::size_t c = 0; c < ch; ++c) {
    // Spare stream channels repeat the last output: with two outputs and six channels, channels 2
    // to 5 all carry output 1.
    const float* src = outPtr_[std::min(c, static_cast<std::size_t>(outs_ - 1))];
    for (int f = 0; f < frames; ++f) out[static_cast<std::size_t>(f) * ch + c] = src[f];
  }
}

// Fills the name and descriptions on first use, and call_once makes concurrent first callers wait
// for it. The pointer and span handed out afterwards stay valid as long as the instance, as
// nothing here refills them. Each default is the value the parameter has at that first call.
void VstPlugin::describe() const {
  std::call_once(described_, [this] {
    std::snprintf(name_, sizeof name_, "%s", effectName().c_str());
    // The record's count as it is now, within the range a record is loaded with.
    const int count = std::clamp(numParameters(), 0, kMaxParameters);
    descs_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      qmaudio::ParameterDesc& d = descs_[static_cast<std::size_t>(i)];
      d.type = qmaudio::ParameterType::Float;
      std::snprintf(d.name, sizeof d.name, "%s", parameterName(i).c_str());
      std::snprintf(d.label, sizeof d.label, "%s", parameterLabel(i).c_str());
      d.min = 0.0f;
      d.max = 1.0f;
      d.defaultValue = getParameter(i);
    }
  });
}

const char* VstPlugin::name() const {
  describe();
  return name_;
}

std::span<const qmaudio::ParameterDesc> VstPlugin::parameters() const {
  describe();
  return descs_;
}

bool VstPlugin::setFloat(int index, float value) {
  // Clamped to the range, as the built-in units do.
  if (std::isnan(value)) return false;
  // Infinities are clamped to 0 or 1 here, whereas setParameter called directly refuses them.
  return setParameter(index, std::clamp(value, 0.0f, 1.0f));
}

bool VstPlugin::getFloat(int index, float* value) const {
  if (index < 0 || index >= numParameters() || !value) return false;
  *value = getParameter(index);
  return true;
}

// Checks against the record's current count, as the effect may change it; an index outside it
// reads as 0.
float VstPlugin::getParameter(int index) const noexcept {
  if (index < 0 || index >= effect_->numParams) return 0.0f;
  return effect_->getParameter(effect_, index);
}

bool VstPlugin::setParameter(int index, float value) noexcept {
  if (index < 0 || index >= effect_->numParams || !std::isfinite(value)) return false;
  effect_->setParameter(effect_, index, value);
  return true;
}

// Plug-ins often write past the interface's short limits, hence the larger buffer. It starts
// zeroed, so an opcode the effect ignores gives an empty string, and the last byte is forced to
// NUL in case the text fills it.
std::string VstPlugin::text(std::int32_t opcode, int index) const {
  char buf[kTextBuffer] = {};
  effect_->dispatcher(effect_, opcode, index, 0, buf, 0.0f);
  buf[kTextBuffer - 1] = '\0';
  return buf;
}

std::string VstPlugin::parameterName(int index) const {
  if (index < 0 || index >= effect_->numParams) return {};
  return text(kOpGetParamName, index);
}

std::string VstPlugin::parameterLabel(int index) const {
  if (index < 0 || index >= effect_->numParams) return {};
  return text(kOpGetParamLabel, index);
}

std::string VstPlugin::parameterDisplay(int index) const {
  if (index < 0 || index >= effect_->numParams) return {};
  return text(kOpGetParamDisplay, index);
}

std::string VstPlugin::effectName() const { return text(kOpGetEffectName, 0); }
std::string VstPlugin::vendor() const { return text(kOpGetVendorString, 0); }
std::string VstPlugin::product() const { return text(kOpGetProductString, 0); }
int VstPlugin::vendorVersion() const {
  return static_cast<int>(effect_->dispatcher(effect_, kOpGetVendorVersion, 0, 0, nullptr, 0.0f));
}

// Passes the call straight to the effect, without the control mutex or checks on opcode and index.
// Sending kOpClose here would free the record that effect_ still points to.
std::intptr_t VstPlugin::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                  void* ptr, float opt) const {
  return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

}  // namespace qm::vst
