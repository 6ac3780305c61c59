/*
 * Implements the Qrtvc and SvcRT backends on top of two different engines. Qrtvc owns a
 * QrtvcEngine and runs its operations under its own mutex, where an exception becomes -1; exists_
 * decides whether the engine may be used. SvcRT takes no lock and passes calls on to ConvRuntime
 * through an opaque kernel handle, which is null until Construct succeeds and again after
 * ReleaseKernel. In both, Construct comes before LoadModel, and LoadModel before useful
 * conversion.
 */
#include "convbridge/bridge/Backends.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "convbridge/config/AiConfig.h"
#include "convruntime/ConvRuntime.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace qm::convbridge {

namespace {

// Rethrows the exception being handled to learn its type, so it may be called only from inside a
// catch block; with no exception in flight, the bare throw would end the process.
void PrintError(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown error\n", where);
  }
}

// Runs `body` under `mutex`; anything it raises gives -1 (the mutex is
// released by the guard).
template <typename Body>
std::int32_t Locked(std::mutex& mutex, const char* where, Body&& body) noexcept {
  // The lock is taken inside the try, so a failure to lock also gives -1. By the time PrintError
  // runs, unwinding has released the mutex, and slow error output does not hold up other callers.
  try {
    std::lock_guard<std::mutex> lock(mutex);
    return body();
  } catch (...) {
    PrintError(where);
    return -1;
  }
}

}  // namespace

std::u16string VoiceJsonPath(const std::u16string& model_path) {
  const std::size_t slash = model_path.find_last_of(u"/\\");
  const std::size_t dot = model_path.find_last_of(u'.');
  // A dot counts only after the last separator. In "/a.b/voice" the dot is at 2 and the slash at
  // 4, so the result is "/a.b/voice.json" and the folder name is not cut.
  const bool has_extension = dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
  return (has_extension ? model_path.substr(0, dot) : model_path) + u".json";
}

// ---- Qrtvc ----

CInterfaceQrtvc::CInterfaceQrtvc() = default;
CInterfaceQrtvc::~CInterfaceQrtvc() = default;

std::int32_t CInterfaceQrtvc::Construct(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                        std::uint32_t, std::uint32_t, std::uint32_t) {
  return Locked(mutex_, "Qrtvc Construct", [&] {
    if (!exists_) {
      engine_ = QrtvcEngine::Create();
      engine_->SetTimingHook(hook_, hook_context_);
      // Set last: if creating the engine or setting its hook throws, exists_ stays false and the
      // next Construct starts over.
      exists_ = true;
    }
    return 0;
  });
}

std::int32_t CInterfaceQrtvc::Destroy() {
  return Locked(mutex_, "Qrtvc Destroy", [&] {
    if (!exists_) return 0;
    // Cleared before Stop, so that if Stop throws, later calls already see no engine.
    exists_ = false;
    const int result = engine_->Stop();
    engine_.reset();
    return result;
  });
}

std::int32_t CInterfaceQrtvc::LoadModel(const char16_t* model_path, const char16_t*, const char16_t*,
                                        std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t,
                                        std::int32_t, std::int32_t, std::uint32_t) {
  return Locked(mutex_, "Qrtvc LoadModel", [&] {
    if (!exists_) return -1;
    // A null path becomes an empty string, as constructing a u16string from null is undefined.
    const std::u16string model = model_path ? std::u16string(model_path) : std::u16string();
    const std::u16string json = VoiceJsonPath(model);
    const std::string dir = platform::ExecutableDir();
    const std::u16string pitch = platform::WideFromUtf8(platform::JoinPath(dir, "model_v5.onnx"));
    const std::u16string content = platform::WideFromUtf8(platform::JoinPath(dir, "content.onnx"));
    const int chunk_num = ReadQrtvcChunkNum();
    const int code = engine_->LoadModels(model, json, pitch, content, chunk_num);
    // The engine's own code is only printed; the caller sees -1 whatever the reason.
    if (code != 0) {
      std::printf("Qrtvc LoadModels failed: %d\n", code);
      std::fflush(stdout);
      return -1;
    }
    return 0;
  });
}

std::int32_t CInterfaceQrtvc::SetProcessFns(PreprocessFn pre, PostprocessFn post) {
  return Locked(mutex_, "Qrtvc SetProcessFns", [&] {
    pre_ = pre;
    post_ = post;
    return 0;
  });
}

std::int32_t CInterfaceQrtvc::Infer(const float* in, float* out, std::uint32_t n) {
  return Locked(mutex_, "Qrtvc Infer", [&] {
    if (!exists_) return -1;
    engine_->Process48k(in, out, static_cast<int>(n));
    return 0;
  });
}

std::int32_t CInterfaceQrtvc::Convert16kTo24k(const float* in16, std::uint32_t m, float* out24,
                                              std::uint32_t k) {
  return Locked(mutex_, "Qrtvc Convert16kTo24k", [&] {
    if (!exists_) return -1;
    engine_->Process16kTo24k(in16, m, out24, k);
    return 0;
  });
}

std::int32_t CInterfaceQrtvc::ChangeParams(std::int64_t, float, float pitch, std::uint32_t) {
  return Locked(mutex_, "Qrtvc ChangeParams", [&] {
    // The range is tested before doubling, so the engine receives -24 to 24: a pitch of 3 is
    // stored as 6. NaN fails both comparisons and is ignored like any value out of range.
    if (exists_ && pitch >= -12.0f && pitch <= 12.0f) engine_->SetPitchShift(2.0f * pitch);
    return 0;
  });
}

bool CInterfaceQrtvc::has_engine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exists_;
}

float CInterfaceQrtvc::pitch_shift() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exists_ ? engine_->pitch_shift() : 0.0f;
}

void CInterfaceQrtvc::SetTimingHook(QrtvcTimingHook hook, void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept even without an engine, because Construct passes the stored pair to each engine it
  // creates.
  hook_ = hook;
  hook_context_ = context;
  if (exists_) engine_->SetTimingHook(hook, context);
}

// ---- SvcRT ----

CInterfaceSvcRT::~CInterfaceSvcRT() { ReleaseKernel(); }

std::int32_t CInterfaceSvcRT::Construct(std::int32_t reserved, std::uint32_t samplerate, std::uint32_t block,
                                        std::uint32_t crossfade, std::uint32_t sola_search,
                                        std::uint32_t delay, std::uint32_t extra) {
  const std::uint32_t sizes[6] = {samplerate, block, crossfade, sola_search, delay, extra};
  // The reserved argument is not compared, so a change in it alone keeps the old kernel.
  if (kernel_ && std::equal(sizes, sizes + 6, sizes_)) {
    std::printf("hint: try to create but not empty.\n");
    std::fflush(stdout);
    return 0;
  }
  if (kernel_) {
    SvcRtDestoryKernel(kernel_);
    // Nulled before constructing anew, so a failed construction cannot leave a pointer to the
    // destroyed kernel.
    kernel_ = nullptr;
  }
  // Recorded before the outcome is known. This does no harm after a failure that leaves kernel_
  // null, since the test above needs a kernel as well as equal sizes and the next call tries
  // again.
  std::copy(sizes, sizes + 6, sizes_);
  return SvcRtConstructKernel(&kernel_, reserved, static_cast<std::int32_t>(samplerate), block, crossfade,
                              sola_search, delay, extra);
}

// May be called repeatedly: without a kernel it still zeroes the sizes and empties the model
// cache. Destroy and the destructor both end here.
std::int32_t CInterfaceSvcRT::ReleaseKernel() {
  if (kernel_) {
    SvcRtDestoryKernel(kernel_);
    kernel_ = nullptr;
  }
  std::fill(sizes_, sizes_ + 6, 0u);
  SvcDestoryAllModelCache();
  return 0;
}

std::int32_t CInterfaceSvcRT::LoadModel(const char16_t* model_path, const char16_t* hubert_path,
                                        const char16_t* f0_path, std::uint32_t model_samplerate,
                                        std::uint32_t hop, std::uint32_t hidden, std::int32_t speakers,
                                        std::int32_t provider, std::int32_t threads, std::uint32_t device) {
  const std::u16string model = model_path ? model_path : u"";
  const std::u16string hubert = hubert_path ? hubert_path : u"";
  // The previous paths name the cached models, so they must be used before being overwritten
  // below. Going from a.onnx to b.onnx with the same hubert path drops only a.onnx; on the first
  // load both are empty and nothing is dropped.
  if (hubert != hubert_path_ && !hubert_path_.empty()) SvcDestoryModelCache(hubert_path_.c_str());
  if (model != model_path_ && !model_path_.empty()) SvcDestoryModelCache(model_path_.c_str());
  hubert_path_ = hubert;
  model_path_ = model;
  // Tested after the paths are stored, so model_path() and hubert_path() change even when the
  // answer is 8.
  if (!kernel_) return 8;
  return SvcRtLoadModel(kernel_, model_path_.c_str(), hubert_path_.c_str(), f0_path ? f0_path : u"",
                        static_cast<std::int32_t>(model_samplerate), static_cast<std::int32_t>(hop),
                        static_cast<std::int32_t>(hidden), speakers, provider, threads,
                        static_cast<std::int32_t>(device));
}

std::int32_t CInterfaceSvcRT::SetProcessFns(PreprocessFn pre, PostprocessFn post) {
  if (!kernel_) return -1;
  SvcRtSetPreprocessFn(kernel_, pre);
  SvcRtSetPostprocessFn(kernel_, post);
  return 0;
}

std::int32_t CInterfaceSvcRT::Infer(const float* in, float* out, std::uint32_t n) {
  if (!kernel_) return -1;
  // ConvRuntime takes the output buffer before the input, the reverse of this method; both are
  // float pointers, so mind the order.
  return SvcInferWithBuffer(kernel_, out, in, n);
}

std::int32_t CInterfaceSvcRT::EnableSola(bool on) {
  if (!kernel_) return -1;
  SvcEnableSola(kernel_, on ? 1 : 0);
  return 0;
}

std::int32_t CInterfaceSvcRT::EnableVolume(bool on) {
  if (!kernel_) return -1;
  SvcEnableVolume(kernel_, on ? 1 : 0);
  return 0;
}

std::int32_t CInterfaceSvcRT::ChangeParams(std::int64_t seed, float noise_scale, float pitch,
                                           std::uint32_t speaker) {
  if (!kernel_) return -1;
  // The pitch is passed on as given, without the range test and doubling that Qrtvc applies.
  SvcRtChangeParams(kernel_, seed, noise_scale, pitch, speaker);
  return 0;
}

std::int32_t CInterfaceSvcRT::ChangeCrossFadeWindow(std::int32_t type) {
  if (!kernel_) return -1;
  SvcChangeCrossFadeWindow(kernel_, type);
  return 0;
}

}  // namespace qm::convbridge
