// libConvBridge.so's one export and the object behind IConvBridge64. Every
// slot catches what its call raises: no exception leaves the library.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "convbridge/bridge/Print.h"
#include "convbridge/bridge/VoiceChanger.h"
#include "interfaces/ConvBridge.h"

namespace qm::convbridge {

namespace {

// Must run inside a catch block: it rethrows the current exception to tell a std::exception, whose
// text it prints, from anything else.
void PrintCurrentError(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ConvBridge %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "ConvBridge %s: unknown error\n", where);
  }
}

// Runs a slot's body and turns any exception into `failed`, after printing it under the slot's
// name. The function is noexcept, so anything escaping the handler itself would end the process.
template <typename Body>
auto Guarded(const char* where, std::int32_t failed, Body&& body) noexcept -> std::int32_t {
  try {
    return body();
  } catch (...) {
    PrintCurrentError(where);
    return failed;
  }
}

// Copies `text` without a terminator when the capacity in *len holds it.
bool CopyText(const std::string& text, char* buffer, std::uint32_t* len) {
  // *len is capacity on entry and length on return. A 5-byte text with *len 16 copies five bytes
  // and sets *len to 5; with *len 4 nothing is written and *len stays 4, so the caller does not
  // learn the size needed.
  if (!buffer || !len || *len < text.size()) return false;
  std::memcpy(buffer, text.data(), text.size());
  *len = static_cast<std::uint32_t>(text.size());
  return true;
}

// The object behind the interface, a thin layer over core_. Setters put numbers into
// core_.params() with store() and touch texts only under text_mutex(). Pitch, crossfade window and
// the volume switch are also pushed on by an Apply call, while the other numeric setters here only
// leave their value in the parameters.
class CConvBridge64 final : public IConvBridge64 {
 public:
  std::int32_t Reserved1() override { return 0; }

  std::int32_t SetModel(const char* model_path, const char* hubert_path, std::uint32_t model_version,
                        std::uint32_t model_samplerate, std::int32_t backend) override {
    return Guarded("SetModel", -1, [&] {
      return core_.SetModel(model_path, hubert_path, model_version, model_samplerate, backend);
    });
  }

  std::int32_t SetPitch(std::int32_t semitones) override {
    return Guarded("SetPitch", -1, [&] {
      // Stored first because ApplyPitch takes no argument: the new value has to be in the
      // parameters before the call.
      core_.params().pitch.store(semitones);
      Print("\n\n Set pitch = %d\n\n", semitones);
      core_.ApplyPitch();
      return 0;
    });
  }

  std::int32_t Reserved2() override { return 0; }

  std::int32_t SetF0Method(const char* name) override {
    // Assigning a null pointer to a std::string is undefined, so null is refused before the lock
    // is taken.
    if (!name) return -1;
    return Guarded("SetF0Method", -1, [&] {
      // f0_method is a string that GetF0Method copies under the same mutex; without it a reader
      // could meet a half-changed text.
      std::lock_guard<std::mutex> lock(core_.text_mutex());
      core_.params().f0_method = name;
      return 0;
    });
  }

  std::int32_t Reserved3() override { return 0; }

  std::int32_t SetBlockTime(float seconds) override {
    ConvParams& p = core_.params();
    p.block_time.store(seconds);
    // The sample count is worked out from the rate stored at this moment. A later change of
    // samplerate does not pass through here, so this slot alone does not keep the two in step; the
    // crossfade, sola and extra setters work the same way.
    p.input_pcm.store(SampleCount(p.samplerate.load(), seconds));
    Print("\n\nSet block time = %f input pcm = %u\n\n", static_cast<double>(seconds), p.input_pcm.load());
    return 0;
  }

  std::int32_t SetCrossFadeTime(float seconds) override {
    ConvParams& p = core_.params();
    p.crossfade_time.store(seconds);
    p.cross_fade_size.store(SampleCount(p.samplerate.load(), seconds));
    Print("\n\nSet crossfade time = %f crossfade size = %u\n\n", static_cast<double>(seconds),
          p.cross_fade_size.load());
    return 0;
  }

  std::int32_t SetSolaSearchTime(float seconds) override {
    ConvParams& p = core_.params();
    p.sola_search_time.store(seconds);
    // Unlike SetExtraTime, this setter has no range test: the seconds go to SampleCount as given.
    p.sola_search_size.store(SampleCount(p.samplerate.load(), seconds));
    Print("\n\nSet sola search size %u\n\n", p.sola_search_size.load());
    return 0;
  }

  // The delay stays at its default.
  std::int32_t SetDelayTime(float) override { return 0; }

  std::int32_t SetExtraTime(float seconds) override {
    // Written as a negated range so that NaN is refused too. 3.0 is accepted, 0 is not, and a
    // refused value leaves both the time and the size as they were.
    if (!(seconds > 0.0f && seconds <= 3.0f)) return -1;
    ConvParams& p = core_.params();
    p.extra_time.store(seconds);
    p.extra_size.store(SampleCount(p.samplerate.load(), seconds));
    Print("\n\nSet extra time = %f, extra size = %u\n\n", static_cast<double>(seconds), p.extra_size.load());
    return 0;
  }

  std::int32_t SetNoiseScale(float value) override {
    // Nothing is applied from here; the slot stores the value and reports it.
    core_.params().noise_scale.store(value);
    Print("\n\nSet noise scale %f\n\n", static_cast<double>(value));
    return 0;
  }

  std::int32_t SetInputEnhancement(float value) override {
    core_.params().input_enhancement.store(value);
    Print("\n\nSet input enhancement %f\n\n", static_cast<double>(value));
    return 0;
  }

  std::int32_t SetNoiseReduce(std::int32_t value) override {
    core_.params().noise_reduce.store(value);
    Print("\n\nSet noise reduce %d\n\n", value);
    return 0;
  }

  std::int32_t SetGpuNo(std::uint32_t gpu) override {
    core_.params().gpu_no.store(gpu);
    Print("\n\nSet gpu_no = %u\n\n", gpu);
    return 0;
  }

  std::int32_t SetCrossFadeWindow(std::uint32_t type) override {
    return Guarded("SetCrossFadeWindow", -1, [&] {
      // As with the pitch, the type must be stored before the argument-less Apply call.
      core_.params().crossfade_window.store(type);
      core_.ApplyCrossFadeWindow();
      return 0;
    });
  }

  std::int32_t SetSpareLevel(std::int32_t level) override {
    core_.params().spare_level.store(level);
    return 0;
  }

  std::int32_t EnableVolume(std::int32_t on) override {
    return Guarded("EnableVolume", -1, [&] {
      // Kept as the caller's integer, not reduced to 0 or 1.
      core_.params().enable_volume.store(on);
      core_.ApplyEnableVolume();
      return 0;
    });
  }

  // An exception gives -2 here and in Start, where the other guarded slots give -1.
  std::int32_t Restart() override { return Guarded("Restart", -2, [&] { return core_.Restart(); }); }

  std::int32_t GetModelPaths(char* model, std::uint32_t* model_len, char* hubert,
                             std::uint32_t* hubert_len) override {
    // One lock spans both copies, so a writer holding the same mutex cannot change one path
    // between them and leave the caller with a mismatched pair.
    std::lock_guard<std::mutex> lock(core_.text_mutex());
    return CopyPathsLocked(model, model_len, hubert, hubert_len) ? 0 : -1;
  }

  std::int32_t GetModelInfo(char* model, std::uint32_t* model_len, char* hubert, std::uint32_t* hubert_len,
                            std::int32_t* model_version, std::int32_t* model_sample_rate) override {
    // The number pointers are checked before any text is copied, and the texts before the numbers
    // are written, so a refused call leaves all the outputs untouched.
    if (!model_version || !model_sample_rate) return -1;
    std::lock_guard<std::mutex> lock(core_.text_mutex());
    if (!CopyPathsLocked(model, model_len, hubert, hubert_len)) return -1;
    *model_version = static_cast<std::int32_t>(core_.params().model_version.load());
    *model_sample_rate = static_cast<std::int32_t>(core_.params().model_samplerate.load());
    return 0;
  }

  std::int32_t GetPitch(std::int32_t* semitones) override {
    // A null pointer is accepted and still answered with 0, as in GetExtraTime; GetModelInfo
    // refuses null with -1.
    if (semitones) *semitones = core_.params().pitch.load();
    return 0;
  }

  std::int32_t Reserved4() override { return 0; }

  std::int32_t GetExtraTime(float* seconds) override {
    if (seconds) *seconds = core_.params().extra_time.load();
    return 0;
  }

  std::int32_t Reserved5() override { return 0; }

  std::int32_t GetF0Method(char* name, std::uint32_t* len) override {
    std::lock_guard<std::mutex> lock(core_.text_mutex());
    return CopyText(core_.params().f0_method, name, len) ? 0 : -1;
  }

  std::int32_t GetSpareText(char* text, std::uint32_t* len) override {
    std::lock_guard<std::mutex> lock(core_.text_mutex());
    return CopyText(core_.params().spare_text, text, len) ? 0 : -1;
  }

  bool IsAvailable() override { return true; }

  std::int32_t Start() override { return Guarded("Start", -2, [&] { return core_.Start(); }); }

  // Nothing that processing depends on changes.
  std::int32_t Stop() override { return -10; }

  std::int32_t ProcAudioBuffer(std::int32_t, std::uint32_t count, const float* in, float* out) override {
    return Guarded("ProcAudioBuffer", -1, [&] {
      std::uint64_t length = 0;
      // The core counts bytes, the interface samples: 480 samples become 1920 bytes. Widening
      // before the multiplication keeps a count of 2^30 or more from wrapping in 32 bits. The
      // length the core reports stays in a local and is not passed to the caller.
      return core_.Process(in, std::uint64_t{count} * sizeof(float), out, &length);
    });
  }

  void Release() override {
    try {
      // Matches the new in CreateConvBridge. The object and its core are gone afterwards, so the
      // caller must not use the pointer again.
      delete this;
    } catch (...) {
      PrintCurrentError("Release");
    }
  }

  std::int32_t SwitchMode(std::uint8_t flag) override {
    // Any nonzero flag means true.
    return Guarded("SwitchMode", -1, [&] { return core_.SwitchMode(flag != 0); });
  }

 private:
  // Private, so that code outside the class cannot delete a CConvBridge64 or place one on the
  // stack; its life ends through Release.
  ~CConvBridge64() = default;

  // Both texts or nothing: the capacities are checked first.
  bool CopyPathsLocked(char* model, std::uint32_t* model_len, char* hubert, std::uint32_t* hubert_len) {
    // The caller holds text_mutex(). CopyText alone would write the model path before finding the
    // hubert buffer too small: with paths of 20 and 30 bytes and capacities of 64 and 16, this
    // test refuses the call while both buffers and lengths are still unchanged.
    const ConvParams& p = core_.params();
    if (!model || !model_len || !hubert || !hubert_len || *model_len < p.model_path.size() ||
        *hubert_len < p.hubert_path.size()) {
      return false;
    }
    return CopyText(p.model_path, model, model_len) && CopyText(p.hubert_path, hubert, hubert_len);
  }

  // Held by value, so its constructor runs inside CreateConvBridge's try block and its destructor
  // runs inside Release.
  CVarnelVoiceChanger core_;
};

}  // namespace

}  // namespace qm::convbridge

// A construction that fails (an ai_config.json that is present but not
// JSON, memory) is printed and answered with null.
extern "C" __attribute__((visibility("default"))) IConvBridge64* CreateConvBridge() {
  // If the constructor throws, the language frees the memory of the new expression, so returning
  // null leaks nothing. On success the caller owns the object and gives it up with Release.
  try {
    return new qm::convbridge::CConvBridge64();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CreateConvBridge: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "CreateConvBridge: unknown error\n");
  }
  return nullptr;
}
