/*
 * Keeps a chain of effect units on one audio channel and swaps it when the voice changes. AddDsp
 * sends an entry down the built-in or the plug-in path; both need the system made by Init, take
 * the unit from dsp_cache_ when its type is there or else make one and record its values with
 * Capture, write the entry's values over it and end in AddVoiceDsp. SetVoice takes units off the
 * channel but leaves them cached, so a later voice can use them again. No method here takes a
 * lock, so callers have to keep their calls from overlapping.
 */
#include "VstServiceSound.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "VstServiceLog.h"
#include "audiocore/VoiceValue.h"
#include "common/Log.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "vst/VstFormat.h"

using qmaudio::DSP;
using qmaudio::ParameterDesc;
using qmaudio::ParameterType;
using qmaudio::Result;

namespace VstService {
namespace {

const std::string kTag = SourceTag(__FILE__);

// For failures without an audio-core result: the first argument is 0 and the kind is FAIL.
// FmodFail passes the core's result along instead.
EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(0, qm::platform::LastError(), line, EngineResultKind::FAIL, kTag);
}
EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), qm::platform::LastError(), line, EngineResultKind::FMOD_FAILED,
                       kTag);
}
void LogLine(char form, std::uint32_t c, std::uint32_t line) {
  LogFailureLine(form, c, qm::platform::LastError(), line, kTag);
}

// Macros, so that __LINE__ is the line of the failing call and not one inside the helpers.
#define QM_FAIL() Fail(__LINE__)
#define QM_FMOD_FAIL(r) FmodFail((r), __LINE__)
#define QM_LOG_LINE(form, c) LogLine((form), static_cast<std::uint32_t>(c), __LINE__)

// A removing, releasing or unloading call; an exception out of it is logged
// and counts as a failure.
template <typename F>
Result Guarded(F&& call, std::uint32_t line) {
  try {
    return call();
  } catch (const std::exception& e) {
    LogExceptionLine(qm::platform::LastError(), line, kTag, e.what());
  } catch (...) {
    LogExceptionLine(qm::platform::LastError(), line, kTag, "unknown exception(...)");
  }
  // A thrown exception comes back as an ordinary failure, so the caller's test against Ok covers
  // both cases.
  return Result::ErrInternal;
}
#define QM_GUARDED(expr) Guarded([&] { return (expr); }, __LINE__)

std::string NameOf(DSP* dsp) {
  char name[33] = {};
  if (!dsp || dsp->getInfo(name, nullptr, nullptr) != Result::Ok || !name[0]) return "(unknown)";
  return name;
}


}  // namespace

// The result of tools_->Init is not kept. Code that needs the folder table therefore tests tools_
// and Folders() itself, as Init and AddVstDsp do.
Sound::Sound() : tools_(eu_make<QMTools>()) {
  if (tools_) tools_->Init(eu_ptr<ILock>());
}

Sound::~Sound() { Uninit(); }

EngineResultCode Sound::Init() {
  VST_LOG_INFO("Sound::Init", "starting");
  // Starting from a full Uninit makes a repeated Init begin without old units, plug-in handles or
  // system.
  EngineResultCode code = Uninit();
  if (code) return code;
  qmaudio::System* system = nullptr;
  Result r = qmaudio::System_Create(&system, qmaudio::kHeaderVersion);
  if (r != Result::Ok) {
    code = QM_FMOD_FAIL(r);
  } else {
    // Stored as soon as it exists, so when a later step fails the system stays in the member, and
    // the next Uninit, from Init or the destructor, releases it.
    system_ = system;
    r = system_->setDSPBufferSize(kBlock, 2);
    if (r != Result::Ok) code = QM_FMOD_FAIL(r);
  }
  // Plug-in files come from the library folder alone, under its path rule.
  if (!code && (r = qm::vst::UseVstPlugins(system_)) != Result::Ok) code = QM_FMOD_FAIL(r);
  if (!code && tools_ && tools_->Folders()) {
    const std::string library = tools_->Folders()->Utf8(TResource::kLibrary);
    // AddVstDsp later passes loadPlugin the bare file name, which is looked up relative to this
    // folder. An empty library entry leaves the path unset.
    if (!library.empty() && (r = system_->setPluginPath(library.c_str())) != Result::Ok) code = QM_FMOD_FAIL(r);
  }
  if (code) VST_LOG_ERROR("Sound::Init", "failed, error code: %d", static_cast<int>(ResultLow(code)));
  return code;
}

EngineResultCode Sound::Uninit() {
  VST_LOG_INFO("Sound::Uninit", "starting");
  if (channel_ && open_) {
    int count = 0;
    if (channel_->getNumDSPs(&count) == Result::Ok) {
      // Walks from the last index down, since removing a unit shifts those behind it: with indexes
      // 0 to 3, taking out 3 leaves 0 to 2 where they were.
      for (int i = count - 1; i >= 0; --i) {
        DSP* dsp = nullptr;
        if (channel_->getDSP(i, &dsp) != Result::Ok || !dsp) continue;
        if (QM_GUARDED(channel_->removeDSP(dsp)) != Result::Ok) continue;   // the fader stays
        QM_GUARDED(dsp->release());
      }
    }
  }
  // Cached units outside the chain go with the system.
  dsp_cache_.clear();
  if (open_) {
    VST_LOG_INFO("Sound::Uninit", "Releasing Sound resources");
    channel_ = nullptr;
    open_ = false;
  }
  if (system_) {
    // Plug-ins are unloaded while the system still exists, because the handles belong to it. A
    // failure in this block is logged and the teardown goes on, so Uninit ends with 0 in either
    // case.
    for (const auto& [type, handle] : plugin_handles_) {
      const Result r = QM_GUARDED(system_->unloadPlugin(handle));
      if (r != Result::Ok) QM_LOG_LINE('L', r);
    }
    plugin_handles_.clear();
    Result r = QM_GUARDED(system_->close());
    if (r != Result::Ok) QM_LOG_LINE('L', r);
    r = QM_GUARDED(system_->release());
    if (r != Result::Ok) QM_LOG_LINE('L', r);
    system_ = nullptr;
  }
  channel_ = nullptr;
  return 0;
}

// Empties the channel but releases no unit: they remain in dsp_cache_ for a later use. Index 1 is
// asked for again and again because each removal moves the next unit there; the unit at index 0
// stays. A failed removal ends the loop, which would otherwise meet the same unit forever.
EngineResultCode Sound::CloseSound() {
  if (!open_) return 0;
  for (;;) {
    DSP* dsp = nullptr;
    if (!channel_ || channel_->getDSP(1, &dsp) != Result::Ok || !dsp) break;
    const Result r = QM_GUARDED(channel_->removeDSP(dsp));
    if (r != Result::Ok) {
      QM_LOG_LINE('L', r);
      break;
    }
  }
  channel_ = nullptr;
  open_ = false;
  return 0;
}

// Without an open sound the voice is not stored either. Otherwise the old units leave the channel
// before the new entries are added, so a type used by both voices is reset and added again, not
// doubled.
EngineResultCode Sound::SetVoice(eu_ptr<VoiceRecord> voice) {
  if (!open_) return 0;
  const EngineResultCode code = RemoveAllDsps();
  if (code) return code;
  return AddVoiceEntries(voice);
}

EngineResultCode Sound::SetVoiceVolume(float percent) {
  if (!open_ || !channel_) return QM_FAIL();
  // 100 percent is a factor of 1.0, and 150 gives 1.5; no range is checked here.
  const Result r = channel_->setVolume(static_cast<float>(static_cast<double>(percent) / 100.0));
  return r == Result::Ok ? 0 : QM_FMOD_FAIL(r);
}

// `slot` counts the values recorded by Capture, not the unit's own parameters. If parameter 1 is a
// data parameter and was passed over, slot 1 is parameter 2, which p.index tells. GetParamValue
// takes the unit's own index instead.
EngineResultCode Sound::AdjustParamValue(std::uint32_t type, std::uint32_t slot, float value) {
  auto it = dsp_cache_.find(type);
  if (it == dsp_cache_.end() || !it->second) return QM_FAIL();
  const DspCacheEntry& entry = *it->second;
  if (slot >= entry.defaults.size()) return QM_FAIL();
  const DspParamDefault& p = entry.defaults[slot];
  if (!entry.dsp) return QM_FAIL();
  Result r;
  switch (p.kind) {
    // A switch counts as on from a distance of about 0.0001 from zero, so 0.00005 is off and -1 is
    // on. Whole-number parameters drop the fraction towards zero: -2.7 becomes -2.
    case kVoiceValueBool: r = entry.dsp->setParameterBool(p.index, std::fabs(double(value) - 0.0) >= 1e-4); break;
    case kVoiceValueInt: r = entry.dsp->setParameterInt(p.index, static_cast<int>(std::trunc(value))); break;
    default: r = entry.dsp->setParameterFloat(p.index, value); break;
  }
  return r == Result::Ok ? 0 : QM_FAIL();
}

bool Sound::GetEnableVoiceChange() { return voice_change_; }

// With `store` the choice also holds for units added later, since AddVoiceDsp reads voice_change_;
// without it only the units cached now change. Bypass is the opposite of `on`. With no sound open
// the choice is still stored, a failure is reported and 0 is returned.
EngineResultCode Sound::SetEnableVoiceChange(bool on, bool store) {
  if (store) voice_change_ = on;
  if (!open_) {
    QM_FAIL();
    return 0;
  }
  for (auto& [type, entry] : dsp_cache_) {
    if (!entry || !entry->dsp) continue;
    if (entry->dsp->setBypass(!on) != Result::Ok) break;
  }
  return 0;
}

EngineResultCode Sound::DspMicphoneInput(std::uint32_t channels, const float* in, float* out, std::uint32_t length) {
  VST_LOG_INFO("Sound::DspMicphoneInput", "starting");
  if (channels == 0 || length % channels != 0 || length != kBlock || !in || !out) return QM_FAIL();
  // Only the first channel of each frame is taken, and the loop below writes it to every output
  // channel. All input is read before the first output is written, so `in` and `out` may be the
  // same buffer.
  for (std::uint32_t f = 0; f < kBlock; ++f) input_block_[f] = in[f * channels];
  std::memcpy(voice_block_, input_block_, sizeof input_block_);
  std::memcpy(output_block_, input_block_, sizeof input_block_);
  for (std::uint32_t f = 0; f < kBlock; ++f)
    for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = output_block_[f];
  return 0;
}

EngineResultCode Sound::AddDsp(const VCVST& entry) {
  VST_LOG_INFO("Sound::AddDsp", "starting, VST type: %u", entry.type);
  // Types above kMaxBuiltinType are plug-in files. Type 0 without a file name is an empty entry,
  // and skipping it counts as success.
  if (entry.type > kMaxBuiltinType) return AddVstDsp(entry);
  if (entry.type >= 1 || entry.file[0] != 0) return AddBuiltinDsp(entry);
  return 0;
}

// The entry enters the cache only after every parameter was read, so a failure midway leaves the
// cache as it was. On failure the unit still belongs to the caller, which releases it.
EngineResultCode Sound::Capture(std::uint32_t type, DSP* dsp) {
  int count = 0;
  if (dsp->getNumParameters(&count) != Result::Ok) return QM_FAIL();
  auto entry = eu_make<DspCacheEntry>();
  if (!entry) return QM_FAIL();
  entry->dsp = dsp;
  for (int i = 0; i < count; ++i) {
    qmaudio::VoiceValue v;
    bool carried = false;
    const Result r = qmaudio::readVoiceValue(dsp, i, &v, &carried);
    if (r != Result::Ok) return QM_FMOD_FAIL(r);
    if (!carried) continue;   // data parameters are not captured
    DspParamDefault d;
    // The real index is kept because passed-over parameters make positions in `defaults` differ
    // from it.
    d.index = i;
    d.kind = static_cast<std::int32_t>(v.kind);
    std::memcpy(d.value, v.value, 4);
    entry->defaults.push_back(d);
  }
  dsp_cache_[type] = entry;
  return 0;
}

// The first value the unit refuses ends the loop and is logged; the later ones are not written.
// The caller is not told and still adds the unit.
void Sound::ApplyEntryParams(DSP* dsp, const VCVST& entry) {
  for (const auto& [key, p] : entry.params) {
    const Result r = qmaudio::writeVoiceValue(dsp, static_cast<int>(p.key), p.kind, p.value);
    if (r != Result::Ok) {
      QM_LOG_LINE('B', r);
      return;
    }
  }
}

EngineResultCode Sound::AddBuiltinDsp(const VCVST& entry) {
  if (!system_ || entry.type > kMaxBuiltinType) return QM_FAIL();
  DSP* dsp = nullptr;
  auto cached = dsp_cache_.find(entry.type);
  if (cached == dsp_cache_.end()) {
    const Result r = system_->createDSPByType(static_cast<int>(entry.type), &dsp);
    if (r != Result::Ok || !dsp) return QM_FMOD_FAIL(r);
    const EngineResultCode code = Capture(entry.type, dsp);
    if (code) {
      dsp->release();
      return code;
    }
  } else {
    // A cached unit still holds the values of its last use. Going back to the recorded ones first
    // keeps them from leaking into this entry, which may set only some parameters. ResetDsp also
    // fails on an empty cache entry, so the pointer read below exists.
    const EngineResultCode code = ResetDsp(entry.type);
    if (code) return code;
    dsp = cached->second->dsp;
  }
  ApplyEntryParams(dsp, entry);
  return AddVoiceDsp(dsp);
}

EngineResultCode Sound::AddVstDsp(const VCVST& entry) {
  const std::u16string file(qm::platform::FixedView(entry.file));
  const std::string fileUtf8 = qm::platform::WideToUtf8(file);
  VST_LOG_INFO("Sound::AddVstDsp", "starting, VST type: %u, file: %s", entry.type, fileUtf8.c_str());
  EngineResultCode code = 0;
  DSP* dsp = nullptr;
  if (!system_ || !tools_ || !tools_->Folders() || entry.type <= kRefusedType) {
    code = QM_FAIL();
  } else if (dsp_cache_.count(entry.type)) {
    VST_LOG_INFO("Sound::AddVstDsp", "VST plugin already exists, resetting parameters");
    code = ResetDsp(entry.type);
    if (!code) dsp = dsp_cache_[entry.type]->dsp;
  } else {
    // "<library>/<file>" must fit 260 units; the file name is read relative
    // to the library folder under the audio core's path rule.
    const std::u16string library(qm::platform::FixedView(tools_->Folders()->dirs[TResource::kLibrary]));
    // The 1 is the joining '/'. A sum equal to kPathUnits is already refused, so the longest
    // accepted path is one unit shorter.
    if (library.empty() || file.empty() || library.size() + 1 + file.size() >= kPathUnits) {
      code = QM_FAIL();
    } else {
      // A handle left by an earlier unit of this type goes before the file
      // is loaded again.
      if (auto old = plugin_handles_.find(entry.type); old != plugin_handles_.end()) {
        QM_GUARDED(system_->unloadPlugin(old->second));
        plugin_handles_.erase(old);
      }
      unsigned handle = 0;
      Result r = system_->loadPlugin(fileUtf8.c_str(), &handle, 0);
      VST_LOG_INFO("Sound::AddVstDsp", "loadPlugin VST plugin file: %s", fileUtf8.c_str());
      if (r != Result::Ok) {
        VST_LOG_WARN("Sound::AddVstDsp", "Unsupported VST plugin: %s", fileUtf8.c_str());
        code = QM_FMOD_FAIL(r);
      } else {
        VST_LOG_INFO("Sound::AddVstDsp", "VST plugin loaded successfully, handle: %u", handle);
        // Recorded before the unit is made, so that if the next step fails the plug-in is still
        // unloaded by Uninit or by the next load of this type.
        plugin_handles_[entry.type] = handle;
        r = system_->createDSPByPlugin(handle, &dsp);
        if (r != Result::Ok || !dsp) {
          code = QM_FMOD_FAIL(r);
        } else if ((code = Capture(entry.type, dsp)) != 0) {
          dsp->release();
          dsp = nullptr;
        }
      }
    }
  }
  if (!code) {
    ApplyEntryParams(dsp, entry);
    code = AddVoiceDsp(dsp);
  }
  if (code)
    VST_LOG_ERROR("Sound::AddVstDsp", "failed, VST type: %u, error code: %d", entry.type,
                  static_cast<int>(ResultLow(code)));
  return code;
}

EngineResultCode Sound::AddVoiceDsp(DSP* dsp) {
  if (!channel_) return QM_FAIL();
  Result r = dsp->setActive(true);
  // Bypass is set before the unit joins the channel, so a unit added while voice change is off
  // does not alter the sound even briefly.
  if (r == Result::Ok) r = dsp->setBypass(!voice_change_);
  if (r == Result::Ok) r = channel_->addDSP(qmaudio::DspTail, dsp);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  system_->update();
  system_->update();
  LogChannelDspChain(channel_);
  return 0;
}

EngineResultCode Sound::AddVoiceEntries(const eu_ptr<VoiceRecord>& voice) {
  if (!voice) return QM_FAIL();
  // Kept because GetVstInfo reads the file name and presets from it; the cache holds neither.
  voice_ = voice;
  EngineResultCode result = 0;
  for (const VCVST& e : voice->entries) {
    const VCVST entry = e;
    result = AddDsp(entry);
    // A failing entry is logged and the next one is still tried, so one plug-in that does not load
    // leaves the others in place.
    if (result) QM_LOG_LINE('C', ResultLow(result));
  }
  return result;
}

// The unit's own reset comes first and the recorded values are written after it, so they hold
// whatever the reset did to the parameters. A refused value does not stop the ones after it.
EngineResultCode Sound::ResetDsp(std::uint32_t type) {
  auto it = dsp_cache_.find(type);
  if (it == dsp_cache_.end() || !it->second || !it->second->dsp) return QM_FAIL();
  DSP* dsp = it->second->dsp;
  const Result r = dsp->reset();
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  EngineResultCode result = 0;
  for (const DspParamDefault& d : it->second->defaults) {
    result = 0;
    if (qmaudio::writeVoiceValue(dsp, d.index, static_cast<std::uint32_t>(d.kind), d.value) != Result::Ok) result = QM_FAIL();
  }
  return result;
}

// Changes the bypass of this one unit and leaves voice_change_ alone, so a later
// SetEnableVoiceChange or a new AddVoiceDsp overrides it.
EngineResultCode Sound::EnableDsp(std::uint32_t type, bool enabled) {
  VST_LOG_INFO("Sound::EnableDsp", "VST type: %u, enabled: %d", type, enabled ? 1 : 0);
  auto it = dsp_cache_.find(type);
  if (it == dsp_cache_.end() || !it->second || !it->second->dsp) return QM_FAIL();
  return it->second->dsp->setBypass(!enabled) == Result::Ok ? 0 : QM_FAIL();
}

EngineResultCode Sound::RemoveDsp(std::uint32_t type) {
  VST_LOG_INFO("Sound::RemoveDsp", "starting, VST type: %u", type);
  EngineResultCode code = 0;
  auto it = dsp_cache_.find(type);
  if (!channel_ || it == dsp_cache_.end() || !it->second || !it->second->dsp) {
    code = QM_FAIL();
  } else {
    DSP* dsp = it->second->dsp;
    // The unit is released only after it has left the channel. If the removal fails it stays
    // cached and unreleased, since the channel may still be using it.
    const Result r = QM_GUARDED(channel_->removeDSP(dsp));
    if (r != Result::Ok) {
      code = QM_FMOD_FAIL(r);
    } else {
      const Result rr = QM_GUARDED(dsp->release());
      if (rr != Result::Ok) QM_LOG_LINE('L', rr);
      dsp_cache_.erase(it);   // the plug-in handle stays until the type is loaded again
      VST_LOG_INFO("Sound::RemoveDsp", "completed successfully, VST type: %u", type);
      return 0;
    }
  }
  VST_LOG_ERROR("Sound::RemoveDsp", "failed, VST type: %u, error code: %d", type, static_cast<int>(ResultLow(code)));
  return code;
}

// Takes the units off the channel without releasing them, which lets AddBuiltinDsp and AddVstDsp
// find them in the cache. Results are not looked at: a cached unit need not be in the chain, for
// example when adding it failed.
EngineResultCode Sound::RemoveAllDsps() {
  if (!channel_ || !open_) return 0;
  for (auto& [type, entry] : dsp_cache_) {
    if (entry && entry->dsp) QM_GUARDED(channel_->removeDSP(entry->dsp));
  }
  return 0;
}

// Moves the others behind the target and never touches the target itself. With units 0, A, B, T, C
// and T as target, A, B and C are removed, leaving 0, T, and added at the tail in the same order,
// giving 0, T, A, B, C. Index 0 is left out of the walk and keeps its place.
EngineResultCode Sound::AdjustDspToHead(std::uint32_t type) {
  auto it = dsp_cache_.find(type);
  if (!open_ || it == dsp_cache_.end() || !it->second) return 0;
  DSP* target = it->second->dsp;
  int count = 0;
  Result r = channel_->getNumDSPs(&count);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  if (count < 2) return 0;
  std::vector<DSP*> others;
  bool found = false;
  for (int i = 1; i < count; ++i) {
    DSP* dsp = nullptr;
    // A failing walk leaves the channel as it was.
    if ((r = channel_->getDSP(i, &dsp)) != Result::Ok) return QM_FMOD_FAIL(r);
    if (dsp == target) {
      if (i == 1) return 0;
      found = true;
    } else {
      others.push_back(dsp);
    }
  }
  if (!found) return 0;   // moving the others back in their order changes nothing
  for (DSP* dsp : others)
    if ((r = channel_->removeDSP(dsp)) != Result::Ok) return QM_FMOD_FAIL(r);
  for (DSP* dsp : others)
    if ((r = channel_->addDSP(qmaudio::DspTail, dsp)) != Result::Ok) return QM_FMOD_FAIL(r);
  return 0;
}

// Identity comes from the stored voice, where the first entry of this type counts, and the values
// are read live from the unit. `out` is changed before the unit is checked, so a failure code can
// come with a partly filled record.
EngineResultCode Sound::GetVstInfo(std::uint32_t type, VCVST& out) {
  auto it = dsp_cache_.find(type);
  if (!system_ || it == dsp_cache_.end()) return QM_FAIL();
  out.type = type;
  std::memset(out.file, 0, sizeof out.file);
  out.params.clear();
  if (voice_) {
    for (const VCVST& e : voice_->entries) {
      if (e.type != type) continue;
      out.type = e.type;
      std::memcpy(out.file, e.file, sizeof out.file);
      std::memcpy(out.presets, e.presets, sizeof out.presets);
      break;
    }
  }
  if (!it->second || !it->second->dsp) return QM_FAIL();
  DSP* dsp = it->second->dsp;
  int count = 0;
  const Result r = dsp->getNumParameters(&count);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  for (int i = 0; i < std::min(count, kMaxInfoParams); ++i) {
    ParameterDesc* desc = nullptr;
    // A parameter that cannot be described or read is left out of the map, so keys may have gaps;
    // each key is the unit's own parameter index.
    if (dsp->getParameterInfo(i, &desc) != Result::Ok || !desc) continue;
    VoiceParamValue v;
    v.within = kVoiceWithinInner;
    v.key = static_cast<std::uint32_t>(i);
    if (desc->type == ParameterType::Float) {
      float f = 0;
      if (dsp->getParameterFloat(i, &f) != Result::Ok) continue;
      v.kind = kVoiceValueFloat;
      v.SetFloat(f);
    } else if (desc->type == ParameterType::Int) {
      int n = 0;
      if (dsp->getParameterInt(i, &n) != Result::Ok) continue;
      v.kind = kVoiceValueInt;
      v.SetInt(n);
    } else if (desc->type == ParameterType::Bool) {
      bool b = false;
      if (dsp->getParameterBool(i, &b) != Result::Ok) continue;
      v.kind = kVoiceValueBool;
      v.SetBool(b);
    } else {
      continue;
    }
    out.params[v.key] = v;
  }
  return 0;
}

// Gives every readable kind as a float: a switch is 1 or 0, and a whole number is exact up to
// 16777216, while 16777217 comes back as 16777216. Other kinds fail.
EngineResultCode Sound::GetParamValue(std::uint32_t type, int index, float* out) {
  auto it = dsp_cache_.find(type);
  if (!system_ || !out || it == dsp_cache_.end() || !it->second || !it->second->dsp) return QM_FAIL();
  DSP* dsp = it->second->dsp;
  ParameterDesc* desc = nullptr;
  Result r = dsp->getParameterInfo(index, &desc);
  if (r != Result::Ok) return QM_FMOD_FAIL(r);
  if (!desc) return QM_FAIL();
  switch (desc->type) {
    case ParameterType::Float: r = dsp->getParameterFloat(index, out); break;
    case ParameterType::Int: {
      int v = 0;
      r = dsp->getParameterInt(index, &v);
      *out = static_cast<float>(v);
      break;
    }
    case ParameterType::Bool: {
      bool v = false;
      r = dsp->getParameterBool(index, &v);
      *out = v ? 1.0f : 0.0f;
      break;
    }
    default: return QM_FAIL();
  }
  return r == Result::Ok ? 0 : QM_FMOD_FAIL(r);
}

void Sound::LogChannelDspChain(qmaudio::Channel* channel) {
  const char* reason = "AddVoiceDsp";
  if (!channel) {
    VST_LOG_WARN("LogChannelDspChain", "DSP chain dump skipped: channel=null (reason=%s)", reason);
    return;
  }
  int count = 0;
  const Result r = channel->getNumDSPs(&count);
  if (r != Result::Ok) {
    VST_LOG_ERROR("LogChannelDspChain", "DSP chain dump failed: getNumDSPs err=%d (reason=%s)", static_cast<int>(r),
                  reason);
    return;
  }
  VST_LOG_INFO("LogChannelDspChain", "FMOD Channel DSP chain dump (num=%d, reason=%s):", count, reason);
  for (int i = 0; i < count; ++i) {
    DSP* dsp = nullptr;
    const Result rr = channel->getDSP(i, &dsp);
    if (rr != Result::Ok || !dsp) {
      VST_LOG_WARN("LogChannelDspChain", "  #%d <getDSP failed> err=%d", i, static_cast<int>(rr));
      continue;
    }
    // Both start as false, so a state that cannot be read is printed as 0.
    bool bypass = false, active = false;
    dsp->getBypass(&bypass);
    dsp->getActive(&active);
    VST_LOG_INFO("LogChannelDspChain", "  #%d name='%s' bypass=%d active=%d", i, NameOf(dsp).c_str(), bypass ? 1 : 0,
                 active ? 1 : 0);
  }
}

}  // namespace VstService
