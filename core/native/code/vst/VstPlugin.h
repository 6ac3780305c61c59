// Host side of one VST 2 plug-in instance: loads the shared object, creates
// the effect through its entry point, drives the dispatcher, exposes the
// parameters (all float, 0..1) and runs process-replacing on interleaved
// blocks.
//
// Threads:
//   - Load, prepare, the destructor: control thread. They are serialised
//     across every plug-in of the process (plug-ins share libraries whose
//     set-up is not thread-safe).
//   - process, reset: the audio thread. process allocates nothing and takes
//     no lock; reset suspends and resumes the effect, which our own
//     plug-ins handle without allocating.
//   - parameter get/set and texts: any thread; the plug-in decides how safe
//     that is (ours are lock-free).
//
// A file given here is loaded as it is: apply the library folder's path rule
// (PluginPath.h) to anything named by a preset or a request first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "vst/VstAbi.h"

namespace qm::vst {

class VstPlugin {
 public:
  static constexpr int kDefaultRate = 48000;
  static constexpr int kDefaultBlock = 960;
  static constexpr int kMaxChannels = 32;
  static constexpr int kMaxParameters = 4096;

  ~VstPlugin();
  VstPlugin(const VstPlugin&) = delete;
  VstPlugin& operator=(const VstPlugin&) = delete;

  // Loads `path`, resolves the entry point, checks the effect record, opens
  // the effect and resumes it at 48 kHz with 960-frame blocks. Null on
  // failure, with the reason in `error`.
  static std::unique_ptr<VstPlugin> Load(const std::string& path, std::string* error);

  // Suspends, sets the rate and the largest block, resumes. Not while
  // process runs.
  bool prepare(int sampleRate, int maxFrames);

  // Interleaved frames; `in` and `out` may be the same buffer; any frame
  // count (split into prepared blocks). Plug-in input i reads channel
  // min(i, channels - 1); channel c gets plug-in output min(c, outputs - 1).
  void process(const float* in, float* out, int frames, int channels) noexcept;
  // Clears the effect's signal state (suspend, resume).
  void reset() noexcept;

  int numParameters() const noexcept { return effect_->numParams; }
  // Out-of-range indices read 0 and are not set.
  float getParameter(int index) const noexcept;
  bool setParameter(int index, float value) noexcept;
  std::string parameterName(int index) const;
  std::string parameterLabel(int index) const;
  std::string parameterDisplay(int index) const;

  std::string effectName() const;
  std::string vendor() const;
  std::string product() const;
  int vendorVersion() const;
  int uniqueId() const noexcept { return effect_->uniqueId; }
  int version() const noexcept { return effect_->version; }
  int numInputs() const noexcept { return effect_->numInputs; }
  int numOutputs() const noexcept { return effect_->numOutputs; }
  // Delay the effect reports, in frames.
  int latencyFrames() const noexcept { return effect_->initialDelay; }
  int sampleRate() const noexcept { return rate_; }
  int blockSize() const noexcept { return block_; }
  const std::string& path() const noexcept { return library_.Path(); }

  // A raw dispatcher call.
  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                         void* ptr = nullptr, float opt = 0.0f) const;
  Effect* effect() const noexcept { return effect_; }

 private:
  VstPlugin() = default;
  static std::intptr_t HostDispatch(Effect* effect, std::int32_t opcode, std::int32_t index,
                                    std::intptr_t value, void* ptr, float opt);
  std::string text(std::int32_t opcode, int index) const;
  void allocate();
  void processChunk(const float* in, float* out, int frames, int channels) noexcept;

  platform::DynamicLibrary library_;
  Effect* effect_ = nullptr;
  int rate_ = kDefaultRate;
  int block_ = kDefaultBlock;
  bool resumed_ = false;
  std::vector<std::vector<float>> inBuf_, outBuf_;
  std::vector<float*> inPtr_, outPtr_;
};

}  // namespace qm::vst
