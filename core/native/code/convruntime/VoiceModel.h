// The voice model runner: a content model, the streaming pitch model and a
// voice model turn one window of the caller's signal into the same window in
// the target voice. Sessions of the voice and content models are shared
// process-wide through a cache keyed by the model path; each entry keeps the
// environment and options that created its session alive, so a cached
// session outlives the model that loaded it safely.
//
// ONNX Runtime keeps one environment per process: its messages reach the
// runtime's logger when this runtime created the process's first one.
//
// Control code: construction reads files and builds sessions; Infer runs
// three networks and allocates. The cache and the noise generator are
// guarded by mutexes; one RVCModel is used by one thread at a time (its
// kernel's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convbridge/pitch/StreamingPitchModel.h"

namespace qm::ort {
class CpuMemory;
class Env;
class Session;
class SessionOptions;
}  // namespace qm::ort

namespace SvcVoiceChanger {

// The runtime's log identifier.
inline constexpr const char* kLogId = "SvcVoiceChanger";

// Execution providers a load may ask for.
inline constexpr int kProviderCpu = 0;
inline constexpr int kProviderDml = 1;

// One cached session with the environment and options it was created with.
// Members are released in reverse order: the session first.
struct CachedSession {
  std::shared_ptr<qm::ort::Env> env;
  std::shared_ptr<qm::ort::SessionOptions> options;
  std::unique_ptr<qm::ort::Session> session;
  ~CachedSession();
};

// The cache's session for `path`, created from the file (with `env` and
// `options`) when the path is not cached. Raises qm::ort::Error.
std::shared_ptr<CachedSession> GetOrCreateSession(const std::u16string& path,
                                                  const std::shared_ptr<qm::ort::SessionOptions>& options,
                                                  const std::shared_ptr<qm::ort::Env>& env);
// Drops the cache's reference to exactly this path's session, if cached.
void ModelCacheErase(const std::u16string& path);
// Drops every cached session.
void ModelCacheClear();
// Entries in the cache, and sessions created from files since the process
// started (both for tests and diagnostics).
std::size_t ModelCacheSize();
std::size_t ModelCacheSessionsCreated();

// `count` normal samples times `scale` from the process-wide generator, which
// is reseeded first when `seed` differs from the last seed used; otherwise
// its stream runs on from the previous draw.
std::vector<float> DrawNoise(std::int64_t seed, float scale, std::size_t count);

// "<executable folder>/<name>" (just the name when the folder is unknown).
std::string ExeDirPath(const std::string& name);

struct InferParams {
  std::int32_t samplerate = 48000;  // rate of the window and of the result
  std::int32_t window_length = 0;   // the result is padded to this length
  float noise_scale = 0.3f;
  std::int64_t seed = 52468;
  std::int32_t speaker = 0;
  float pitch = 0.0f;               // semitones
};

// Owner of the runtime objects a model's sessions are created with.
class SvcVoiceChangerModule {
 public:
  // provider 0: CPU with `threads` intra-op threads (0 or more than the
  // hardware has: all hardware threads). provider 1: DirectML, which this
  // platform does not provide: raises "DML Provider Not Found" when no
  // provider's name contains "Dml". Others are refused.
  SvcVoiceChangerModule(int provider, int device, int threads);
  virtual ~SvcVoiceChangerModule();
  SvcVoiceChangerModule(const SvcVoiceChangerModule&) = delete;
  SvcVoiceChangerModule& operator=(const SvcVoiceChangerModule&) = delete;

  int threads() const noexcept { return threads_; }

 protected:
  std::shared_ptr<qm::ort::SessionOptions> options_;
  std::shared_ptr<qm::ort::Env> env_;
  std::shared_ptr<qm::ort::CpuMemory> memory_;

 private:
  int threads_ = 1;
};

class SingingVoiceConversion : public SvcVoiceChangerModule {
 public:
  using SvcVoiceChangerModule::SvcVoiceChangerModule;
  ~SingingVoiceConversion() override;
  // Whole-file and sliced conversion: not provided by this runtime; both
  // raise "NotImplementedError!".
  virtual std::vector<float> Convert(const std::vector<float>& audio, const InferParams& params);
  virtual std::vector<float> ConvertSlices(const std::vector<float>& audio, const InferParams& params);
};

class RVCModel : public SingingVoiceConversion {
 public:
  // The four sizes as the caller passed them (before the limits).
  struct SizeArgs {
    std::int32_t model_samplerate = 0, hop = 0, hidden = 0, speakers = 0;
  };

  // Raises std::exception (with the runtime's text) on every failure.
  RVCModel(const std::u16string& model_path, const std::u16string& hubert_path,
           std::int32_t model_samplerate, std::int32_t hop, std::int32_t hidden,
           std::int32_t speakers, int provider, int device, int threads);
  ~RVCModel() override;

  // The window spoken by the voice, in params.samplerate, at least
  // params.window_length samples. Raises std::exception on every failure.
  std::vector<float> Infer(const std::vector<float>& window, const InferParams& params);

  const SizeArgs& size_args() const noexcept { return size_args_; }
  std::int32_t model_samplerate() const noexcept { return model_samplerate_; }
  std::int32_t hidden() const noexcept { return hidden_; }
  std::int32_t speakers() const noexcept { return speakers_; }
  int provider() const noexcept { return provider_; }
  int device() const noexcept { return device_; }
  int threads_arg() const noexcept { return threads_arg_; }
  const CachedSession* voice_session() const noexcept { return voice_.get(); }
  const CachedSession* content_session() const noexcept { return content_.get(); }
  // Time spent running the three networks (content, pitch, voice) since
  // construction.
  std::chrono::nanoseconds network_time() const noexcept { return network_time_; }

 private:
  std::int32_t model_samplerate_ = 2000;
  std::int32_t hop_ = 1;
  std::int32_t hidden_ = 1;
  std::int32_t speakers_ = 1;
  SizeArgs size_args_;
  int provider_ = 0, device_ = 0, threads_arg_ = 0;
  std::u16string model_path_, hubert_path_;
  std::shared_ptr<CachedSession> voice_;
  std::shared_ptr<CachedSession> content_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  qm::convbridge::StreamingPitchModel pitch_model_;
  std::vector<float> previous_u_;
  bool pitch_started_ = false;
  std::chrono::nanoseconds network_time_{0};
};

}  // namespace SvcVoiceChanger
