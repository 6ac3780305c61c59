/*
 * Streams one file once through the speaker and reports its natural end as a queued event carrying
 * the audition id. CreateSound leaves the channel paused with its callback in place; Play then
 * unpauses it and starts the thread whose update calls let the end callback run. The atomic
 * playing_ ties these together: Play sets it, the callback clears it, and the thread runs only
 * while it is set. A finished thread stays joinable until the next Play, Init or destruction joins
 * it.
 */
#include "AuditionPlayer.h"

#include "PlayerOutput.h"
#include "common/EngineEvents.h"
#include "common/Log.h"
#include "platform/Text.h"

#include <chrono>
#include <system_error>

using qmaudio::Result;

namespace {

// Callers pass their own __LINE__, so the report points at the check that failed and not at this
// helper.
EngineResultCode Fail(std::uint32_t line) {
  return ReportFailure(1, ::qm::platform::LastError(), line, EngineResultKind::FAIL, SourceTag(__FILE__));
}
EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), ::qm::platform::LastError(), line,
                       EngineResultKind::FMOD_FAILED, SourceTag(__FILE__));
}

}  // namespace

CAuditionPlayer::CAuditionPlayer(eu_ptr<CallbackMsgQueue> queue) : queue_(std::move(queue)) {}

CAuditionPlayer::~CAuditionPlayer() {
  EndUpdateThread();
  Uninit();
}

// May be called with mutex_ held, since neither UpdateThreadRun nor OnChannelEnd locks it. The
// join can take the rest of a 20 ms sleep.
void CAuditionPlayer::EndUpdateThread() {
  playing_.exchange(0);
  if (update_thread_.joinable()) update_thread_.join();
}

EngineResultCode CAuditionPlayer::Init() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  EndUpdateThread();
  EngineResultCode code = Sound::Init();
  if (code) return code;
  const Result r = engine::InitPlayerOutput(system_, 100, SourceTag(__FILE__));
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  return SelectOutputDevice();
}

EngineResultCode CAuditionPlayer::CreateSound(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CloseSound();
  if (!system_) return Fail(__LINE__);
  path_ = path;
  const std::string file = qm::platform::WideToUtf8(path);
  qmaudio::Sound* sound = nullptr;
  Result r = system_->createStream(file.c_str(), qmaudio::ModeAccurateTime | qmaudio::ModeLoopOff, nullptr, &sound);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  qmaudio::Channel* channel = nullptr;
  // Starts paused (the third argument), so the user data and callback below are set before any
  // sound can end.
  r = system_->playSound(sound, nullptr, true, &channel);
  if (r != Result::Ok) {
    // SetOpened has not taken the sound yet, so it must be released here.
    sound->release();
    return FmodFail(r, __LINE__);
  }
  SetOpened(sound, channel);
  channel->setUserData(this);
  channel->setCallback(&CAuditionPlayer::OnChannelEnd);
  return 0;
}

EngineResultCode CAuditionPlayer::Play(std::uint64_t audition_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!open_ || !channel_) return Fail(__LINE__);
  audition_id_.store(audition_id);
  EndUpdateThread();
  // Must be set before the thread starts: UpdateThreadRun leaves at once when it reads 0. It also
  // has to follow EndUpdateThread, which clears it.
  playing_.exchange(1);
  channel_->setPaused(false);
  try {
    update_thread_ = std::thread(&CAuditionPlayer::UpdateThreadRun, this);
  } catch (const std::system_error& e) {
    // Nothing would deliver its end: the preview does not play.
    playing_.exchange(0);
    channel_->stop();
    QM_LOG_EXCEPTION(e.what());
    return Fail(__LINE__);
  }
  return 0;
}

EngineResultCode CAuditionPlayer::Stop() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (playing_.load() == 0) return 0;
  if (!open_ || !channel_) return Fail(__LINE__);
  channel_->stop();
  return 0;
}

EngineResultCode CAuditionPlayer::SelectOutputDevice() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine::SelectStoredSpeaker(system_, resource_tools_);
}

Result CAuditionPlayer::OnChannelEnd(qmaudio::ChannelControl* control, qmaudio::ChannelControlType control_type,
                                     qmaudio::ChannelCallbackType callback_type, void*, void*) {
  if (control_type != qmaudio::ChannelControlType::Channel || callback_type != qmaudio::ChannelCallbackType::End ||
      !control)
    return Result::Ok;
  void* user = nullptr;
  if (control->getUserData(&user) != Result::Ok || !user) return Result::Ok;
  auto* self = static_cast<CAuditionPlayer*>(user);
  // Lets the update thread leave its loop once the current update returns. It cannot be joined
  // here, because this callback runs on that thread.
  self->playing_.exchange(0);
  if (!self->queue_) {
    QM_LOG_FAILURE('B', 1);
    return Result::Ok;
  }
  self->queue_->Push(MakeAuditionEndedEvent(self->audition_id_.load()));
  return Result::Ok;
}

void CAuditionPlayer::UpdateThreadRun() {
  while (playing_.load() != 0) {
    system_->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
