// The AI voice-conversion bridge (libConvBridge.so): its factory and the
// interface the engine drives it through.
//
// The virtual slots below are in their fixed order; both sides are built
// from this header, so the order is the contract. The interface has no data
// and no virtual destructor: an object is created only by CreateConvBridge
// and destroyed only by its Release.
//
// Audio is 48 kHz mono float. Results are 0 for success unless a slot says
// otherwise. Threads: any, one call at a time per object (the engine
// serialises its calls under its own bridge mutex); ProcAudioBuffer runs on
// the engine's conversion worker, never on the mixer thread.
#pragma once

#include <cstdint>

class IConvBridge64 {
 public:
  // 0: no operation.
  virtual std::int32_t Reserved1() = 0;
  // 1: stores the model and hubert paths (UTF-8, zero-terminated), version,
  // sample rate and backend (1 in-house streaming engine, 2 singing-voice
  // runtime, 3 outside backend) and loads the model. -1 when a path is null
  // or the load fails; a later Start loads from the stored values again.
  virtual std::int32_t SetModel(const char* model_path, const char* hubert_path,
                                std::uint32_t model_version, std::uint32_t model_sample_rate,
                                std::int32_t backend) = 0;
  // 2: semitones.
  virtual std::int32_t SetPitch(std::int32_t semitones) = 0;
  // 3: no operation.
  virtual std::int32_t Reserved2() = 0;
  // 4: pitch-tracking method by name; -1 for a null name.
  virtual std::int32_t SetF0Method(const char* name) = 0;
  // 5: no operation.
  virtual std::int32_t Reserved3() = 0;
  // 6-10: times in seconds.
  virtual std::int32_t SetBlockTime(float seconds) = 0;
  virtual std::int32_t SetCrossFadeTime(float seconds) = 0;
  virtual std::int32_t SetSolaSearchTime(float seconds) = 0;
  virtual std::int32_t SetDelayTime(float seconds) = 0;
  // -1 (nothing stored) unless 0 < seconds <= 3.
  virtual std::int32_t SetExtraTime(float seconds) = 0;
  // 11-17
  virtual std::int32_t SetNoiseScale(float value) = 0;
  virtual std::int32_t SetInputEnhancement(float value) = 0;
  virtual std::int32_t SetNoiseReduce(std::int32_t value) = 0;
  virtual std::int32_t SetGpuNo(std::uint32_t gpu) = 0;
  // 0 linear, 1 power, 2 squared cosine.
  virtual std::int32_t SetCrossFadeWindow(std::uint32_t type) = 0;
  virtual std::int32_t SetSpareLevel(std::int32_t level) = 0;
  // Non-zero: volume matching on.
  virtual std::int32_t EnableVolume(std::int32_t on) = 0;
  // 18: tears the backend down and answers as Start.
  virtual std::int32_t Restart() = 0;
  // 19: copies both stored paths without a terminator; *_len is the
  // capacity in and the length out. -1 (nothing written) for a null buffer
  // or a capacity below a path's length.
  virtual std::int32_t GetModelPaths(char* model, std::uint32_t* model_len, char* hubert,
                                     std::uint32_t* hubert_len) = 0;
  // 20: as GetModelPaths, and the stored version and sample rate.
  virtual std::int32_t GetModelInfo(char* model, std::uint32_t* model_len, char* hubert,
                                    std::uint32_t* hubert_len, std::int32_t* model_version,
                                    std::int32_t* model_sample_rate) = 0;
  // 21-27
  virtual std::int32_t GetPitch(std::int32_t* semitones) = 0;
  virtual std::int32_t Reserved4() = 0;
  virtual std::int32_t GetExtraTime(float* seconds) = 0;
  virtual std::int32_t Reserved5() = 0;
  virtual std::int32_t GetF0Method(char* name, std::uint32_t* len) = 0;
  virtual std::int32_t GetSpareText(char* text, std::uint32_t* len) = 0;
  virtual bool IsAvailable() = 0;
  // 28: 0 when ready (also when it already was); -2 when the backend or the
  // model could not be set up.
  virtual std::int32_t Start() = 0;
  // 29: answers -10; conversion goes on until Release.
  virtual std::int32_t Stop() = 0;
  // 30: converts `count` samples from in to out. -1 for a null buffer, else
  // 0, which may leave out unwritten (core busy or not initialised).
  virtual std::int32_t ProcAudioBuffer(std::int32_t channel, std::uint32_t count, const float* in,
                                       float* out) = 0;
  // 31: destroys the object.
  virtual void Release() = 0;
  // 32: 0 makes the singing-voice backend drop its kernel and model caches;
  // other values do nothing.
  virtual std::int32_t SwitchMode(std::uint8_t flag) = 0;

 protected:
  ~IConvBridge64() = default;
};

// Exported by the bridge library with C linkage. A new object, not yet
// initialised; it may throw (the caller treats that as no object).
extern "C" IConvBridge64* CreateConvBridge();
using CreateConvBridgeFn = IConvBridge64* (*)();
inline constexpr const char* kCreateConvBridgeName = "CreateConvBridge";
