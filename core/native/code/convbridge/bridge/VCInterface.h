// The bridge's backend interface: one voice-conversion engine behind eleven
// virtual slots, in this fixed order (an outside library's object follows
// the same layout). No data, no virtual destructor: objects are destroyed by
// their owner. Sample counts are at the stream rate; paths are UTF-16,
// zero-terminated.
//
// Threads: the bridge's core calls a backend only while it holds its core
// lock, so a backend sees one call at a time. Infer runs on the caller's
// conversion worker (never the mixer thread) and may allocate.
#pragma once

#include <cstdint>

struct IVCInterface {
  using PreprocessFn = void (*)(const float* in, std::uint64_t n, void* kernel);
  using PostprocessFn = void (*)(float* frame, std::uint64_t count);

  virtual const char* GetName() = 0;
  virtual std::int32_t Construct(std::int32_t reserved, std::uint32_t samplerate, std::uint32_t block,
                                 std::uint32_t crossfade, std::uint32_t sola_search, std::uint32_t delay,
                                 std::uint32_t extra) = 0;
  virtual std::int32_t ReleaseKernel() = 0;
  virtual std::int32_t Destroy() = 0;
  virtual std::int32_t LoadModel(const char16_t* model_path, const char16_t* hubert_path,
                                 const char16_t* f0_path, std::uint32_t model_samplerate, std::uint32_t hop,
                                 std::uint32_t hidden, std::int32_t speakers, std::int32_t provider,
                                 std::int32_t threads, std::uint32_t device) = 0;
  virtual std::int32_t SetProcessFns(PreprocessFn pre, PostprocessFn post) = 0;
  virtual std::int32_t Infer(const float* in, float* out, std::uint32_t n) = 0;
  virtual std::int32_t EnableSola(bool on) = 0;
  virtual std::int32_t EnableVolume(bool on) = 0;
  virtual std::int32_t ChangeParams(std::int64_t seed, float noise_scale, float pitch, std::uint32_t speaker) = 0;
  virtual std::int32_t ChangeCrossFadeWindow(std::int32_t type) = 0;

 protected:
  ~IVCInterface() = default;
};

// The outside library's factory: stores a new object in *out (or leaves it
// null). Its result is not used.
using CreateInterfaceFn = std::int32_t (*)(IVCInterface** out);
inline constexpr const char* kCreateInterfaceName = "CreateInterface";
