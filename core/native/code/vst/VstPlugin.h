// Host side of one VST 2 plug-in instance: loads the shared object, creates
// the effect through its entry point, drives the dispatcher, exposes the
// parameters (all float, 0..1) and runs process-replacing on interleaved
// blocks. A hosted instance is itself a processor of the audio core
// (audiocore/Processor.h): its parameters are Float parameters from 0 to 1,
// named and labelled by the plug-in, each with the value it had at creation
// as its default; DSP type kDspTypeUnknown; name: the plug-in's effect name.
//
// Threads:
//   - Load, prepare, the destructor: control thread. They are serialised
//     across every plug-in of the process (plug-ins share libraries whose
//     set-up is not thread-safe).
//   - process, reset: the audio thread. process allocates nothing and takes
//     no lock; reset suspends and resumes the effect, which our own
//     plug-ins handle without allocating.
//   - parameter get/set and texts: any thread; the plug-in decides how safe
//     that is (ours are lock-free). The processor's description (name,
//     parameters) is read from the plug-in on first use, once.
//
// A file given here is loaded as it is: apply the library folder's path rule
// (PluginPath.h) to anything named by a preset or a request first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audiocore/Processor.h"
#include "dsp/StreamFormat.h"
#include "platform/DynamicLibrary.h"
#include "vst/VstAbi.h"

namespace qm::vst {

class VstPlugin final : public qmaudio::Processor {
 public:
  static constexpr int kDefaultRate = qm::dsp::kSampleRate;
  static constexpr int kDefaultBlock = qm::dsp::kBlockFrames;
  static constexpr int kMaxChannels = 32;
  static constexpr int kMaxParameters = 4096;

  ~VstPlugin() override;
  VstPlugin(const VstPlugin&) = delete;
  VstPlugin& operator=(const VstPlugin&) = delete;

  // Loads `path`, resolves the entry point, checks the effect record, opens
  // the effect, checks the record again and resumes it in the engine's
  // format (rate and block of dsp/StreamFormat.h). Null on failure, with the
  // reason in `error`.
  static std::unique_ptr<VstPlugin> Load(const std::string& path, std::string* error);

  // Suspends, sets the rate and the largest block, resumes; nothing to do
  // when the effect already runs at that rate and block. The channel count
  // is not the plug-in's concern (see process). Not while process runs.
  bool prepare(const qm::dsp::StreamFormat& format) override;

  // Interleaved frames; `in` and `out` may be the same buffer; any frame
  // count (split into prepared blocks). Plug-in input i reads channel
  // min(i, channels - 1); channel c gets plug-in output min(c, outputs - 1),
  // with the input and output counts the record had once opened.
  void process(const float* in, float* out, int frames, int channels) noexcept override;
  // Clears the effect's signal state (suspend, resume); parameters stay.
  void reset() noexcept override;

  // The processor's view.
  int type() const override { return qmaudio::kDspTypeUnknown; }
  const char* name() const override;
  unsigned version() const override { return static_cast<unsigned>(vendorVersion()); }
  std::span<const qmaudio::ParameterDesc> parameters() const override;
  // Values are clamped to 0..1; the plug-in's parameters are all floats.
  bool setFloat(int index, float value) override;
  bool setInt(int, int) override { return false; }
  bool setBool(int, bool) override { return false; }
  bool getFloat(int index, float* value) const override;
  bool getInt(int, int*) const override { return false; }
  bool getBool(int, bool*) const override { return false; }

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
  int recordVersion() const noexcept { return effect_->version; }
  int numInputs() const noexcept { return effect_->numInputs; }
  int numOutputs() const noexcept { return effect_->numOutputs; }
  // Delay the effect reports, in frames.
  int latencyFrames() const noexcept override { return effect_->initialDelay; }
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
  void describe() const;

  platform::DynamicLibrary library_;
  Effect* effect_ = nullptr;
  int rate_ = kDefaultRate;
  int block_ = kDefaultBlock;
  bool resumed_ = false;
  // The channel counts checked when the effect was opened; what the host
  // allocates and processes for, whatever the record says later.
  int ins_ = 0, outs_ = 1;
  std::vector<std::vector<float>> inBuf_, outBuf_;
  std::vector<float*> inPtr_, outPtr_;
  // The processor's description, read once on first use.
  mutable std::once_flag described_;
  mutable char name_[32] = {};
  mutable std::vector<qmaudio::ParameterDesc> descs_;
};

}  // namespace qm::vst
