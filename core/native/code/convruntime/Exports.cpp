// The library's C interface. Every export catches whatever its call raises,
// logs it through the current logger and answers with its failure result, so
// no exception crosses the library boundary.
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "Logger.h"
#include "SvcKernel.h"
#include "VoiceModel.h"
#include "convbridge/ort/OrtRuntime.h"
#include "convruntime/ConvRuntime.h"

using SvcVoiceChanger::Log;
using SvcVoiceChanger::SvcKernel;

namespace {

// The handle has to be the pointer that SvcRtConstructKernel stored; the cast checks nothing and
// passes null through as null.
SvcKernel* AsKernel(void* kernel) { return static_cast<SvcKernel*>(kernel); }

// Call it from inside a catch block only: the bare rethrow needs a current exception, and without
// one it ends the program through std::terminate.
void LogCurrentException() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    Log(e.what());
  } catch (...) {
    Log("unknown exception");
  }
}

// Runs `body`, turning anything it raises into a log line and `failed`.
template <typename Body>
std::int32_t Guarded(std::int32_t failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    LogCurrentException();
    return failed;
  }
}

// For exports without a result: the log line is the only sign the caller gets that the call
// failed.
template <typename Body>
void GuardedVoid(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    LogCurrentException();
  }
}

// Loading the library fetches ONNX Runtime's API table once (a failure is
// reported by the first load) and sets up the process-wide objects.
struct LibraryInit {
  LibraryInit() noexcept {
    // The constructor is noexcept, so an exception leaving it would terminate the host process
    // during loading. The calls' results are dropped; they run for their side effects.
    try {
      qm::ort::Runtime::Default();
      SvcVoiceChanger::ModelCacheSize();
      SvcVoiceChanger::DrawNoise(114514, 0.0f, 0);
    } catch (...) {
    }
  }
} g_library_init;

}  // namespace

extern "C" {

// Stores a configured kernel in `*out`, which the caller later hands to SvcRtDestoryKernel. The
// second argument is ignored.
std::int32_t SvcRtConstructKernel(
    void** out, std::int32_t, std::int32_t samplerate, std::uint32_t block, std::uint32_t crossfade,
    std::uint32_t sola_search, std::uint32_t delay, std::uint32_t extra) {
  return Guarded(SvcVoiceChanger::kLoadFailed, [&] {
    if (!out) throw std::invalid_argument("SvcRtConstructKernel: no place for the kernel");
    // The unique_ptr frees the kernel if Configure throws. `*out` is written last, so on failure
    // it keeps its old value.
    auto kernel = std::make_unique<SvcKernel>();
    kernel->Configure({static_cast<std::uint32_t>(samplerate), block, crossfade, sola_search, delay, extra});
    *out = kernel.release();
    return SvcVoiceChanger::kOk;
  });
}

// Deleting a null kernel does nothing, and the answer is kOk on every path.
std::int32_t SvcRtDestoryKernel(void* kernel) {
  return Guarded(SvcVoiceChanger::kOk, [&] {
    delete AsKernel(kernel);
    return SvcVoiceChanger::kOk;
  });
}

std::int32_t SvcRtLoadModel(
    void* kernel, const char16_t* model_path, const char16_t* hubert_path, const char16_t* f0_path,
    std::int32_t model_samplerate, std::int32_t hop, std::int32_t hidden, std::int32_t speakers,
    std::int32_t provider, std::int32_t threads, std::int32_t device) {
  return Guarded(SvcVoiceChanger::kLoadFailed, [&] {
    // Checked before the call, because the pointers become std::u16string arguments there and
    // building a string from null is undefined.
    if (!model_path || !hubert_path || !f0_path) throw std::invalid_argument("SvcRtLoadModel: a path is null");
    return AsKernel(kernel)->LoadModel(model_path, hubert_path, f0_path, model_samplerate, hop, hidden,
                                       speakers, provider, threads, device);
  });
}

// `n` has to equal the configured block size; SvcKernel::Infer refuses any other count with
// kInferFailed.
std::int32_t SvcInferWithBuffer(void* kernel, float* out,
                                                                        const float* in, std::uint32_t n) {
  return Guarded(SvcVoiceChanger::kInferFailed, [&] { return AsKernel(kernel)->Infer(out, in, n); });
}

// Takes effect with the next block, since a running Infer works on the copy of the parameters it
// took at its start.
void SvcRtChangeParams(void* kernel, std::int64_t seed,
                                                               float noise_scale, float pitch,
                                                               std::uint32_t speaker) {
  GuardedVoid([&] {
    AsKernel(kernel)->ChangeParams(seed, noise_scale, pitch, static_cast<std::int32_t>(speaker));
  });
}

// Resizes the buffers and, if a model was loaded, loads it again. The call can therefore take as
// long as a load and can fail like one.
std::int32_t SvcRtSetBuffer(void* kernel, std::int32_t samplerate,
                                                                    std::int32_t block, std::int32_t crossfade,
                                                                    std::int32_t sola_search,
                                                                    std::int32_t delay, std::int32_t extra) {
  return Guarded(SvcVoiceChanger::kLoadFailed, [&] {
    // Tested while the values are still signed: after the cast, -1 would be a size of 4294967295.
    if (samplerate < 0 || block < 0 || crossfade < 0 || sola_search < 0 || delay < 0 || extra < 0)
      throw std::invalid_argument("SvcRtSetBuffer: negative size");
    return AsKernel(kernel)->SetBuffer({static_cast<std::uint32_t>(samplerate), static_cast<std::uint32_t>(block),
                                        static_cast<std::uint32_t>(crossfade),
                                        static_cast<std::uint32_t>(sola_search),
                                        static_cast<std::uint32_t>(delay), static_cast<std::uint32_t>(extra)});
  });
}

// A null function removes the hook, as Infer tests the pointer before calling it.
void SvcRtSetPreprocessFn(void* kernel, SvcPreprocessFn fn) {
  GuardedVoid([&] { AsKernel(kernel)->SetPreprocessFn(fn); });
}

void SvcRtSetPostprocessFn(void* kernel, SvcPostprocessFn fn) {
  GuardedVoid([&] { AsKernel(kernel)->SetPostprocessFn(fn); });
}

// Replaces the default report of the elapsed time; null stops the reports.
void SvcRtSetRefleshFn(void* kernel, SvcRefleshFn fn) {
  GuardedVoid([&] { AsKernel(kernel)->SetRefreshFn(fn); });
}

// Only the low byte counts, as for a C bool passed in a wider register: 256 means off and 257
// means on.
void SvcEnableSola(void* kernel, std::int32_t flag) {
  GuardedVoid([&] { AsKernel(kernel)->EnableSola((flag & 0xff) != 0); });
}

void SvcEnableVolume(void* kernel, std::int32_t flag) {
  GuardedVoid([&] { AsKernel(kernel)->EnableVolume((flag & 0xff) != 0); });
}

// Types 0 to 2 exist. Another value keeps the present window, and the caller is not told.
void SvcChangeCrossFadeWindow(void* kernel, std::int32_t type) {
  GuardedVoid([&] { AsKernel(kernel)->SetCrossFadeWindow(type); });
}

// A null path is ignored and leaves the cache as it is.
void SvcDestoryModelCache(const char16_t* model_path) {
  GuardedVoid([&] {
    if (model_path) SvcVoiceChanger::ModelCacheErase(model_path);
  });
}

void SvcDestoryAllModelCache(void) {
  GuardedVoid([] { SvcVoiceChanger::ModelCacheClear(); });
}

// Needs no guard, as SetLogger is noexcept and only swaps a pointer.
void SvcRtSetLoggerFunction(SvcLoggerFn fn) {
  SvcVoiceChanger::SetLogger(fn);
}

}  // extern "C"
