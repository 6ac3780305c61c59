// The bridge's three built-in backends: None (does nothing), Qrtvc (the
// in-house streaming engine, 16 kHz in, 24 kHz out) and SvcRT (ConvRuntime's
// kernel at 48 kHz). See VCInterface.h for the threading rule: the core
// calls them only under its core lock; Qrtvc also serialises its own calls.
//
// No exception leaves a backend: Qrtvc catches every error of an operation
// and answers -1; SvcRT calls only ConvRuntime's C interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "convbridge/bridge/VCInterface.h"
#include "convbridge/qrtvc/QrtvcEngine.h"

namespace qm::convbridge {

class CInterfaceNone final : public IVCInterface {
 public:
  const char* GetName() override { return "None"; }
  std::int32_t Construct(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t, std::uint32_t) override {
    return 0;
  }
  std::int32_t ReleaseKernel() override { return 0; }
  std::int32_t Destroy() override { return 0; }
  std::int32_t LoadModel(const char16_t*, const char16_t*, const char16_t*, std::uint32_t, std::uint32_t,
                         std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t) override {
    return 0;
  }
  std::int32_t SetProcessFns(PreprocessFn, PostprocessFn) override { return 0; }
  // Writes nothing to `out`.
  std::int32_t Infer(const float*, float*, std::uint32_t) override { return 0; }
  std::int32_t EnableSola(bool) override { return 0; }
  std::int32_t EnableVolume(bool) override { return 0; }
  std::int32_t ChangeParams(std::int64_t, float, float, std::uint32_t) override { return 0; }
  std::int32_t ChangeCrossFadeWindow(std::int32_t) override { return 0; }
};

// "voice.onnx" -> "voice.json" in the same folder; a file name without an
// extension gets ".json" appended.
std::u16string VoiceJsonPath(const std::u16string& model_path);

class CInterfaceQrtvc final : public IVCInterface {
 public:
  CInterfaceQrtvc();
  ~CInterfaceQrtvc();

  const char* GetName() override { return "Qrtvc"; }
  // Creates the engine when there is none (arguments ignored).
  std::int32_t Construct(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t, std::uint32_t) override;
  std::int32_t ReleaseKernel() override { return 0; }
  std::int32_t Destroy() override;
  // Only model_path is used: its sidecar (VoiceJsonPath), model_v5.onnx and
  // content.onnx from the executable's folder, qrtvc.chunk_num of
  // ai_config.json. -1 without an engine or when the engine refuses the
  // voice.
  std::int32_t LoadModel(const char16_t* model_path, const char16_t*, const char16_t*, std::uint32_t,
                         std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::uint32_t) override;
  std::int32_t SetProcessFns(PreprocessFn pre, PostprocessFn post) override;
  // 48 kHz in and out (the core uses Convert16kTo24k instead).
  std::int32_t Infer(const float* in, float* out, std::uint32_t n) override;
  std::int32_t EnableSola(bool) override { return 0; }
  std::int32_t EnableVolume(bool) override { return 0; }
  // Stores twice the pitch for -12..12 (the engine applies semitones);
  // anything else, or no engine, changes nothing. 0.
  std::int32_t ChangeParams(std::int64_t seed, float noise_scale, float pitch, std::uint32_t speaker) override;
  std::int32_t ChangeCrossFadeWindow(std::int32_t) override { return 0; }

  // The core's entry: one chunk of m samples at 16 kHz into k at 24 kHz.
  // -1 without an engine.
  std::int32_t Convert16kTo24k(const float* in16, std::uint32_t m, float* out24, std::uint32_t k);

  // What the tests and the benchmark look at.
  bool has_engine();
  // The engine's stored shift in semitones (0 without an engine).
  float pitch_shift();
  // Receives the engine's model-run intervals (set on every new engine).
  void SetTimingHook(QrtvcTimingHook hook, void* context);

 private:
  std::mutex mutex_;
  std::unique_ptr<QrtvcEngine> engine_;
  bool exists_ = false;
  PreprocessFn pre_ = nullptr;
  PostprocessFn post_ = nullptr;
  QrtvcTimingHook hook_ = nullptr;
  void* hook_context_ = nullptr;
};

class CInterfaceSvcRT final : public IVCInterface {
 public:
  CInterfaceSvcRT() = default;
  ~CInterfaceSvcRT();

  const char* GetName() override { return "SvcRT"; }
  // Keeps an existing kernel (and its model) when all six sizes are
  // unchanged, with a hint line; otherwise replaces it. ConvRuntime's result.
  std::int32_t Construct(std::int32_t reserved, std::uint32_t samplerate, std::uint32_t block,
                         std::uint32_t crossfade, std::uint32_t sola_search, std::uint32_t delay,
                         std::uint32_t extra) override;
  // Drops the kernel and every cached model. 0.
  std::int32_t ReleaseKernel() override;
  std::int32_t Destroy() override { return ReleaseKernel(); }
  // Drops the cached models of changed paths, records the paths; 8 without
  // a kernel, else ConvRuntime's result.
  std::int32_t LoadModel(const char16_t* model_path, const char16_t* hubert_path, const char16_t* f0_path,
                         std::uint32_t model_samplerate, std::uint32_t hop, std::uint32_t hidden,
                         std::int32_t speakers, std::int32_t provider, std::int32_t threads,
                         std::uint32_t device) override;
  std::int32_t SetProcessFns(PreprocessFn pre, PostprocessFn post) override;
  // -1 without a kernel (nothing written), else ConvRuntime's result.
  std::int32_t Infer(const float* in, float* out, std::uint32_t n) override;
  std::int32_t EnableSola(bool on) override;
  std::int32_t EnableVolume(bool on) override;
  std::int32_t ChangeParams(std::int64_t seed, float noise_scale, float pitch, std::uint32_t speaker) override;
  std::int32_t ChangeCrossFadeWindow(std::int32_t type) override;

  void* kernel() const noexcept { return kernel_; }
  const std::u16string& model_path() const noexcept { return model_path_; }
  const std::u16string& hubert_path() const noexcept { return hubert_path_; }

 private:
  void* kernel_ = nullptr;
  std::uint32_t sizes_[6] = {0, 0, 0, 0, 0, 0};
  std::u16string hubert_path_;
  std::u16string model_path_;
};

}  // namespace qm::convbridge
