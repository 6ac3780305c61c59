/*
 * Runs one voice-conversion backend at a time, feeding it 48 kHz blocks from Process and
 * rebuilding it from control threads. SetModel picks and loads a backend, Start sizes and
 * configures it, and Process converts only while the state is kReady. Both control paths set
 * kLoading under the core lock, so the worker falls back to passing its input through instead of
 * waiting. The times in params_ become sample counts in DeriveSizes, which must run before
 * ConstructCurrent for a changed time to take effect.
 */
#include "convbridge/bridge/VoiceChanger.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "convbridge/bridge/Print.h"
#include "convbridge/ort/OrtRuntime.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace qm::convbridge {

namespace {

constexpr std::uint32_t kHop = 320;
constexpr std::int32_t kSpeakers = 1;
// The provider asked for is DirectML (1); only the CPU exists here.
constexpr std::int32_t kRequestedProvider = 1;
constexpr std::int32_t kThreads = 0;

// Call only from inside a catch block: the bare throw rethrows the exception being handled, and
// with none active it would end the process.
void PrintCurrentError(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown error\n", where);
  }
}

// The steady clock never runs backwards, so the differences added to backend_call_ns_ cannot be
// negative.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::uint32_t SampleCount(std::uint32_t samplerate, float seconds) {
  // The product is rounded to float before truncation, which decides the result: 0.45f is slightly
  // below 0.45, yet 48000 times it rounds to 21600, not 21599.
  const float v = static_cast<float>(samplerate) * seconds;
  if (!(v > 0.0f)) return 0;  // also NaN
  // The bound is the largest float below 2^32. Casting a float of 2^32 or more to uint32 is
  // undefined, so large values saturate here.
  if (v >= 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::string AiModulePath(const std::string& name) {
  const char* dir = std::getenv("QUILLMERE_DESK_AI_MODULE_DIR");
  if (!dir || !*dir) return name;
  std::string path(dir);
  // The check above rules out an empty path, so back() is valid. A backslash also counts as a
  // separator.
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + name;
}

std::string OwnLibraryDir() {
  Dl_info info{};
  // The function's own address tells dladdr which loaded object to look up, so the result follows
  // this library wherever it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&OwnLibraryDir), &info) == 0 || !info.dli_fname) return std::string();
  const std::string file(info.dli_fname);
  const std::size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return file.substr(0, slash);
}

CVarnelVoiceChanger::CVarnelVoiceChanger() {
  // Only the copy beside this library: a bare name would let the loader's
  // search path pick any library of that name.
  const std::string dir = OwnLibraryDir();
  if (!dir.empty()) outside_library_.Load(platform::JoinPath(dir, kOutsideLibrary));
  gtcrn_ = ReadGtcrnFlags();
}

// Leaving kReady first turns new blocks away, and taking the lock then waits for a block already
// converting before the backends are destroyed.
CVarnelVoiceChanger::~CVarnelVoiceChanger() {
  state_.store(kStopping);
  {
    std::lock_guard<std::mutex> lock(core_lock_);
    none_.Destroy();
    qrtvc_.Destroy();
    svcrt_.Destroy();
  }
  state_.store(kDestroyed);
  Print("CVarnelVoiceChanger Destroy Complete\n");
}

// Turns the times into sample counts, e.g. 48000 Hz and the default 0.2 s block give input_pcm
// 9600. Process compares block lengths with that stored count, so a changed time has no effect
// there until this runs again.
void CVarnelVoiceChanger::DeriveSizes() {
  const std::uint32_t rate = params_.samplerate.load();
  params_.input_pcm.store(SampleCount(rate, params_.block_time.load()));
  params_.extra_size.store(SampleCount(rate, params_.extra_time.load()));
  params_.cross_fade_size.store(SampleCount(rate, params_.crossfade_time.load()));
  params_.sola_search_size.store(SampleCount(rate, params_.sola_search_time.load()));
  params_.delay_size.store(SampleCount(rate, params_.delay_time.load()));
}

// Builds the current backend from the stored sizes and remembers them for Start to compare. The
// order (rate, block, crossfade, sola, delay, extra) must match the array in Start. Before the
// first DeriveSizes every size but the rate is 0, so a backend built by an early SetModel is seen
// as outdated there.
std::int32_t CVarnelVoiceChanger::ConstructCurrent() {
  const std::uint32_t sizes[6] = {params_.samplerate.load(),       params_.input_pcm.load(),
                                  params_.cross_fade_size.load(),  params_.sola_search_size.load(),
                                  params_.delay_size.load(),       params_.extra_size.load()};
  std::copy(sizes, sizes + 6, constructed_);
  return current_.load()->Construct(0, sizes[0], sizes[1], sizes[2], sizes[3], sizes[4], sizes[5]);
}

// Needs the core lock, as type and pointer are stored one after the other and must be read as a
// pair. An unchanged type only constructs the same backend again; a number other than 1, 2 or 3
// selects none_.
void CVarnelVoiceChanger::SelectBackend(std::int32_t type) {
  if (type == backend_type_.load()) {
    ConstructCurrent();
    return;
  }
  IVCInterface* pick = &none_;
  if (type == 1) {
    pick = &qrtvc_;
  } else if (type == 2) {
    pick = &svcrt_;
  } else if (type == 3) {
    // The outside object is created once and kept, so later switches back to type 3 reuse it.
    if (!outside_ && outside_library_.IsLoaded()) {
      if (auto create = outside_library_.Function<CreateInterfaceFn>(kCreateInterfaceName)) create(&outside_);
    }
    if (outside_) {
      pick = outside_;
    } else {
      Print("Load Beatrice Failed.\n");
    }
  }
  backend_type_.store(type);
  current_.store(pick);
  ConstructCurrent();
}

std::int32_t CVarnelVoiceChanger::LoadModel() {
  hop_ = kHop;
  {
    // The text mutex covers only the copy, so code reading the paths does not wait for the load
    // itself.
    std::lock_guard<std::mutex> lock(text_mutex_);
    wide_model_path_ = platform::WideFromUtf8(params_.model_path);
  }
  const bool small = params_.model_version.load() == 1;
  // The content model follows from the version alone: 1 takes the 256-wide file, any other value
  // the 768-wide one. The hubert path given to SetModel is not used here.
  last_content_path_ = platform::WideFromUtf8(AiModulePath(small ? "256_9.onnx" : "768_12.onnx"));
  last_hidden_ = small ? 256 : 768;
  const std::uint32_t gpu = params_.gpu_no.load();
  // The request is logged; the CPU serves it.
  const std::int32_t provider = ort::ServeProvider(kRequestedProvider, static_cast<int>(gpu));
  const std::int32_t r =
      current_.load()->LoadModel(wide_model_path_.c_str(), last_content_path_.c_str(), f0_model_path_.c_str(),
                                 params_.model_samplerate.load(), hop_, last_hidden_, kSpeakers, provider,
                                 kThreads, gpu);
  return r == 0 ? 0 : -1;
}

// Null paths are refused before the state changes, so a running model keeps running. After that, a
// failed or throwing load ends in kIdle, where Process leaves the output untouched.
std::int32_t CVarnelVoiceChanger::SetModel(const char* model_path, const char* hubert_path,
                                           std::uint32_t model_version, std::uint32_t model_samplerate,
                                           std::int32_t backend) {
  if (!model_path || !hubert_path) return -1;
  std::lock_guard<std::mutex> lock(core_lock_);
  state_.store(kLoading);
  try {
    {
      std::lock_guard<std::mutex> text(text_mutex_);
      params_.model_path = model_path;
      params_.hubert_path = hubert_path;
    }
    params_.model_version.store(model_version);
    params_.model_samplerate.store(model_samplerate);
    params_.backend.store(backend);
    Print("\n\nonnx_p = %s\nhubert_p = %s\nmodel_version = %u\nmodel_samplerate = %u\n\n", model_path, hubert_path,
          model_version, model_samplerate);
    SelectBackend(backend);
    const std::int32_t r = LoadModel();
    state_.store(r == 0 ? kReady : kIdle);
    return r;
  } catch (...) {
    PrintCurrentError("SetModel");
    state_.store(kIdle);
    return -1;
  }
}

std::int32_t CVarnelVoiceChanger::Start() {
  std::lock_guard<std::mutex> lock(core_lock_);
  if (state_.load() == kReady) {
    // Ready: nothing to do, unless a backend that works with the sizes (the
    // runtime's kernel, the outside object) was built for other sizes than
    // the times now give (a model set before the times, a block time changed
    // since): then it is built again.
    const std::int32_t type = backend_type_.load();
    if (type != 2 && type != 3) return 0;
    const std::uint32_t rate = params_.samplerate.load();
    const std::uint32_t now[6] = {rate,
                                  SampleCount(rate, params_.block_time.load()),
                                  SampleCount(rate, params_.crossfade_time.load()),
                                  SampleCount(rate, params_.sola_search_time.load()),
                                  SampleCount(rate, params_.delay_time.load()),
                                  SampleCount(rate, params_.extra_time.load())};
    // A type 2 backend set before any Start was built with {48000, 0, 0, 0, 0, 0}; the defaults
    // now give a block of 9600, so the arrays differ and the build goes on.
    if (std::equal(now, now + 6, constructed_)) return 0;
  }
  state_.store(kLoading);
  try {
    DeriveSizes();
    Print("CVarnelVoiceChanger::init\nsamplerate = %u input_pcm = %u cross_fade_size = %u\nsola_search_size = %u "
          "delay_size = %u extra_size = %u\n",
          params_.samplerate.load(), params_.input_pcm.load(), params_.cross_fade_size.load(),
          params_.sola_search_size.load(), params_.delay_size.load(), params_.extra_size.load());
    // The pointer stays valid through this function, since current_ changes only in SelectBackend,
    // under the same lock.
    IVCInterface* backend = current_.load();
    if (ConstructCurrent() != 0) {
      Print("Construct VC Kernel failed.!!\n");
      state_.store(kIdle);
      return -2;
    }
    backend->EnableSola(true);
    if (LoadModel() != 0) {
      state_.store(kIdle);
      return -2;
    }
    // Stored settings are pushed again after every build, because setters may have changed them
    // while another backend, or none, was in use.
    backend->EnableVolume(params_.enable_volume.load() != 0);
    backend->SetProcessFns(nullptr, nullptr);
    backend->ChangeParams(0, params_.noise_scale.load(), static_cast<float>(params_.pitch.load()), 0);
    backend->ChangeCrossFadeWindow(static_cast<std::int32_t>(params_.crossfade_window.load()));
    // Created once and kept across later starts.
    if (!denoiser_) denoiser_ = CreateGtcrnDenoiser(u"gtcrn_simple.onnx");
    state_.store(kReady);
    return 0;
  } catch (...) {
    PrintCurrentError("Start");
    state_.store(kIdle);
    return -2;
  }
}

// The lock is released before Start, which takes the same non-recursive mutex. Setting kIdle keeps
// Start from returning early as already ready, so a full build follows.
std::int32_t CVarnelVoiceChanger::Restart() {
  state_.store(kStopping);
  {
    std::lock_guard<std::mutex> lock(core_lock_);
    none_.Destroy();
    qrtvc_.Destroy();
    svcrt_.Destroy();
  }
  state_.store(kIdle);
  return Start();
}

std::int32_t CVarnelVoiceChanger::SwitchMode(bool flag) {
  std::lock_guard<std::mutex> lock(core_lock_);
  if (!flag) svcrt_.ReleaseKernel();
  return 0;
}

// Waits for a running load or block. The values are read after the lock is taken, so the latest
// stored pitch wins when several calls queue up.
void CVarnelVoiceChanger::ApplyPitch() {
  std::lock_guard<std::mutex> lock(core_lock_);
  current_.load()->ChangeParams(0, params_.noise_scale.load(), static_cast<float>(params_.pitch.load()), 0);
}

void CVarnelVoiceChanger::ApplyCrossFadeWindow() {
  std::lock_guard<std::mutex> lock(core_lock_);
  current_.load()->ChangeCrossFadeWindow(static_cast<std::int32_t>(params_.crossfade_window.load()));
}

void CVarnelVoiceChanger::ApplyEnableVolume() {
  std::lock_guard<std::mutex> lock(core_lock_);
  current_.load()->EnableVolume(params_.enable_volume.load() != 0);
}

// Buffers only grow, so steady block sizes stop allocating after the first block. Zeroing makes
// samples a converter does not fill read as silence.
float* CVarnelVoiceChanger::Scratch(std::vector<float>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  std::fill_n(buffer.begin(), n, 0.0f);
  return buffer.data();
}

std::int32_t CVarnelVoiceChanger::Process(const float* in, std::uint64_t byte_length, float* out,
                                          std::uint64_t* out_length) {
  if (!in || !out) return -1;
  const std::uint64_t samples = byte_length / sizeof(float);
  if (samples > std::numeric_limits<std::uint32_t>::max()) return -1;
  const auto n = static_cast<std::uint32_t>(samples);
  // Reports the full input length even when the result is -1; the early argument checks return
  // without writing it.
  const auto finish = [&](std::int32_t result) {
    if (out_length) *out_length = byte_length;
    return result;
  };
  // Idle leaves out as the caller prepared it; any other state copies the input through. memmove
  // allows the buffers to overlap.
  const auto pass_or_leave = [&](std::int32_t state) {
    if (state != kIdle && in != out) std::memmove(out, in, std::size_t(n) * sizeof(float));
    return finish(0);
  };

  const std::int32_t state = state_.load();
  if (state != kReady) return pass_or_leave(state);
  const std::int32_t type = backend_type_.load();
  // Types 1 and 3 take any block length. The others need exactly input_pcm samples, and a mismatch
  // passes the input through, as kLoading does.
  if (type != 1 && type != 3 && n != params_.input_pcm.load()) {
    Print("\n\nsample_cnt = %u, input_pcm = %u!!!!\n\n", n, params_.input_pcm.load());
    return pass_or_leave(kLoading);
  }
  std::unique_lock<std::mutex> lock(core_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return finish(0);
  // A restart may have run between the state read and the lock.
  if (const std::int32_t now = state_.load(); now != kReady) return pass_or_leave(now);
  try {
    return finish(ConvertLocked(in, n, out));
  } catch (...) {
    PrintCurrentError("ProcAudioBuffer");
    return finish(-1);
  }
}

std::int32_t CVarnelVoiceChanger::ConvertLocked(const float* in, std::uint32_t n, float* out) {
  // 64-bit products avoid overflow for large n. A block of 9600 samples gives m = 3200 at 16 kHz
  // and k = 4800 at 24 kHz.
  const std::uint32_t m = static_cast<std::uint32_t>(std::uint64_t{n} * 16 / 48);
  const std::uint32_t k = static_cast<std::uint32_t>(std::uint64_t{m} * 24 / 16);
  // Read again under the core lock, so type and backend belong together even if a switch came
  // after Process read the type.
  const std::int32_t type = backend_type_.load();
  IVCInterface* backend = current_.load();

  // This backend takes the 48 kHz block directly, with no converter or denoiser.
  if (type == 2) {
    const std::int64_t t0 = NowNs();
    backend->Infer(in, out, n);
    backend_call_ns_.fetch_add(NowNs() - t0);
    return 0;
  }

  float* low = Scratch(buf16_, m);
  down_.Process(in, static_cast<int>(n), low, static_cast<int>(m));
  const bool denoise = denoiser_ && ((type == 1 && gtcrn_.qrtvc) || (type == 3 && gtcrn_.b2));
  if (denoise) {
    float* clean = Scratch(denoised_, m);
    denoiser_->Process(low, clean, static_cast<int>(m));
    low = clean;
  }

  if (type == 1) {
    float* high = Scratch(buf24_, k);
    const std::int64_t t0 = NowNs();
    qrtvc_.Convert16kTo24k(low, m, high, k);
    backend_call_ns_.fetch_add(NowNs() - t0);
    const std::size_t written = qrtvc_up_.Process(high, static_cast<int>(k), out, static_cast<int>(n));
    // Positions the converter did not reach are silence, never stale data.
    std::fill(out + std::min<std::size_t>(written, n), out + n, 0.0f);
    return 0;
  }

  // The remaining types get the 16 kHz signal, denoised for type 3 if its flag is set, brought
  // back to 48 kHz.
  float* wide = Scratch(buf48_, n);
  up16_.Process(low, static_cast<int>(m), wide, static_cast<int>(n));
  const std::int64_t t0 = NowNs();
  backend->Infer(wide, out, n);
  backend_call_ns_.fetch_add(NowNs() - t0);
  return 0;
}

}  // namespace qm::convbridge
