// libConvRuntime.so: sliding-window voice conversion behind a flat C
// interface. A caller creates a kernel, loads a voice model into it (a voice
// model, a content model and the shared pitch model model_v5.onnx beside the
// executable), sets its parameters and passes its signal through it block by
// block. Sessions of the voice and content models are cached process-wide by
// path.
//
// Results: 0 success, 4 a failed construction or load, 6 a refused or failed
// conversion. No exception leaves the library: every failure is passed to the
// process-wide logger (standard output until replaced).
//
// Threads: none of its own (ONNX Runtime keeps its pools). Calls on one
// kernel are serialised by the kernel; the cache and the noise generator are
// guarded. Destroy a kernel only when no other call on it runs. No call here
// is real-time safe: every conversion runs three networks and allocates; run
// it on a worker, never on the mixer thread. Paths are UTF-16, zero-terminated.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called with each new input block before it enters the window.
typedef void (*SvcPreprocessFn)(const float* in, uint64_t n, void* kernel);
// Called with the cross-faded output frame (crossfade + block samples).
typedef void (*SvcPostprocessFn)(float* frame, uint64_t count);
// Called at the end of every conversion with the milliseconds it took.
typedef void (*SvcRefleshFn)(int32_t elapsed_ms);
// The process-wide logger: one text per call, no trailing line feed.
typedef void (*SvcLoggerFn)(const char* text);

// Allocates a kernel configured for the six sizes (samples at `samplerate`)
// and stores it in *out. 0, or 4 (nothing stored) when it cannot be built.
int32_t SvcRtConstructKernel(void** out, int32_t reserved, int32_t samplerate, uint32_t block,
                             uint32_t crossfade, uint32_t sola_search, uint32_t delay,
                             uint32_t extra);
// Frees the kernel (null: nothing). The model cache is left alone. 0.
int32_t SvcRtDestoryKernel(void* kernel);
// Loads a voice model (provider 0 CPU, 1 DirectML; threads 0 = all hardware
// threads). 0, or 4 with the reason logged; a failed construction keeps the
// previous model.
int32_t SvcRtLoadModel(void* kernel, const char16_t* model_path, const char16_t* hubert_path,
                       const char16_t* f0_path, int32_t model_samplerate, int32_t hop,
                       int32_t hidden, int32_t speakers, int32_t provider, int32_t threads,
                       int32_t device);
// Converts n samples of `in` into n samples of `out`. 0 (a failing model is
// logged and the dry signal converted); 6 when n is not the kernel's block
// (nothing changes) or on an internal failure (out untouched).
int32_t SvcInferWithBuffer(void* kernel, float* out, const float* in, uint32_t n);
// Parameters of the next conversion.
void SvcRtChangeParams(void* kernel, int64_t seed, float noise_scale, float pitch,
                       uint32_t speaker);
// Resizes, drops every cached session and reloads the model. 0 without a
// model, otherwise the reload's result; 4 for negative sizes (no change).
int32_t SvcRtSetBuffer(void* kernel, int32_t samplerate, int32_t block, int32_t crossfade,
                       int32_t sola_search, int32_t delay, int32_t extra);
// Callbacks; null switches one off.
void SvcRtSetPreprocessFn(void* kernel, SvcPreprocessFn fn);
void SvcRtSetPostprocessFn(void* kernel, SvcPostprocessFn fn);
void SvcRtSetRefleshFn(void* kernel, SvcRefleshFn fn);
// 1: normalised cross-correlation offset search; 0: Pearson correlation.
void SvcEnableSola(void* kernel, int32_t flag);
// 1: output level matched to the input (gain at most 2); 0: off.
void SvcEnableVolume(void* kernel, int32_t flag);
// Cross-fade curve: 0 linear, 1 power, 2 squared cosine; others are ignored.
void SvcChangeCrossFadeWindow(void* kernel, int32_t type);
// Drops the cached session of exactly this path, if any.
void SvcDestoryModelCache(const char16_t* model_path);
// Drops every cached session.
void SvcDestoryAllModelCache(void);
// Replaces the process-wide logger of all kernels; null silences it.
void SvcRtSetLoggerFunction(SvcLoggerFn fn);

#ifdef __cplusplus
}
#endif
