/*
 * Plays a file in an endless loop on the stored speaker, with the base class applying voice,
 * volume and noise reduction. Init prepares the system, CreateSound opens a file paused with the
 * denoise DSP installed, and SetPaused and Seek then drive the channel. Every method locks the
 * same mutex, which must be recursive because Init calls SelectOutputDevice and CreateSound calls
 * CloseSound with it held.
 */
#include "FilePlayer.h"

#include "PlayerOutput.h"
#include "common/Log.h"
#include "platform/Text.h"

using qmaudio::Result;
using qmaudio::TimeUnit;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(1, ::qm::platform::LastError(), line, EngineResultKind::FAIL, SourceTag(__FILE__));
}
EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), ::qm::platform::LastError(), line,
                       EngineResultKind::FMOD_FAILED, SourceTag(__FILE__));
}

}  // namespace

EngineResultCode CFilePlay::Init() {
  Lock lock(mutex_);
  EngineResultCode code = Sound::Init();
  if (code) return code;
  const Result r = engine::InitPlayerOutput(system_, 100, SourceTag(__FILE__));
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  return SelectOutputDevice();
}

EngineResultCode CFilePlay::CreateSound(const std::u16string& path) {
  Lock lock(mutex_);
  CloseSound();
  if (!system_) return Fail(__LINE__);
  path_ = path;
  const std::string file = qm::platform::WideToUtf8(path);
  qmaudio::Sound* sound = nullptr;
  Result r = system_->createStream(file.c_str(), qmaudio::ModeAccurateTime | qmaudio::ModeLoopNormal, nullptr, &sound);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  qmaudio::Channel* channel = nullptr;
  r = system_->playSound(sound, nullptr, true, &channel);
  if (r != Result::Ok) {
    // Not yet handed to SetOpened, so nothing else would release it.
    sound->release();
    return FmodFail(r, __LINE__);
  }
  SetOpened(sound, channel);
  // A count of -1 repeats without end; the loop mode given to createStream is what allows looping.
  r = channel->setLoopCount(-1);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  unsigned length = 0;
  r = sound->getLength(&length, TimeUnit::Ms);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  // Kept in milliseconds as the bound for Seek and the divisor for GetProgress.
  length_ = length;
  return InstallDenoiseDsp();
}

EngineResultCode CFilePlay::CloseSound() {
  Lock lock(mutex_);
  return Sound::CloseSound();
}

EngineResultCode CFilePlay::SetNoiseReduction(std::int32_t level) {
  Lock lock(mutex_);
  // Stored before the base call, so the level is kept even when applying it fails.
  nr_level_.store(level);
  return Sound::SetNoiseReduction(level);
}

EngineResultCode CFilePlay::SetVoice(eu_ptr<VoiceRecord> voice) {
  Lock lock(mutex_);
  return Sound::SetVoice(std::move(voice));
}

EngineResultCode CFilePlay::SetVoiceVolume(float percent) {
  Lock lock(mutex_);
  return Sound::SetVoiceVolume(percent);
}

std::u16string CFilePlay::Path() const {
  Lock lock(mutex_);
  // Returned as a copy made under the lock, because CreateSound can replace path_ from another
  // thread.
  return path_;
}

EngineResultCode CFilePlay::SelectOutputDevice() {
  Lock lock(mutex_);
  return engine::SelectStoredSpeaker(system_, resource_tools_);
}

EngineResultCode CFilePlay::SetPaused(bool paused) {
  Lock lock(mutex_);
  if (!channel_) return Fail(__LINE__);
  const Result r = channel_->setPaused(paused);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  // Buffers are cleared only on a pause that succeeded, and only while the service carries the
  // sound; resuming leaves them alone.
  if (paused && IsVstServiceEnabled() && IsVstRouteActive()) {
    if (auto service = SharedVstService()) {
      service->ClearServiceBuffers();
      service->ClearBuffers();
    }
  }
  return 0;
}

EngineResultCode CFilePlay::Seek(std::uint32_t ms) {
  Lock lock(mutex_);
  if (!channel_) return Fail(__LINE__);
  // A position at or past the end becomes the last millisecond: with a length of 5000, 7000 seeks
  // to 4999.
  const std::uint32_t target = ms < length_ ? ms : length_ - 1;
  const Result r = channel_->setPosition(target, TimeUnit::Ms);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  return 0;
}

float CFilePlay::GetProgress() {
  Lock lock(mutex_);
  if (!open_ || !channel_ || length_ == 0) return 0.0f;
  unsigned position = 0;
  // If the call fails, position keeps its 0 and the progress reads 0. Otherwise 45000 of 180000 ms
  // gives 0.25, and the value falls back each time the loop restarts.
  channel_->getPosition(&position, TimeUnit::Ms);
  return static_cast<float>(static_cast<double>(position) / static_cast<double>(length_));
}
