// What our VST 2 plug-ins share. Each plug-in is a processor of the audio
// core's shape (audiocore/Processor.h, header-only: the plug-ins do not link
// the audio graph), derived from PluginProcessor; Plugin is its VST 2
// wrapper: it owns the effect record, answers the dispatcher and adapts the
// planar stereo process call to the processor's interleaved one, taking
// non-finite input samples as silence.
//
// Threads (what a host may do):
//   - open, close, sample rate, block size, suspend: control thread. Only
//     the processor's prepare() allocates, and only when the rate or the
//     largest block changes.
//   - resume (mains on), process: the audio thread may call them; both are
//     allocation-free and lock-free. Resume clears the signal state.
//   - setParameter / getParameter / texts: any thread, lock-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "audiocore/ParameterStore.h"
#include "audiocore/Processor.h"
#include "dsp/StreamFormat.h"
#include "vst/VstAbi.h"

namespace qm::vst::kit {

inline constexpr int kMaxParams = 64;
inline constexpr const char* kVendor = "Quillmere";

// A parameter of our plug-ins: a float from 0 to 1. Names have at most 23
// characters, labels (units) at most 7.
constexpr qmaudio::ParameterDesc FloatParam(std::string_view name, std::string_view label, float defaultValue) {
  qmaudio::ParameterDesc d{};
  for (std::size_t i = 0; i < name.size() && i + 1 < sizeof d.name; ++i) d.name[i] = name[i];
  for (std::size_t i = 0; i < label.size() && i + 1 < sizeof d.label; ++i) d.label[i] = label[i];
  d.type = qmaudio::ParameterType::Float;
  d.min = 0.0f;
  d.max = 1.0f;
  d.defaultValue = defaultValue;
  return d;
}

// The processor behind one of our plug-ins: its name, its table of float
// parameters (kept lock-free) and their value texts. Subclasses supply
// prepare, process, reset and the latency.
class PluginProcessor : public qmaudio::Processor {
 public:
  // `name` (the effect name, at most 31 characters) and `table` outlive the
  // processor.
  PluginProcessor(const char* name, std::span<const qmaudio::ParameterDesc> table) noexcept
      : name_(name), params_(table) {}

  int type() const override { return qmaudio::kDspTypeUnknown; }
  const char* name() const override { return name_; }
  std::span<const qmaudio::ParameterDesc> parameters() const override { return params_.table(); }

  bool setFloat(int index, float value) override { return params_.setFloat(index, value); }
  bool setInt(int, int) override { return false; }
  bool setBool(int, bool) override { return false; }
  bool getFloat(int index, float* value) const override { return params_.getFloat(index, value); }
  bool getInt(int, int*) const override { return false; }
  bool getBool(int, bool*) const override { return false; }

  // Value text of a parameter (at most 15 characters); "%.3f" unless the
  // plug-in says better.
  virtual void display(int index, float value, char* text, std::size_t size) const;

 protected:
  float param(int index) const noexcept { return params_.value(index); }

 private:
  const char* name_;
  qmaudio::ParameterStore<kMaxParams> params_;
};

struct PluginInfo {
  const char* product;
  std::int32_t uniqueId;
  std::int32_t version;
};

class Plugin {
 public:
  Plugin(HostCallback host, const PluginInfo& info, std::unique_ptr<PluginProcessor> processor);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Effect* effect() noexcept { return &effect_; }

 private:
  static std::intptr_t Dispatch(Effect* e, std::int32_t opcode, std::int32_t index,
                                std::intptr_t value, void* ptr, float opt);
  static void ProcessReplacing(Effect* e, float** inputs, float** outputs, std::int32_t frames);
  static void SetParameter(Effect* e, std::int32_t index, float value);
  static float GetParameter(Effect* e, std::int32_t index);

  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                         float opt);
  void resume();
  void processBlock(float** inputs, float** outputs, int frames) noexcept;

  Effect effect_{};
  HostCallback host_;
  const PluginInfo& info_;
  std::unique_ptr<PluginProcessor> processor_;
  // What the host asked for (stereo), and what the processor was prepared
  // with; the audio thread reads only preparedFrames_ and the buffer.
  qm::dsp::StreamFormat format_;
  qm::dsp::StreamFormat prepared_{0, 0, 0};
  std::atomic<int> preparedFrames_{0};
  std::vector<float> interleaved_;
};

// Writes `text` into a host buffer of the interface's short length limits.
void CopyText(char* dst, const char* text, std::size_t size);

// Defines the exported entry point of a plug-in: its PluginInfo and its
// processor class `P` (default-constructible).
#define QM_VST_PLUGIN_ENTRY(info, P)                                                      \
  extern "C" __attribute__((visibility("default"))) ::qm::vst::Effect* VSTPluginMain(     \
      ::qm::vst::HostCallback host) {                                                     \
    if (host == nullptr) return nullptr;                                                  \
    if (host(nullptr, ::qm::vst::kHostVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr; \
    try {                                                                                 \
      auto* plugin = new ::qm::vst::kit::Plugin(host, info, std::make_unique<P>());       \
      return plugin->effect();                                                            \
    } catch (...) {                                                                       \
      return nullptr;                                                                     \
    }                                                                                     \
  }

}  // namespace qm::vst::kit
