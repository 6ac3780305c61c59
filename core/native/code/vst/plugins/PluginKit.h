// A small base for our VST 2 plug-ins: it owns the effect record, answers the
// dispatcher, keeps the parameter values (0..1, lock-free) and adapts the
// planar process call to a stereo-in, stereo-out processor.
//
// Threads (what a host may do):
//   - open, close, sample rate, block size, suspend: control thread. Only
//     prepare() may allocate, and only when the rate or the largest block
//     changes.
//   - resume (mains on), process: the audio thread may call them; both are
//     allocation-free and lock-free. Resume clears the signal state.
//   - setParameter / getParameter / texts: any thread, lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "vst/VstAbi.h"

namespace qm::vst::kit {

struct ParamSpec {
  const char* name;   // at most 23 characters
  const char* label;  // unit, at most 7 characters
  float defaultValue; // 0..1
};

struct PluginInfo {
  const char* effectName;  // at most 31 characters
  const char* product;
  std::int32_t uniqueId;
  std::int32_t version;
  const ParamSpec* params;
  int numParams;
};

inline constexpr int kMaxParams = 64;
inline constexpr const char* kVendor = "Quillmere";

class Plugin {
 public:
  Plugin(HostCallback host, const PluginInfo& info);
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Effect* effect() noexcept { return &effect_; }

  float param(int index) const noexcept {
    return values_[index].load(std::memory_order_relaxed);
  }

 protected:
  // Control thread; allocate here. Called once before the first block and
  // again when the rate or the largest block grows.
  virtual void prepare(double sampleRate, int maxFrames) = 0;
  // Audio or control thread; clears the signal state.
  virtual void reset() noexcept = 0;
  // Stereo planar block of at most maxFrames; `in` and `out` may alias.
  virtual void process(const float* inL, const float* inR, float* outL, float* outR,
                       int frames) noexcept = 0;
  // Value text of a parameter (at most 15 characters).
  virtual void display(int index, float value, char* text, std::size_t size) const;
  // Latency in frames at the prepared rate (reported as the initial delay).
  virtual int latencyFrames() const noexcept { return 0; }

  double sampleRate() const noexcept { return sampleRate_; }

 private:
  static std::intptr_t Dispatch(Effect* e, std::int32_t opcode, std::int32_t index,
                                std::intptr_t value, void* ptr, float opt);
  static void ProcessReplacing(Effect* e, float** inputs, float** outputs, std::int32_t frames);
  static void SetParameter(Effect* e, std::int32_t index, float value);
  static float GetParameter(Effect* e, std::int32_t index);

  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                         float opt);
  void ensurePrepared();
  void processBlock(float** inputs, float** outputs, int frames) noexcept;

  Effect effect_{};
  HostCallback host_;
  const PluginInfo& info_;
  std::atomic<float> values_[kMaxParams];
  double sampleRate_ = 48000.0;
  int maxFrames_ = 1024;
  double preparedRate_ = 0.0;
  std::atomic<int> preparedFrames_{0};
};

// Writes `text` into a host buffer of the interface's short length limits.
void CopyText(char* dst, const char* text, std::size_t size);

// Defines the exported entry point for plug-in class `T` (constructor
// T(HostCallback)).
#define QM_VST_PLUGIN_ENTRY(T)                                                        \
  extern "C" __attribute__((visibility("default"))) ::qm::vst::Effect* VSTPluginMain( \
      ::qm::vst::HostCallback host) {                                                 \
    if (host == nullptr) return nullptr;                                              \
    if (host(nullptr, ::qm::vst::kHostVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr; \
    T* plugin = new (std::nothrow) T(host);                                           \
    return plugin ? plugin->effect() : nullptr;                                       \
  }

}  // namespace qm::vst::kit
