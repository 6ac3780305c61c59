/*
 * Resamples a window to 16 kHz, derives content features and an F0 curve from it, adds noise, runs
 * the voice network on these and brings the audio back to the caller's rate. Sessions come from
 * one process-wide map and noise from one process-wide generator, so separate models share both.
 * The base constructor has to build the options, tensor memory and environment first, because the
 * derived one hands them to the cache. Infer remembers the last resampled window for the pitch
 * network, so windows must be passed in stream order.
 */
#include "VoiceModel.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "Logger.h"
#include "SignalTools.h"
#include "convbridge/encryption/TEncryption.h"
#include "convbridge/ort/OrtRuntime.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace SvcVoiceChanger {

namespace ort = qm::ort;

namespace {

constexpr int kContentRate = 16000;
// Middle dimension of the rnd tensor, so the voice network must accept it: 50 content frames give
// f_count 100 and 192 * 100 = 19200 noise samples.
constexpr std::int64_t kNoiseChannels = 192;

// ---- process-wide state ----

struct Cache {
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<CachedSession>> entries;
  // Only grows: erasing or clearing entries leaves it alone, so comparing it before and after a
  // load tells a cache hit from a fresh session.
  std::size_t created = 0;
};

// A function-local static is built on first use and its initialisation is thread-safe, so callers
// need no set-up order.
Cache& TheCache() {
  static Cache cache;
  return cache;
}

struct NoiseGenerator {
  std::mutex mutex;
  std::mt19937_64 engine;  // default seed 5489
  std::normal_distribution<float> normal{0.0f, 1.0f};
  // Only the value to compare with; the engine itself starts from its default seed. A first draw
  // asking for this seed therefore runs on the default stream without reseeding.
  std::int64_t last_seed = 114514;
};

NoiseGenerator& TheNoise() {
  static NoiseGenerator noise;
  return noise;
}

// ONNX Runtime's messages, through the process-wide logger.
void ORT_API_CALL OrtLogToLogger(void*, OrtLoggingLevel, const char* category, const char*,
                                 const char* code_location, const char* message) {
  // Appending a null C string is undefined, so each pointer from the runtime is replaced by empty
  // text when null.
  std::string text = "[";
  text += category ? category : "";
  text += "; In ";
  text += code_location ? code_location : "";
  text += "; By";
  text += kLogId;
  text += "] ";
  text += message ? message : "";
  Log(text);
}

bool HasProvider(const OrtApi* api, std::string_view part) {
  char** names = nullptr;
  int count = 0;
  ort::ThrowOnError(api, QM_ORT_FN(api, GetAvailableProviders)(&names, &count));
  bool found = false;
  // The list is allocated by ONNX Runtime and must be handed back, so a match sets a flag instead
  // of returning early.
  for (int i = 0; i < count; ++i)
    if (names[i] && std::string_view(names[i]).find(part) != std::string_view::npos) found = true;
  ort::ThrowOnError(api, QM_ORT_FN(api, ReleaseAvailableProviders)(names, count));
  return found;
}

// Runs `session` with its inputs bound by name from `given` and returns the
// output named `output`.
ort::Value RunNamed(ort::Session& session,
                    const std::vector<std::pair<std::string_view, const OrtValue*>>& given,
                    std::string_view output) {
  // Collected in the session's own input order, whatever the order of `given`; extra entries there
  // are ignored. The pointers are borrowed, so the caller keeps the tensors alive until this
  // returns.
  std::vector<const OrtValue*> inputs;
  inputs.reserve(session.input_names().size());
  for (const std::string& name : session.input_names()) {
    auto it = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
    if (it == given.end()) throw ort::Error("the model's input \"" + name + "\" is not provided");
    inputs.push_back(it->second);
  }
  // The output is looked up before the run, so a wrong name fails without paying for an inference.
  // The position found also indexes the results.
  const auto& names = session.output_names();
  const auto at = std::find(names.begin(), names.end(), output);
  if (at == names.end()) throw ort::Error("the model has no output \"" + std::string(output) + "\"");
  std::vector<ort::Value> outputs = session.Run(inputs);
  return std::move(outputs[static_cast<std::size_t>(at - names.begin())]);
}

[[noreturn]] void RethrowLocated(const std::exception& e) {
  throw std::runtime_error(std::string("Locate: hubert\n") + e.what());
}

using Clock = std::chrono::steady_clock;

}  // namespace

// ---- cache ----

CachedSession::~CachedSession() { session.reset(); }

std::shared_ptr<CachedSession> GetOrCreateSession(const std::u16string& path,
                                                  const std::shared_ptr<ort::SessionOptions>& options,
                                                  const std::shared_ptr<ort::Env>& env) {
  Cache& cache = TheCache();
  // Held through reading the file and building the session, so two threads asking for the same
  // path cannot both create it. The price is that loads of other paths wait too.
  std::lock_guard<std::mutex> lock(cache.mutex);
  // A hit ignores `options` and `env`: the session keeps the thread count it was first created
  // with until its path is erased from the cache.
  if (auto it = cache.entries.find(path); it != cache.entries.end()) return it->second;
  if (!options || !env) throw ort::Error("no ONNX Runtime environment for a new session");
  const std::string file = qm::platform::WideToUtf8(path);
  const std::vector<std::uint8_t> bytes = qm::convbridge::ReadModelBytes(file, false);
  if (bytes.empty()) throw ort::Error("cannot read the model file " + file);
  auto entry = std::make_shared<CachedSession>();
  entry->env = env;
  entry->options = options;
  entry->session = std::make_unique<ort::Session>(*env, *options, bytes.data(), bytes.size());
  // Reached only once the session exists; a throw above leaves both the map and the counter as
  // they were.
  cache.entries.emplace(path, entry);
  ++cache.created;
  return entry;
}

void ModelCacheErase(const std::u16string& path) {
  std::shared_ptr<CachedSession> dropped;  // released after the lock
  Cache& cache = TheCache();
  // Must stay declared after `dropped`: locals die in reverse order, so the mutex is released
  // before a possibly slow session teardown.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (auto it = cache.entries.find(path); it != cache.entries.end()) {
    dropped = std::move(it->second);
    cache.entries.erase(it);
  }
}

void ModelCacheClear() {
  std::map<std::u16string, std::shared_ptr<CachedSession>> dropped;
  Cache& cache = TheCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Swapping keeps the locked section short; the sessions are released on return. A model still
    // holding one keeps it working, while the next load of that path builds a new one.
    dropped.swap(cache.entries);
  }
}

std::size_t ModelCacheSize() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.entries.size();
}

std::size_t ModelCacheSessionsCreated() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.created;
}

std::vector<float> DrawNoise(std::int64_t seed, float scale, std::size_t count) {
  std::vector<float> out(count);
  NoiseGenerator& noise = TheNoise();
  std::lock_guard<std::mutex> lock(noise.mutex);
  // Seeds 7, 7, 9 on a fresh generator reseed, continue, then reseed. A draw by another model in
  // between moves the same stream on, so equal seeds alone do not give equal noise.
  if (seed != noise.last_seed) {
    noise.engine.seed(static_cast<std::uint64_t>(seed));
    noise.last_seed = seed;
  }
  for (float& v : out) v = noise.normal(noise.engine) * scale;
  return out;
}

std::string ExeDirPath(const std::string& name) {
  return qm::platform::JoinPath(qm::platform::ExecutableDir(), name);
}

// ---- module ----

SvcVoiceChangerModule::SvcVoiceChangerModule(int provider, int device, int threads) {
  ort::Runtime& runtime = ort::Runtime::Default();
  const OrtApi* api = runtime.api();
  options_ = std::make_shared<ort::SessionOptions>(runtime);
  memory_ = std::make_shared<ort::CpuMemory>(runtime);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With 8
  // hardware threads, a request of 0 gives 8, 4 gives 4 and 12 gives 8.
  const int hardware = std::max(1u, std::thread::hardware_concurrency());
  threads_ = threads <= 0 || threads > hardware ? hardware : threads;
  if (provider == kProviderDml) {
    if (!HasProvider(api, "Dml")) throw std::runtime_error("DML Provider Not Found");
    ort::ServeProvider(provider, device);  // logged; the CPU serves
  } else if (provider != kProviderCpu) {
    throw std::runtime_error("Execution Provider " + std::to_string(provider) + " Not Supported");
  }
  options_->SetThreads(threads_, 0);
  options_->SetOptimization(ORT_ENABLE_ALL);
  env_ = std::make_shared<ort::Env>(runtime, &OrtLogToLogger, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                    kLogId);
}

SvcVoiceChangerModule::~SvcVoiceChangerModule() = default;

SingingVoiceConversion::~SingingVoiceConversion() = default;

// RVCModel overrides neither this nor ConvertSlices, so both throw on it as well; its working
// entry point is Infer.
std::vector<float> SingingVoiceConversion::Convert(const std::vector<float>&, const InferParams&) {
  throw std::runtime_error("NotImplementedError!");
}

std::vector<float> SingingVoiceConversion::ConvertSlices(const std::vector<float>&, const InferParams&) {
  throw std::runtime_error("NotImplementedError!");
}

// ---- RVCModel ----

RVCModel::RVCModel(const std::u16string& model_path, const std::u16string& hubert_path,
                   std::int32_t model_samplerate, std::int32_t hop, std::int32_t hidden,
                   std::int32_t speakers, int provider, int device, int threads)
    : SingingVoiceConversion(provider, device, threads),
      size_args_{model_samplerate, hop, hidden, speakers},
      provider_(provider),
      device_(device),
      threads_arg_(threads),
      model_path_(model_path),
      hubert_path_(hubert_path),
      input_names_{"phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"},
      output_names_{"audio"} {
  // size_args_ keeps the raw arguments; these working copies are floored. At least one speaker
  // keeps the clamp range in Infer valid, since its upper bound is speakers_ - 1.
  model_samplerate_ = std::max(model_samplerate, 2000);
  hop_ = hop > 0 ? hop : 1;
  hidden_ = hidden > 0 ? hidden : 1;
  speakers_ = speakers > 0 ? speakers : 1;
  // If a later load throws, this session stays cached, so a retry with the same path does not read
  // the file again.
  voice_ = GetOrCreateSession(model_path_, options_, env_);
  content_ = GetOrCreateSession(hubert_path_, options_, env_);
  pitch_model_.LoadOrThrow(ExeDirPath("model_v5.onnx"), 1, false);
}

RVCModel::~RVCModel() = default;

std::vector<float> RVCModel::Infer(const std::vector<float>& window, const InferParams& p) {
  // With 4 speakers, -1 becomes 0 and 9 becomes 3, so a bad index picks an edge voice instead of
  // failing.
  const std::int64_t speaker = std::clamp<std::int32_t>(p.speaker, 0, speakers_ - 1);
  std::vector<float> u =
      p.samplerate == kContentRate ? window : ResampleLinear(window, p.samplerate, kContentRate);
  const auto length = static_cast<std::int64_t>(u.size());

  // Content features, each frame written twice.
  std::vector<float> features;
  std::int64_t frames = 0;
  {
    const auto start = Clock::now();
    ort::Value embed;
    std::vector<std::int64_t> shape;
    try {
      ort::Value source = memory_->FloatTensor(u.data(), u.size(), {1, 1, length});
      embed = RunNamed(*content_->session, {{"source", source.get()}}, "embed");
      shape = embed.Shape();
      features = embed.CopyFloats();
    } catch (const ort::Error& e) {
      RethrowLocated(e);
    }
    network_time_ += Clock::now() - start;
    if (shape.size() != 3 || shape[0] != 1)
      throw std::runtime_error("Locate: hubert\nthe content features are not [1, T, H]");
    // The row copies below step through the features by hidden_, so a different width would
    // misalign rows or read past the end.
    if (shape[2] != hidden_) throw std::runtime_error("HiddenUnitKDims MisMatch");
    frames = shape[1];
  }
  // Shared time length of phone, pitch, pitchf and rnd. Content frame 3 fills rows 6 and 7.
  const std::int64_t f_count = 2 * frames;
  const auto hidden = static_cast<std::size_t>(hidden_);
  std::vector<float> phone(static_cast<std::size_t>(f_count) * hidden);
  for (std::int64_t t = 0; t < frames; ++t) {
    const float* row = features.data() + static_cast<std::size_t>(t) * hidden;
    std::copy_n(row, hidden, phone.data() + static_cast<std::size_t>(2 * t) * hidden);
    std::copy_n(row, hidden, phone.data() + static_cast<std::size_t>(2 * t + 1) * hidden);
  }

  // F0 of the window, after the previous window.
  std::vector<float> f0;
  {
    const auto start = Clock::now();
    // The first window has no predecessor and stands in for its own. History is replaced only
    // after a successful run, so a throw leaves the earlier window in place.
    f0 = pitch_model_.Run(u, kContentRate, pitch_started_ ? previous_u_ : u);
    network_time_ += Clock::now() - start;
    previous_u_ = u;
    pitch_started_ = true;
  }
  // One F0 value per doubled frame. The shift and the filling come before the coarse conversion,
  // so pitch and pitchf describe the same final curve.
  std::vector<float> pitchf = ResizeF0(f0, static_cast<std::size_t>(f_count));
  ApplyPitchShift(pitchf, p.pitch);
  FillUnvoicedRuns(pitchf);
  std::vector<std::int64_t> pitch(pitchf.size());
  std::transform(pitchf.begin(), pitchf.end(), pitch.begin(), CoarsePitch);

  std::vector<float> rnd = DrawNoise(p.seed, p.noise_scale, static_cast<std::size_t>(kNoiseChannels * f_count));
  std::int64_t phone_lengths = f_count;
  std::int64_t ds = speaker;

  std::vector<float> audio;
  {
    const auto start = Clock::now();
    try {
      ort::Value in_phone = memory_->FloatTensor(phone.data(), phone.size(), {1, f_count, hidden_});
      ort::Value in_lengths = memory_->Int64Tensor(&phone_lengths, 1, {1});
      ort::Value in_pitch = memory_->Int64Tensor(pitch.data(), pitch.size(), {1, f_count});
      ort::Value in_pitchf = memory_->FloatTensor(pitchf.data(), pitchf.size(), {1, f_count});
      ort::Value in_ds = memory_->Int64Tensor(&ds, 1, {1});
      ort::Value in_rnd = memory_->FloatTensor(rnd.data(), rnd.size(), {1, kNoiseChannels, f_count});
      // Paired by index with input_names_ below, so both lists must keep the same order; a swap
      // would bind a tensor to the wrong input.
      const OrtValue* values[] = {in_phone.get(), in_lengths.get(), in_pitch.get(),
                                  in_pitchf.get(), in_ds.get(), in_rnd.get()};
      std::vector<std::pair<std::string_view, const OrtValue*>> given;
      for (std::size_t i = 0; i < input_names_.size(); ++i) given.emplace_back(input_names_[i], values[i]);
      audio = RunNamed(*voice_->session, given, output_names_[0]).CopyFloats();
    } catch (const ort::Error& e) {
      RethrowLocated(e);
    }
    network_time_ += Clock::now() - start;
  }

  if (model_samplerate_ != p.samplerate) audio = ResampleLinear(audio, model_samplerate_, p.samplerate);
  // Pads with silence at the end but never trims: for a length of 48000, 47900 samples gain 100
  // zeros and 48100 are returned as they are.
  if (p.window_length > 0 && audio.size() < static_cast<std::size_t>(p.window_length))
    audio.resize(static_cast<std::size_t>(p.window_length), 0.0f);
  return audio;
}

}  // namespace SvcVoiceChanger
