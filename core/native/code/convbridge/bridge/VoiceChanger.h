// The bridge's core: the parameter record, the backends and the one in use,
// three streaming sample-rate converters, the optional GTCRN denoiser and a
// small state machine (0 idle, 1 loading, 2 ready, 3 stopping, 4 destroyed).
// The stream is mono float at 48 kHz; Qrtvc runs at 16 kHz in and 24 kHz
// out, the denoiser at 16 kHz, SvcRT at 48 kHz.
//
// Threads: SetModel, Start, Restart, SwitchMode and the setters that reach a
// backend take the core lock (blocking) on control threads. Process runs on
// the caller's conversion worker: it reads the state without the lock and
// only tries the lock, so it never waits for a model load; while the lock is
// held elsewhere it leaves `out` untouched. It runs the backend's models,
// which allocate: never call it on the mixer thread. Lock order: the core
// lock, then Qrtvc's own mutex, then the denoiser's ring locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convbridge/audio/SoxrResampler.h"
#include "convbridge/bridge/Backends.h"
#include "convbridge/config/AiConfig.h"
#include "convbridge/frontend/GtcrnDenoiser.h"
#include "platform/DynamicLibrary.h"

namespace qm::convbridge {

enum ConvBridgeState : std::int32_t { kIdle = 0, kLoading = 1, kReady = 2, kStopping = 3, kDestroyed = 4 };

// Every number the bridge's interface sets and reads. Numbers are atomics:
// plain setters store them without a lock while Process reads them. The
// texts are guarded by the bridge's text mutex.
struct ConvParams {
  std::atomic<std::uint32_t> model_samplerate{400000};
  std::atomic<std::uint32_t> samplerate{48000};
  std::atomic<std::int32_t> backend{0};
  std::string model_path;
  std::string hubert_path;
  std::string spare_text;
  std::atomic<std::int32_t> pitch{0};
  std::atomic<std::uint32_t> input_pcm{0};
  std::atomic<float> block_time{0.2f};
  std::string f0_method = "rmvpe";
  std::atomic<std::uint32_t> model_version{1};
  std::atomic<std::uint32_t> cross_fade_size{0};
  std::atomic<float> crossfade_time{0.1f};
  std::atomic<std::uint32_t> sola_search_size{0};
  std::atomic<float> sola_search_time{0.01f};
  std::atomic<std::uint32_t> delay_size{0};
  std::atomic<float> delay_time{0.01f};
  std::atomic<std::uint32_t> extra_size{0};
  std::atomic<float> extra_time{0.45f};
  std::atomic<float> noise_scale{0.7f};
  std::atomic<float> input_enhancement{1.0f};
  std::atomic<std::int32_t> noise_reduce{40};
  std::atomic<std::int32_t> spare_level{100};
  std::atomic<std::uint32_t> crossfade_window{2};
  std::atomic<std::uint32_t> gpu_no{0};
  std::atomic<std::int32_t> enable_volume{0};
};

// samplerate x seconds in single precision, truncated toward zero.
std::uint32_t SampleCount(std::uint32_t samplerate, float seconds);

// QUILLMERE_DESK_AI_MODULE_DIR + "/" + name (no separator added when the
// folder ends in one); the bare name when the variable is unset or empty.
std::string AiModulePath(const std::string& name);

// Folder of the library this code is linked into (dladdr), without a
// trailing '/'; empty when unknown.
std::string OwnLibraryDir();

class CVarnelVoiceChanger {
 public:
  static constexpr const char* kOutsideLibrary = "libb2.so";
  static constexpr const char* kDenoiserModel = "gtcrn_simple.onnx";

  // Reads the GTCRN flags of ai_config.json: a present file that is not
  // JSON raises nlohmann::json::parse_error out of construction.
  CVarnelVoiceChanger();
  ~CVarnelVoiceChanger();
  CVarnelVoiceChanger(const CVarnelVoiceChanger&) = delete;
  CVarnelVoiceChanger& operator=(const CVarnelVoiceChanger&) = delete;

  ConvParams& params() noexcept { return params_; }
  std::mutex& text_mutex() noexcept { return text_mutex_; }

  // 0, or -1 for a null path or a failed load.
  std::int32_t SetModel(const char* model_path, const char* hubert_path, std::uint32_t model_version,
                        std::uint32_t model_samplerate, std::int32_t backend);
  // 0 ready (at once when it already was), -2 on failure.
  std::int32_t Start();
  // Destroys the built-in backends, then Start.
  std::int32_t Restart();
  // One block of byte_length / 4 samples. 0, or -1 for a null buffer or an
  // error raised while converting (the caller then plays the input).
  std::int32_t Process(const float* in, std::uint64_t byte_length, float* out, std::uint64_t* out_length);
  // false: SvcRT drops its kernel and ConvRuntime's model cache. 0.
  std::int32_t SwitchMode(bool flag);

  // The setters' calls into the current backend, under the core lock.
  void ApplyPitch();
  void ApplyCrossFadeWindow();
  void ApplyEnableVolume();

  std::int32_t state() const noexcept { return state_.load(); }
  std::int32_t backend_type() const noexcept { return backend_type_.load(); }
  IVCInterface* current_backend() const noexcept { return current_.load(); }
  CInterfaceQrtvc& qrtvc() noexcept { return qrtvc_; }
  CInterfaceSvcRT& svcrt() noexcept { return svcrt_; }
  const GtcrnFlags& gtcrn_flags() const noexcept { return gtcrn_; }
  bool has_denoiser() const noexcept { return denoiser_ != nullptr; }
  // The core lock, for tests that hold it as a slow load would.
  std::mutex& core_lock() noexcept { return core_lock_; }
  // The content model path and hidden width of the last load.
  const std::u16string& last_content_path() const noexcept { return last_content_path_; }
  std::uint32_t last_hidden() const noexcept { return last_hidden_; }

  // Nanoseconds spent inside the backend's conversion call (Infer, or the
  // 16-to-24 kHz entry) by all blocks so far; for the benchmark.
  std::int64_t backend_call_ns() const noexcept { return backend_call_ns_.load(); }

 private:
  void SelectBackend(std::int32_t type);
  std::int32_t LoadModel();
  void DeriveSizes();
  std::int32_t ConstructCurrent();
  std::int32_t ConvertLocked(const float* in, std::uint32_t n, float* out);
  float* Scratch(std::vector<float>& buffer, std::size_t n);

  ConvParams params_;
  std::mutex text_mutex_;
  std::atomic<std::int32_t> state_{kIdle};
  std::mutex core_lock_;

  platform::DynamicLibrary outside_library_;  // unloaded last
  CInterfaceNone none_;
  CInterfaceQrtvc qrtvc_;
  CInterfaceSvcRT svcrt_;
  IVCInterface* outside_ = nullptr;
  std::atomic<IVCInterface*> current_{&none_};
  std::atomic<std::int32_t> backend_type_{0};
  // The sizes the current backend was last constructed with.
  std::uint32_t constructed_[6] = {0, 0, 0, 0, 0, 0};
  GtcrnFlags gtcrn_;
  std::unique_ptr<GtcrnDenoiser> denoiser_;
  SoxrResampler down_{48000, 16000};
  SoxrResampler qrtvc_up_{24000, 48000};
  SoxrResampler up16_{16000, 48000};
  std::uint32_t hop_ = 0;
  std::u16string f0_model_path_ = u"rmvpe.onnx";
  std::u16string wide_model_path_;
  std::u16string last_content_path_;
  std::uint32_t last_hidden_ = 0;
  // Intermediate buffers of Process, grown under the core lock only.
  std::vector<float> buf16_, denoised_, buf24_, buf48_;
  std::atomic<std::int64_t> backend_call_ns_{0};
};

}  // namespace qm::convbridge
