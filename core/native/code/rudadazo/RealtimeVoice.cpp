// RealtimeChanger: what the live voice becomes (a preset voice, an AI voice,
// the VST service route, single effects, the voice volume, voice change on
// or off) and the background scene. Control threads.
#include "RealtimeChanger.h"

#include "common/Log.h"
#include "platform/Error.h"
#include "platform/Text.h"

#include <cmath>
#include <cstdio>
#include <exception>

using qmaudio::DSP;
using qmaudio::Result;

namespace {

// Decides what the live microphone turns into and plays the background scene beside it. A preset
// voice and an AI voice exclude each other: SetVoice switches preset effects on and AI mode off,
// AiSetVoice does the reverse. Both set preset_volume_, and the channel's volume is its product
// with voice_volume_, so a change to either factor recomputes it. Operations that touch chain
// handles hold chain_mutex_. The scene is a looping channel in voice_cg_ whose mute follows the
// voice change switch.
EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(0, ::qm::platform::LastError(), line, EngineResultKind::FAIL, SourceTag(__FILE__));
}
#define QM_FAIL() Fail(__LINE__)

// Logs a failure that came from a deeper call, with the line it passed through; the code itself
// goes back to the caller unchanged.
void PassOn(EngineResultCode code, std::uint32_t line) {
  LogFailureLine('B', ResultLow(code), ResultOsError(code), line, SourceTag(__FILE__));
}

// A voice's own volume in percent as the channel's factor; none, not above
// 0 or not a number: half.
float PresetVolume(float percent) { return percent > 0.0f && std::isfinite(percent) ? percent / 100.0f : 0.5f; }

}  // namespace

#define QM_FMOD(call, r) FmodFailed((call), (r), __LINE__)

// If the chain DSPs can't be enabled, nothing about the voice has changed yet. After that point a
// failed effect chain no longer stops the work: volume, modes and route are still set. A null
// voice gets the half volume factor.
EngineResultCode RealtimeChanger::SetVoice(eu_ptr<VoiceRecord> voice) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  EngineResultCode code = EnableCustomDsps();
  if (code) {
    PassOn(code, __LINE__);
    return code;
  }
  voice_applied_.store(true);
  const EngineResultCode built = Sound::SetVoice(voice);
  if (built) PassOn(built, __LINE__);
  preset_volume_ = PresetVolume(voice ? voice->volume : 0.0f);
  if (IsOpen() && channel_) {
    // A voice of 80 percent with voice_volume_ at 0.5 gives 0.4. A failure here is recorded but
    // does not end the call.
    const Result r = channel_->setVolume(preset_volume_ * voice_volume_);
    if (r != Result::Ok) QM_FMOD("channel->setVolume", r);
  }
  SetPresetEffects(true);
  SetAiMode(false);
  // Must follow SetAiMode, because IsVoiceChangeActive reads the AI mode and its answer goes to
  // the VST service.
  RefreshVstServiceRoute();
  if (NoiseReductionManager* noise = NoiseManager()) noise->SetDeepFilterEnabled(false);
  AiVoice().ReleaseBackend();
  // The effect chain's own result, once everything else is done.
  return built;
}

EngineResultCode RealtimeChanger::SetVoiceVolume(float percent) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (!IsOpen() || !channel_) return QM_FAIL();
  // Not kept: every later voice's channel volume is made from it.
  if (!std::isfinite(percent)) return QM_FAIL();
  // No upper clamp: 150 percent becomes 1.5, and with a preset factor of 0.5 the channel gets
  // 0.75.
  voice_volume_ = static_cast<float>(static_cast<double>(percent) / 100.0);
  const Result r = channel_->setVolume(voice_volume_ * preset_volume_);
  if (r != Result::Ok) return QM_FMOD("channel->setVolume", r);
  return 0;
}

// Unlike SetVoice, the volume is set before the DSPs are enabled, so it stays changed if that step
// fails. The backend's result is returned only after pitch, selection and route are set.
EngineResultCode RealtimeChanger::AiSetVoice(const AiVoiceRecord& record) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  preset_volume_ = PresetVolume(record.volume);
  if (IsOpen() && channel_) {
    const Result r = channel_->setVolume(preset_volume_ * voice_volume_);
    if (r != Result::Ok) QM_FMOD("channel->setVolume", r);
  }
  EngineResultCode code = EnableCustomDsps();
  if (code) {
    PassOn(code, __LINE__);
    return code;
  }
  voice_applied_.store(true);
  SetPresetEffects(false);
  if (IsOpen()) ApplyBypass(GetEnableVoiceChange());
  SetAiMode(true);
  if (NoiseReductionManager* noise = NoiseManager()) {
    // The filter runs for an AI voice only while voice change is on and noise reduction is not
    // off; SetVoice switches it off.
    noise->SetDeepFilterEnabled(GetEnableVoiceChange() && !IsNoiseReductionOff());
  }
  const std::string model = qm::platform::WideToUtf8(qm::platform::FixedView(record.model));
  std::printf("%s  version = %u\n", model.c_str(), record.version);
  std::printf("pitch = %f\n", static_cast<double>(record.pitch));
  std::fflush(stdout);
  std::u16string_view path;
  // The type picks which of the record's paths is loaded. Any other type leaves the path empty,
  // and the backend is still called with it.
  switch (record.model_type) {
    case 2: path = qm::platform::FixedView(record.model); break;
    case 3: path = qm::platform::FixedView(record.model_qrtvc); break;
    case 4: path = qm::platform::FixedView(record.model_b2); break;
    default: break;
  }
  const EngineResultCode result = AiVoice().SetVoice(path, qm::platform::FixedView(record.model_idx), record.version,
                                                     record.sample_rate, record.model_type);
  // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
  const std::int32_t pitch = static_cast<std::int32_t>(record.pitch);
  AiVoice().SetPitch(pitch);
  AiVoice().SetVoiceSelected(true);
  LogMessageUtf8("set ai voice: %s, pitch=%d", model.c_str(), pitch);
  RefreshVstServiceRoute();
  return result;
}

EngineResultCode RealtimeChanger::AiSwitchMode(std::uint8_t mode) { return AiVoice().SwitchMode(mode); }

// With `store` the AI voice follows the switch too; without it only the base switch and the
// scene's mute change.
EngineResultCode RealtimeChanger::SetEnableVoiceChange(bool on, bool store) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (store) {
    // Marked before the base switch goes on, while Resume itself comes after it.
    if (on) AiVoice().MarkResumePending();
    Sound::SetEnableVoiceChange(on, true);
    if (on) AiVoice().Resume();
    else AiVoice().Pause();
  } else {
    Sound::SetEnableVoiceChange(on, false);
  }
  if (scene_playing_.load() && bgm_channel_) {
    const Result r = bgm_channel_->setMute(!on);
    if (r != Result::Ok) return QM_FMOD("bgm_channel->setMute", r);
  }
  return 0;
}

// An AI voice counts as not active here even while voice change is on.
bool RealtimeChanger::IsVoiceChangeActive() { return GetEnableVoiceChange() && !IsAiMode(); }

bool RealtimeChanger::VstRouteAllowed() {
  const std::uint32_t mode = mode_.load();
  return mode != 1 && mode != 2 && mode != 4;
}

void RealtimeChanger::RefreshVstServiceRoute() {
  Sound::RefreshVstServiceRoute();
  if (auto service = SharedVstService()) service->SetVoiceChangeActive(IsVoiceChangeActive());
}

// Turning an effect on first makes sure it is in the channel, adding it if needed; turning it off
// goes straight to EnableDsp. `file` is used only when the effect has to be added.
EngineResultCode RealtimeChanger::SetEnableDsp(std::uint32_t type, bool on, const std::u16string& file) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (!IsOpen() || !channel_) return QM_FAIL();
  if (on) {
    bool present = false;
    // A cached handle alone is not enough: the effect must also be found in the channel's own DSP
    // list.
    if (DSP* cached = CachedDsp(type)) {
      int count = 0;
      Result r = channel_->getNumDSPs(&count);
      if (r != Result::Ok) return QM_FMOD("channel->getNumDSPs", r);
      // The search leaves out position 0: with a count of 3 it compares positions 1 and 2.
      for (int i = 1; i < count && !present; ++i) {
        DSP* dsp = nullptr;
        r = channel_->getDSP(i, &dsp);
        if (r != Result::Ok) return QM_FMOD("channel->getDSP", r);
        present = dsp == cached;
      }
    }
    if (!present) {
      VCVST entry;
      entry.type = type;
      qm::platform::CopyToFixed(entry.file, file);
      const EngineResultCode code = AddEntryDsp(entry);
      if (code) {
        PassOn(code, __LINE__);
        return code;
      }
    }
  }
  return EnableDsp(type, on);
}

EngineResultCode RealtimeChanger::AdjustParamValue(std::uint32_t type, std::uint32_t key, float value) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  return Sound::AdjustParamValue(type, key, value);
}

EngineResultCode RealtimeChanger::AdjustDspToHead(std::uint32_t type) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  return Sound::AdjustDspToHead(type);
}

EngineResultCode RealtimeChanger::SetScene(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  if (!system_) return QM_FAIL();
  // The old scene goes first, so an empty path is the way to stop one, and a file that fails to
  // load leaves none playing.
  ReleaseScene();
  const std::string file = qm::platform::WideToUtf8(path);
  if (file.empty()) return 0;
  qmaudio::Sound* sound = nullptr;
  Result r = system_->createSound(file.c_str(), qmaudio::ModeLoopNormal, nullptr, &sound);
  if (r != Result::Ok) return QM_FMOD("system_->createSound(bgm)", r);
  bgm_sound_ = sound;
  // A step that fails releases what was made: no half-made scene stays
  // marked as playing.
  auto failed = [&](const char* call, Result result) {
    // The failure is recorded before ReleaseScene makes further calls, so the caller gets the step
    // that failed.
    const EngineResultCode code = QM_FMOD(call, result);
    ReleaseScene();
    return code;
  };
  // Set before the channel exists, which is why the other methods test bgm_channel_ as well as
  // this flag.
  scene_playing_.store(true);
  qmaudio::Channel* channel = nullptr;
  // Started paused, so nothing is heard before group, loop, mute and volume are in place.
  r = system_->playSound(sound, nullptr, true, &channel);
  if (r != Result::Ok) return failed("system_->playSound(bgm)", r);
  bgm_channel_ = channel;
  // In this group the scene passes the hear-self DSP along with the voice, and so reaches the
  // virtual microphone the same way.
  if ((r = channel->setChannelGroup(voice_cg_)) != Result::Ok) return failed("bgm_channel->setChannelGroup", r);
  // In FMOD a loop count of -1 repeats without end.
  if ((r = channel->setLoopCount(-1)) != Result::Ok) return failed("bgm_channel->setLoopCount", r);
  if ((r = channel->setMute(!GetEnableVoiceChange())) != Result::Ok) return failed("bgm_channel->setMute", r);
  // Full scene volume is half the channel's: 100 gives 0.5 and 60 gives 0.3. SetSceneVolume uses
  // the same formula, and the two must stay equal.
  if ((r = channel->setVolume(scene_volume_ / 100.0f * 0.5f)) != Result::Ok) return failed("bgm_channel->setVolume", r);
  if ((r = channel->setPaused(false)) != Result::Ok) return failed("bgm_channel->setPaused", r);
  return 0;
}

EngineResultCode RealtimeChanger::SetSceneVolume(float percent) {
  std::lock_guard<std::recursive_mutex> chain(chain_mutex_);
  // Not kept: the next scene's channel volume is made from it.
  if (!std::isfinite(percent)) return QM_FAIL();
  // Kept even when no scene plays; the next SetScene applies it.
  scene_volume_ = percent;
  if (scene_playing_.load() && bgm_channel_) {
    const Result r = bgm_channel_->setVolume(percent / 100.0f * 0.5f);
    if (r != Result::Ok) return QM_FMOD("bgm_channel->setVolume", r);
  }
  return 0;
}
