// Sound: control side (set-up, the voice chain, parameters, the VST route).
#include "Sound.h"

#include "audiocore/VoiceValue.h"

#include "common/Log.h"
#include "interfaces/VstProxy.h"
#include "Truncate.h"
#include "platform/Text.h"
#include "vst/VstFormat.h"

#include <cmath>
#include <cstring>
#include <exception>

using qmaudio::DSP;
using qmaudio::ParameterDesc;
using qmaudio::ParameterType;
using qmaudio::Result;

namespace {

// Reads the OS error at the moment of failure and logs it with the caller's line; the returned
// code is non-zero for callers that test it.
EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(0, ::qm::platform::LastError(), line, EngineResultKind::FAIL, SourceTag(__FILE__));
}
// Like Fail, but the audio library's own result travels in the code, so the log shows which call
// result caused it.
EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), ::qm::platform::LastError(), line,
                       EngineResultKind::FMOD_FAILED, SourceTag(__FILE__));
}
// A code built without a log line.
EngineResultCode Code(EngineResultKind kind, std::uint32_t line) {
  return MakeEngineResult(kind, line, ::qm::platform::LastError());
}

// Macros rather than functions, so that __LINE__ is the line of the failing check and not a line
// in the helpers.
#define QM_FAIL() Fail(__LINE__)
#define QM_FMOD_FAIL(r) FmodFail((r), __LINE__)

// Runs a removal, release or close call; an exception is logged.
template <typename F>
Result Guarded(F&& call, std::uint32_t line) {
  // An exception becomes ErrInternal, so teardown code handles a throwing call like one that
  // returned an error and carries on with its remaining steps.
  try {
    return call();
  } catch (const std::exception& e) {
    LogExceptionLine(::qm::platform::LastError(), line, SourceTag(__FILE__), e.what());
  } catch (...) {
    LogExceptionLine(::qm::platform::LastError(), line, SourceTag(__FILE__), "unknown exception(...)");
  }
  return Result::ErrInternal;
}
// The expression is wrapped in a lambda so that it runs inside Guarded's try block; evaluated as a
// plain argument it would throw before Guarded was entered.
#define QM_GUARDED(expr) Guarded([&] { return (expr); }, __LINE__)

// Logs a code that the VST service returned, split into its low result and OS error, under this
// file's line. The code itself is left for the caller to return.
void PassOn(EngineResultCode code, std::uint32_t line) {
  LogFailureLine('B', ResultLow(code), ResultOsError(code), line, SourceTag(__FILE__));
}

}  // namespace

// The noise manager gets a callback for objects it replaces. It looks at system_ when called, not
// when built, so it follows each later Init and Uninit.
Sound::Sound()
    : resource_tools_(eu_make<ResourceTools>()),
      noise_(eu_make<NoiseReductionManager>(EngineAiConfigPath(), [this](std::shared_ptr<void> object) {
        // The system's retire frees it once the mixer has left every block
        // that may read it; without a system no mixer runs.
        if (system_) system_->retire(std::move(object));
      })) {
  if (resource_tools_) resource_tools_->Init();
  // Built for the default rate first; PrepareNoiseReduction builds it again for the rate of the
  // sound that is opened.
  if (noise_) noise_->Build(qm::dsp::kSampleRate);
  latest_input_.Allocate(kBlockFrames);
}

// Uninit comes first, so the system is closed before the service pointer read by the mixer is
// cleared and this player's reference is dropped.
Sound::~Sound() {
  Uninit();
  auto service = Service();
  if (service) {
    LogMessageUtf8("[VstService] VstServiceVoice::Release: ref_count=%d", service->ReleaseAttached());
  }
  service_raw_.store(nullptr);
  {
    std::lock_guard<std::mutex> lock(service_mutex_);
    service_ = {};
  }
}

// Returns a counted copy taken under the lock, so the caller's service stays alive even if
// SetVstService replaces it meanwhile. Callers must not hold service_mutex_ already, as it would
// be locked twice.
eu_ptr<VstServiceVoice> Sound::Service() const {
  std::lock_guard<std::mutex> lock(service_mutex_);
  return service_;
}

// Empty when the resource table is not there, in which case Init sets no plug-in path.
std::string Sound::LibraryDir() const {
  if (!resource_tools_ || !resource_tools_->Table()) return {};
  return TResource::Utf8(resource_tools_->Table()->LibraryDir);
}

// Starts from a clean state by tearing down any earlier system, then creates and configures a new
// one. It opens no sound; a channel arrives later through SetOpened.
EngineResultCode Sound::Init() {
  Uninit();
  qmaudio::System* system = nullptr;
  Result r = qmaudio::System_Create(&system, qmaudio::kHeaderVersion);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  // Stored before the remaining set-up, so that if a later step fails the next Uninit still finds
  // the system and releases it.
  system_ = system;
  r = system_->setDSPBufferSize(kBlockFrames, 4);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  r = qm::vst::UseVstPlugins(system_);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  const std::string library = LibraryDir();
  if (!library.empty()) {
    r = system_->setPluginPath(library.c_str());
    if (r != Result::Ok) return QM_FMOD_FAIL(r);
  }
  return 0;
}

// Takes everything down from the inside out: effects, sound, plug-in handles, then the system.
// Failures are logged and not returned, so one bad step does not keep the rest from being
// released. It can run repeatedly, since the pointers it works on are cleared.
EngineResultCode Sound::Uninit() {
  if (open_ && channel_) {
    for (;;) {
      DSP* dsp = nullptr;
      // Index 1 is asked for again each time because a removal moves the next DSP down to it.
      // Index 0 is left in place.
      if (channel_->getDSP(1, &dsp) != Result::Ok || !dsp) break;
      const Result r = QM_GUARDED(channel_->removeDSP(dsp));
      if (r != Result::Ok) {
        QM_LOG_FAILURE('L', static_cast<std::uint32_t>(r));
        // A DSP that could not be removed would be returned at index 1 again, so going on would
        // never end.
        break;
      }
      const Result rr = QM_GUARDED(dsp->release());
      if (rr != Result::Ok) QM_LOG_FAILURE('L', static_cast<std::uint32_t>(rr));
    }
  }
  // The cache holds plain DSP pointers, which must not be used once the DSPs are released.
  dsp_cache_.clear();
  if (open_ && sound_) {
    QM_GUARDED(sound_->release());
  }
  sound_ = nullptr;
  channel_ = nullptr;
  open_ = false;
  input_dsp_ = nullptr;
  if (system_) {
    // Handles go before the system closes, so none outlives it.
    for (const auto& [type, handle] : plugin_handles_) {
      const Result r = QM_GUARDED(system_->unloadPlugin(handle));
      if (r != Result::Ok) QM_LOG_FAILURE('L', static_cast<std::uint32_t>(r));
    }
    plugin_handles_.clear();
    Result r = QM_GUARDED(system_->close());
    if (r != Result::Ok) QM_LOG_FAILURE('L', static_cast<std::uint32_t>(r));
    r = QM_GUARDED(system_->release());
    if (r != Result::Ok) QM_LOG_FAILURE('L', static_cast<std::uint32_t>(r));
    system_ = nullptr;
  }
  plugin_handles_.clear();
  WriteInputNotes();
  return 0;
}

void Sound::SetOpened(qmaudio::Sound* sound, qmaudio::Channel* channel) noexcept {
  sound_ = sound;
  channel_ = channel;
  // Both pointers are needed; with either one null the player counts as closed.
  open_ = sound && channel;
}

// Closes the sound but keeps the system and the effect cache. Unlike Uninit, it only removes the
// effects from the channel and does not release them, because dsp_cache_ still points to them for
// the next sound.
EngineResultCode Sound::CloseSound() {
  WriteInputNotes();
  if (!open_) return 0;
  for (;;) {
    DSP* dsp = nullptr;
    if (!channel_ || channel_->getDSP(1, &dsp) != Result::Ok || !dsp) break;
    const Result r = QM_GUARDED(channel_->removeDSP(dsp));
    if (r != Result::Ok) {
      QM_LOG_FAILURE('L', static_cast<std::uint32_t>(r));
      break;
    }
  }
  if (sound_) QM_GUARDED(sound_->release());
  // The input DSP is not in the cache, and InstallDenoiseDsp makes a new one each time, so this
  // one is released here.
  if (input_dsp_) QM_GUARDED(input_dsp_->release());
  input_dsp_ = nullptr;
  sound_ = nullptr;
  channel_ = nullptr;
  open_ = false;
  return 0;
}

// Level 4 means off. It sets the off flag and leaves the level holder at its last value, while
// level 2, say, clears the flag and is stored.
EngineResultCode Sound::SetNoiseReduction(std::int32_t level) {
  noise_reduction_off_.store(level == 4);
  if (noise_ && level != 4) noise_->LevelHolder().SetLevel(level);
  // The deep filter runs only in AI mode with voice changing on and noise reduction not off.
  // SetEnableVoiceChange applies the same rule, so the two must stay in step.
  if (noise_) noise_->SetDeepFilterEnabled(ai_mode_.load() && voice_change_.load() && !noise_reduction_off_.load());
  return 0;
}

// Replaces the current effects with those of the voice. With the VST service on, the local chain
// is emptied and the service gets the voice; otherwise BuildChain makes the effects in this
// process. With nothing open it returns success and does not keep the voice.
EngineResultCode Sound::SetVoice(eu_ptr<VoiceRecord> voice) {
  WriteInputNotes();
  if (!open_) return 0;
  if (vst_service_enabled_.load()) {
    EngineResultCode code = ClearChain();
    if (code) return code;
    auto service = Service();
    if (service) {
      code = service->SetVoice(voice, IsVoiceChangeActive());
      if (code) return code;
    }
    // Recorded only after the service took the voice, since RefreshVstServiceRoute looks at voice_
    // to decide the route.
    voice_ = voice;
  } else {
    EngineResultCode code = ClearChain();
    if (code) return code;
    code = BuildChain(voice);
    if (code) return code;
  }
  RefreshVstServiceRoute();
  return 0;
}

EngineResultCode Sound::SetVoiceVolume(float percent) {
  if (!open_ || !channel_) return QM_FAIL();
  // The channel takes a factor, so 100 becomes 1.0 and 50 becomes 0.5. The value is not clamped
  // here.
  const Result r = channel_->setVolume(static_cast<float>(static_cast<double>(percent) / 100.0));
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  return 0;
}

// Takes out the DSPs behind index 0 but does not release them, as the cache keeps them for reuse
// by a later voice. With 0, A, B in the channel, A goes first, then B moves to index 1 and goes
// too.
EngineResultCode Sound::ClearChain() {
  while (channel_) {
    DSP* dsp = nullptr;
    // Finding nothing at index 1 is the normal end of the loop, so it counts as success.
    if (channel_->getDSP(1, &dsp) != Result::Ok || !dsp) return 0;
    int type = 0;
    Result r = dsp->getType(&type);
    if (r != Result::Ok) return QM_FMOD_FAIL(r);
    r = QM_GUARDED(channel_->removeDSP(dsp));
    if (r != Result::Ok) return QM_FMOD_FAIL(r);
  }
  return 0;
}

// Adds one effect per entry, in the voice's order. A null voice fails before voice_ is touched.
EngineResultCode Sound::BuildChain(const eu_ptr<VoiceRecord>& voice) {
  if (!voice) return QM_FAIL();
  voice_ = voice;
  EngineResultCode result = 0;
  for (const VCVST& e : voice->entries) {
    const VCVST entry = e;
    result = AddEntryDsp(entry);
    // A failing entry is logged and the loop goes on, so the entries after it still get their
    // effects.
    if (result) QM_LOG_FAILURE('C', ResultLow(result));
  }
  return result;
}

// Sends one entry to where its effect lives. With the service on, it goes there whatever its type.
// Otherwise 37 and up is a plug-in file and 1 to 36 is built in; type 0 is tried as built in only
// if it names a file, and without one it adds nothing and returns 0.
EngineResultCode Sound::AddEntryDsp(const VCVST& entry) {
  EngineResultCode result = 0;
  if (vst_service_enabled_.load()) {
    // The service takes float values, so a true bool is sent as 1.0 and an integer 3 as 3.0. An
    // unknown kind is sent as 0.
    std::vector<VstServiceVoice::ParamItem> items;
    items.reserve(entry.params.size());
    for (const auto& [key, p] : entry.params) {
      float value = 0.0f;
      switch (p.kind) {
        case kVoiceValueBool: value = p.AsBool() ? 1.0f : 0.0f; break;
        case kVoiceValueInt: value = static_cast<float>(p.AsInt()); break;
        case kVoiceValueFloat: value = p.AsFloat(); break;
        default: break;
      }
      items.push_back({key, value});
    }
    auto service = Service();
    result = service ? service->AddVst(entry.type, entry.file, items) : QM_FAIL();
  } else if (entry.type >= 37) {
    result = AddPluginDsp(entry);
  } else if (entry.type >= 1 || entry.file[0] != 0) {
    result = AddBuiltinDsp(entry);
  }
  RefreshVstServiceRoute();
  return result;
}

// Remembers the values a new DSP starts with, so that ResetCachedDsp can restore them. It has to
// run before any voice parameter is set, or that voice's values would be taken for the defaults.
EngineResultCode Sound::RecordDefaults(std::uint32_t type, DSP* dsp) {
  auto entry = eu_make<DspCacheEntry>();
  if (!entry) return QM_FAIL();
  entry->dsp = dsp;
  int count = 0;
  if (dsp->getNumParameters(&count) != Result::Ok) return QM_FAIL();
  for (int i = 0; i < count; ++i) {
    qmaudio::VoiceValue v;
    bool carried = false;
    const Result r = qmaudio::readVoiceValue(dsp, i, &v, &carried);
    if (r != Result::Ok) return QM_FMOD_FAIL(r);
    // Parameters whose value is not carried are skipped, so a position in the list can differ from
    // the parameter's index. If parameter 1 of 0, 1, 2 is skipped, the list holds indexes 0 and 2,
    // and position 1 means parameter 2.
    if (!carried) continue;
    ParamDefault d;
    d.index = static_cast<std::uint32_t>(i);
    d.kind = v.kind;
    // The four raw bytes are kept as they are; kind tells how to read them back.
    std::memcpy(d.value, v.value, 4);
    entry->defaults.push_back(d);
  }
  // Stored only once the parameters have been read, so a failure leaves the cache as it was.
  dsp_cache_[type] = entry;
  return 0;
}

// Sets the parameters one by one and stops at the first that is refused; those set before it keep
// their new values.
EngineResultCode Sound::ApplyEntryParams(DSP* dsp, const VCVST& entry) {
  for (const auto& [key, p] : entry.params) {
    // The index is the key inside the value, not the key of the container.
    const int index = static_cast<int>(p.key);
    Result r;
    switch (p.kind) {
      case kVoiceValueBool: r = dsp->setParameterBool(index, p.AsBool()); break;
      case kVoiceValueInt: r = dsp->setParameterInt(index, p.AsInt()); break;
      // Any kind other than bool or int is set as a float.
      default: r = dsp->setParameterFloat(index, p.AsFloat()); break;
    }
    if (r != Result::Ok) {
      QM_LOG_FAILURE('B', static_cast<std::uint32_t>(r));
      return QM_FAIL();
    }
  }
  return 0;
}

// One DSP per type is kept across voices, so it is created on first use and taken from the cache
// after that.
EngineResultCode Sound::AddBuiltinDsp(const VCVST& entry) {
  if (!system_) return QM_FAIL();
  if (entry.type > kMaxBuiltinType) return QM_FAIL();
  if (dsp_cache_.count(entry.type)) return UseCachedDsp(entry);
  DSP* dsp = nullptr;
  const Result r = system_->createDSPByType(static_cast<int>(entry.type), &dsp);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  if (!dsp) return QM_FAIL();
  return UseNewDsp(entry, dsp);
}

// Loads the plug-in and creates its DSP on the first use of the type; later uses take the cached
// DSP without loading the file again.
EngineResultCode Sound::AddPluginDsp(const VCVST& entry) {
  if (!system_) return QM_FAIL();
  if (!resource_tools_) return QM_FAIL();
  if (!resource_tools_->Table()) return QM_FAIL();
  if (entry.type < kFirstPluginType) return QM_FAIL();
  if (dsp_cache_.count(entry.type)) return UseCachedDsp(entry);
  const std::u16string file(qm::platform::FixedView(entry.file));
  const std::string file_utf8 = qm::platform::WideToUtf8(file);
  // "<library>\<file>" must fit the path buffer whole; a cut path is never
  // loaded. The library folder's rule (System::setPluginPath) confines the
  // file to that folder.
  const std::u16string library(qm::platform::FixedView(resource_tools_->Table()->LibraryDir));
  // The 1 is for the separator, and the strict test leaves a unit for the terminator. A folder of
  // 200 units and a file of 59 make 260, so kPathUnits must be at least 261.
  if (library.empty() || library.size() + 1 + file.size() >= kPathUnits) return QM_FAIL();
  unsigned handle = 0;
  Result r = system_->loadPlugin(file_utf8.c_str(), &handle, 0);
  if (r != Result::Ok) {
    LogMessageUtf8("warnning, unsupport vst: %s", file_utf8.c_str());
    return QM_FMOD_FAIL(r);
  }
  DSP* dsp = nullptr;
  r = system_->createDSPByPlugin(handle, &dsp);
  if (r != Result::Ok) {
    // The handle is not in plugin_handles_ yet, so Uninit would not find it to unload it.
    system_->unloadPlugin(handle);
    return QM_FMOD_FAIL(r);
  }
  // A handle can be left from an earlier try that loaded the file but failed to record the
  // defaults, since the type is then not cached. It is unloaded unless the library gave the same
  // handle again.
  auto old = plugin_handles_.find(entry.type);
  if (old != plugin_handles_.end() && old->second != handle) system_->unloadPlugin(old->second);
  // Stored before the DSP is used, so Uninit unloads the plug-in even if a later step fails.
  plugin_handles_[entry.type] = handle;
  if (!dsp) return QM_FAIL();
  return UseNewDsp(entry, dsp);
}

// A DSP just made for the entry's type: its defaults recorded (it is
// released when that fails), then the entry's parameters, then the chain.
EngineResultCode Sound::UseNewDsp(const VCVST& entry, DSP* dsp) {
  const EngineResultCode code = RecordDefaults(entry.type, dsp);
  if (code) {
    // The cache did not take the DSP, so nothing else would release it. After this point the cache
    // has it, and a failure in ApplyAndInsert leaves it there for reuse.
    dsp->release();
    return code;
  }
  return ApplyAndInsert(dsp, entry);
}

// The type's cached DSP, reset to its recorded defaults, with the entry's
// parameters, into the chain.
EngineResultCode Sound::UseCachedDsp(const VCVST& entry) {
  const EngineResultCode code = ResetCachedDsp(entry.type);
  if (code) return code;
  return ApplyAndInsert(dsp_cache_[entry.type]->dsp, entry);
}

EngineResultCode Sound::ApplyAndInsert(DSP* dsp, const VCVST& entry) {
  // Parameters go in before the DSP joins the channel, so it does not enter the chain with the
  // previous values.
  const EngineResultCode code = ApplyEntryParams(dsp, entry);
  if (code) return code;
  return AddVoiceDsp(dsp);
}

// A cached DSP may still carry the values of the voice that used it last, so each recorded default
// is written back before the next voice sets its own.
EngineResultCode Sound::ResetCachedDsp(std::uint32_t type) {
  auto it = dsp_cache_.find(type);
  if (it == dsp_cache_.end() || !it->second) return QM_FAIL();
  DSP* dsp = it->second->dsp;
  if (!dsp) return QM_FAIL();
  Result r = dsp->reset();
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  EngineResultCode result = 0;
  for (const ParamDefault& d : it->second->defaults) {
    const int index = static_cast<int>(d.index);
    r = qmaudio::writeVoiceValue(dsp, index, d.kind, d.value);
    // One refused value does not stop the others from being restored, but the caller still gets a
    // failure.
    if (r != Result::Ok) result = QM_FAIL();
  }
  return result;
}

// Appends the DSP at the tail, so the effects stand in the order in which the entries were added.
EngineResultCode Sound::AddVoiceDsp(DSP* dsp) {
  if (!channel_) return Code(EngineResultKind::FAIL, __LINE__);
  // Bypass is set before the DSP is added, so with voice changing off the new effect is not heard
  // even briefly.
  Result r = dsp->setBypass(!voice_change_.load());
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  r = channel_->addDSP(qmaudio::DspTail, dsp);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  return 0;
}

// Sets the bypass of the DSPs behind index 0. Effects run only when on and preset_effects_ are
// both true; on with preset_effects_ false still bypasses them.
EngineResultCode Sound::ApplyBypass(bool on) {
  if (!open_ || !channel_) return QM_FAIL();
  int count = 0;
  Result r = channel_->getNumDSPs(&count);
  if (r != Result::Ok) return Code(EngineResultKind::FMOD_FAILED, __LINE__);
  for (int i = 1; i < count; ++i) {
    DSP* dsp = nullptr;
    r = channel_->getDSP(i, &dsp);
    if (r != Result::Ok || !dsp) return Code(EngineResultKind::FMOD_FAILED, __LINE__);
    r = dsp->setBypass(!on || !preset_effects_.load());
    if (r != Result::Ok) return Code(EngineResultKind::FMOD_FAILED, __LINE__);
  }
  return 0;
}

bool Sound::GetEnableVoiceChange() { return voice_change_.load(); }

// With store false the change reaches only the channel's effects: voice_change_, and with it
// GetEnableVoiceChange and the service route, keep the earlier setting.
EngineResultCode Sound::SetEnableVoiceChange(bool on, bool store) {
  if (store) {
    voice_change_.store(on);
    if (noise_) noise_->SetDeepFilterEnabled(ai_mode_.load() && on && !noise_reduction_off_.load());
  }
  // The result is dropped because having no open channel is no error here; the stored switch is
  // applied when AddVoiceDsp adds effects later.
  ApplyBypass(on);
  RefreshVstServiceRoute();
  return 0;
}

bool Sound::IsVoiceChangeActive() { return true; }

// Changes one parameter of a running effect. The service gets type and key as they are. Locally,
// key is a position in the recorded defaults, not a DSP parameter index: with defaults for
// parameters 0 and 2, key 1 changes parameter 2 and key 2 is refused.
EngineResultCode Sound::AdjustParamValue(std::uint32_t type, std::uint32_t key, float value) {
  if (vst_service_enabled_.load()) {
    auto service = Service();
    if (!service) return QM_FAIL();
    const EngineResultCode code = service->SetParam(type, key, value);
    if (code) PassOn(code, __LINE__);
    return code;
  }
  auto it = dsp_cache_.find(type);
  if (it == dsp_cache_.end() || !it->second) return QM_FAIL();
  const DspCacheEntry& entry = *it->second;
  if (key >= entry.defaults.size()) return QM_FAIL();
  if (!entry.dsp) return QM_FAIL();
  const ParamDefault& d = entry.defaults[key];
  const int index = static_cast<int>(d.index);
  Result r;
  switch (d.kind) {
    // Anything at least 0.0001 away from zero is true, so -1 is true while 0.00005 and NaN are
    // false.
    case kVoiceValueBool: r = entry.dsp->setParameterBool(index, std::fabs(static_cast<double>(value)) >= 0.0001); break;
    case kVoiceValueInt:
      // NaN has no integer.
      r = std::isnan(value) ? Result::ErrInvalidParam : entry.dsp->setParameterInt(index, engine::TruncateI32(value));
      break;
    default: r = entry.dsp->setParameterFloat(index, value); break;
  }
  if (r != Result::Ok) {
    QM_LOG_FAILURE('B', static_cast<std::uint32_t>(r));
    return QM_FAIL();
  }
  return 0;
}

// Switches one effect type on or off without taking it out of the chain. Locally the type only has
// to be in the cache. The route is refreshed on failure as well.
EngineResultCode Sound::EnableDsp(std::uint32_t type, bool enabled) {
  EngineResultCode result = 0;
  if (vst_service_enabled_.load()) {
    auto service = Service();
    if (!service) {
      result = QM_FAIL();
    } else {
      result = service->EnableVst(type, enabled);
      if (result) PassOn(result, __LINE__);
    }
  } else {
    auto it = dsp_cache_.find(type);
    if (it == dsp_cache_.end() || !it->second || !it->second->dsp) {
      result = QM_FAIL();
    } else if (it->second->dsp->setBypass(!enabled) != Result::Ok) {
      result = QM_FAIL();
    }
  }
  RefreshVstServiceRoute();
  return result;
}

// Makes the effect of this type the first one behind index 0. The service's proxy does the move
// when the service is on. Locally, with nothing open or the type not cached, the call changes
// nothing and returns 0.
EngineResultCode Sound::AdjustDspToHead(std::uint32_t type) {
  EngineResultCode result = 0;
  if (vst_service_enabled_.load()) {
    auto service = Service();
    if (!service) {
      result = QM_FAIL();
    } else {
      auto proxy = service->Proxy();
      if (!proxy) {
        result = QM_FAIL();
      } else {
        // Called before the move so that the proxy is checked first.
        service->EnsureAlive();
        if (proxy->moveVstToHead(static_cast<std::int32_t>(type)) != 0) result = QM_FAIL();
      }
    }
  } else if (open_ && channel_ && dsp_cache_.count(type) && dsp_cache_[type]) {
    DSP* target = dsp_cache_[type]->dsp;
    int count = 0;
    Result r = channel_->getNumDSPs(&count);
    if (r != Result::Ok) {
      result = QM_FMOD_FAIL(r);
    } else {
      std::vector<DSP*> others;
      bool found = false, first = false;
      // Sorts the chain into the target and the others, whose order is kept. Nothing is changed in
      // this pass, so an error here leaves the chain whole.
      for (int i = 1; i < count && !result; ++i) {
        DSP* dsp = nullptr;
        r = channel_->getDSP(i, &dsp);
        if (r != Result::Ok) {
          result = QM_FMOD_FAIL(r);
        } else if (dsp == target) {
          found = true;
          first = i == 1;
        } else {
          others.push_back(dsp);
        }
      }
      if (!result && found && !first) {
        // The target stays put while the others are removed and added again at the tail. A chain
        // of 0, A, B, T, C becomes 0, T and then 0, T, A, B, C.
        for (DSP* dsp : others) {
          r = channel_->removeDSP(dsp);
          if (r != Result::Ok) {
            result = QM_FMOD_FAIL(r);
            break;
          }
        }
        for (std::size_t i = 0; !result && i < others.size(); ++i) {
          r = channel_->addDSP(qmaudio::DspTail, others[i]);
          if (r != Result::Ok) result = QM_FMOD_FAIL(r);
        }
      }
    }
  }
  RefreshVstServiceRoute();
  return result;
}

// Works out afresh whether the mixer should send audio through the VST service. Any unmet
// condition returns from the lambda with route still false. The lock covers both the checks and
// the store, so a slower call cannot overwrite a newer answer with an old one.
void Sound::RefreshVstServiceRoute() {
  std::lock_guard<std::mutex> lock(route_mutex_);
  bool route = false;
  [&] {
    if (!vst_service_enabled_.load()) return;
    auto service = Service();
    if (!service) return;
    if (!service->IsRunning() || !service->IsActive()) return;
    // During a pending switch the proxy is not asked whether it is alive, so the route can stay on
    // through the change.
    if (!service->IsSwitchPending()) {
      auto proxy = service->Proxy();
      if (!proxy || !proxy->isAlive()) return;
    }
    if (!voice_change_.load()) return;
    // A running AI voice with a voice selected takes the place of the VST route.
    if (ai_mode_.load() && vvc_.IsRunning() && vvc_.IsVoiceSelected()) return;
    if (!voice_ || voice_->entries.empty()) return;
    if (!VstRouteAllowed()) return;
    route = true;
  }();
  // A single store of the final answer, so a reader does not see the false that route starts with.
  vst_route_.store(route, std::memory_order_release);
}

// Swaps the service this player uses and moves its attached count along: the old service loses one
// and the new one gains one. A null service just detaches the old one.
EngineResultCode Sound::SetVstService(eu_ptr<VstServiceVoice> service) {
  {
    std::lock_guard<std::mutex> lock(service_mutex_);
    if (service_) {
      LogMessageUtf8("[VstService] VstServiceVoice::Release: ref_count=%d", service_->ReleaseAttached());
    }
    // The mixer sees the new voice first; the old holder goes to the
    // system's retire, so a block still inside the old voice finishes
    // before this player's reference is dropped.
    service_raw_.store(service.get(), std::memory_order_release);
    // The heap copy is one more reference to the old service, so it outlives the assignment below
    // until the system lets the holder go.
    if (service_ && system_) system_->retire(std::make_shared<eu_ptr<VstServiceVoice>>(service_));
    service_ = service;
    if (service_) {
      LogMessageUtf8("[VstService] VstServiceVoice::AddRef: ref_count=%d", service_->AddAttached());
    }
  }
  // Must stay outside the block above, because it calls Service, which locks service_mutex_ again.
  RefreshVstServiceRoute();
  return 0;
}

// The service is marked active only after a successful start, and the route is refreshed last
// because it needs both the running and the active state.
EngineResultCode Sound::StartVstService() {
  auto service = Service();
  if (!service) return QM_FAIL();
  const EngineResultCode code = service->Start();
  if (code == 0) service->SetActive(true);
  RefreshVstServiceRoute();
  return code;
}

// Drops this player's attachment and stops the service only when no attachment is left: a count
// going from 2 to 1 keeps it running, and from 1 to 0 calls Stop. Without a service there is
// nothing to do, which counts as success.
EngineResultCode Sound::StopVstService() {
  auto service = Service();
  if (!service) return 0;
  const std::int32_t count = service->ReleaseAttached();
  LogMessageUtf8("[VstService] VstServiceVoice::Release: ref_count=%d", count);
  EngineResultCode result = 0;
  if (count == 0) {
    result = service->Stop();
    LogMessageUtf8("[Sound] StopVstService: ref_count=0, service stopped");
  } else {
    LogMessageUtf8("[Sound] StopVstService: ref_count=%d, service kept running", count);
    service->SetActive(false);
  }
  RefreshVstServiceRoute();
  return result;
}

// Null both for a type that was not cached and for an entry without a DSP.
DSP* Sound::CachedDsp(std::uint32_t type) const {
  const DspCacheEntry* e = CacheEntry(type);
  return e ? e->dsp : nullptr;
}

// The pointer belongs to the cache and must not be kept past Uninit, which clears it, or past a
// new RecordDefaults for the same type, which replaces the entry.
const DspCacheEntry* Sound::CacheEntry(std::uint32_t type) const {
  auto it = dsp_cache_.find(type);
  return it == dsp_cache_.end() ? nullptr : it->second.get();
}

// Rebuilds noise reduction for the sound's own rate, so it needs an open sound. The rate is cut to
// a whole number, 44100.0 giving 44100.
EngineResultCode Sound::PrepareNoiseReduction() {
  if (!system_ || !noise_ || !open_ || !sound_) return QM_FAIL();
  qmaudio::SoundType type;
  qmaudio::SoundFormat format;
  int channels = 0, bits = 0;
  Result r = sound_->getFormat(&type, &format, &channels, &bits);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  float frequency = 0;
  int priority = 0;
  r = sound_->getDefaults(&frequency, &priority);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  return noise_->Build(static_cast<int>(frequency));
}

// Puts this player's own DSP between the channel's head and the head's first input, so the sound
// passes through DenoiseDspRead before it leaves the channel.
EngineResultCode Sound::InstallDenoiseDsp() {
  if (!system_ || !channel_) return QM_FAIL();
  // The exchange buffer exists before the mixer can reach the input path.
  if (!exchange_) {
    // Zero-filled, and kept for later calls. If memory is short the failure is only logged and the
    // installation goes on.
    exchange_.reset(new (std::nothrow) float[kBlockFrames]());
    if (!exchange_) LogMessageUtf8("[VstService] Sound::DspMicphoneInput: Failed to allocate temporary buffer");
  }
  // Noise reduction is ready before the DSP is wired in, as the mixer may call the read function
  // from then on.
  EngineResultCode code = PrepareNoiseReduction();
  if (code) return code;
  qmaudio::DspDescription desc{};
  // Copies at most one less than the array size; desc starts out zeroed, so the name stays
  // terminated.
  std::strncpy(desc.name, kInputDspName, sizeof(desc.name) - 1);
  desc.version = 0x00010000;
  desc.numInputBuffers = 1;
  desc.numOutputBuffers = 1;
  desc.read = &Sound::DenoiseDspRead;
  // The read function is static, so the player is handed over through userData.
  desc.userData = this;
  DSP* dsp = nullptr;
  Result r = system_->createDSP(&desc, &dsp);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  // Kept before the wiring starts, so CloseSound can release the DSP even if a step below fails.
  input_dsp_ = dsp;
  DSP* head = nullptr;
  DSP* first = nullptr;
  // The first input is unhooked from the head before the new DSP goes in; if it stayed connected,
  // the head would also mix the unprocessed signal. The path becomes first, dsp, head.
  if ((r = channel_->getDSP(qmaudio::DspHead, &head)) != Result::Ok) return QM_FMOD_FAIL(r);
  if ((r = head->getInput(0, &first)) != Result::Ok) return QM_FMOD_FAIL(r);
  if ((r = head->disconnectFrom(first)) != Result::Ok) return QM_FMOD_FAIL(r);
  if ((r = head->addInput(dsp)) != Result::Ok) return QM_FMOD_FAIL(r);
  if ((r = dsp->addInput(first)) != Result::Ok) return QM_FMOD_FAIL(r);
  if ((r = dsp->setBypass(false)) != Result::Ok) return QM_FMOD_FAIL(r);
  // Activated last, when both of its connections are in place.
  if ((r = dsp->setActive(true)) != Result::Ok) return QM_FMOD_FAIL(r);
  return 0;
}
