/*
 * Keeps a table of clips by id and moves each through one path. Play creates the sound, starts its
 * channel paused, sets it up, enters it in the table and then unpauses it. When the channel ends,
 * the callback moves the clip to the pending list, and the next Tick releases its sound. The
 * operations find a clip by id and work on its channel, while state changes go out through the
 * queue. Whatever changes a clip's mute wish ends in UpdateMicMute, which recomputes the owner's
 * flag from the whole table. The mutex is recursive because these methods call each other with it
 * held.
 */
#include "SoundBoardPlayer.h"

#include "common/EngineEvents.h"
#include "common/Log.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <exception>

using qmaudio::Channel;
using qmaudio::Result;
using qmaudio::TimeUnit;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const std::string& Tag() {
  static const std::string tag = SourceTag(__FILE__);
  return tag;
}

// Reads the OS error at the moment of the call, so it belongs directly after the step that failed.
// The last argument stays 1 except for audio core failures, where FmodFail passes the core's own
// result number.
EngineResultCode Fail(std::uint32_t site, EngineResultKind kind = EngineResultKind::FAIL, std::uint32_t c = 1) {
  return ReportFailure(c, ::qm::platform::LastError(), site, kind, Tag());
}
EngineResultCode FmodFail(Result r, std::uint32_t site) {
  return Fail(site, EngineResultKind::FMOD_FAILED, static_cast<std::uint32_t>(r));
}

// Calls that may throw (stop, setPaused, release): logged, then go on.
template <typename F>
void Guarded(F&& call, std::uint32_t site) {
  // A Result returned by the call is dropped here; only exceptions are seen. Code that must act on
  // the Result calls the audio core directly.
  try {
    call();
  } catch (const std::exception& e) {
    LogExceptionLine(::qm::platform::LastError(), site, Tag(), e.what());
  } catch (...) {
    LogExceptionLine(::qm::platform::LastError(), site, Tag(), "unknown exception(...)");
  }
}

}  // namespace

SoundBoardPlayer::SoundBoardPlayer(eu_ptr<GlobalSettings> settings, eu_ptr<CallbackMsgQueue> queue,
                                   SoundBoardOwner* owner)
    : queue_(std::move(queue)), owner_(owner), settings_(std::move(settings)) {}

// Clear also detaches the channel callbacks, which hold a raw pointer to this object.
SoundBoardPlayer::~SoundBoardPlayer() { Clear(); }

std::size_t SoundBoardPlayer::ClipCount() const {
  Lock lock(mutex_);
  return clips_.size();
}

bool SoundBoardPlayer::HasClip(std::uint64_t id) const {
  Lock lock(mutex_);
  return clips_.count(id) != 0;
}

qmaudio::ChannelGroup* SoundBoardPlayer::Group() const {
  Lock lock(mutex_);
  return group_;
}

// The caller must hold mutex_. The pointer leads into the map, so it stays valid while other clips
// are inserted, but not once this clip is erased.
SoundBoardPlayer::Clip* SoundBoardPlayer::Find(std::uint64_t id) {
  auto it = clips_.find(id);
  return it == clips_.end() ? nullptr : &it->second;
}

EngineResultCode SoundBoardPlayer::Init(qmaudio::System* system) {
  if (!settings_) return Fail(kSiteInitNoSettings);
  if (!system) return Fail(kSiteInitNoSystem);
  qmaudio::ChannelGroup* master = nullptr;
  Result r = system->getMasterChannelGroup(&master);
  if (r != Result::Ok) return FmodFail(r, kSiteMasterGroup);
  qmaudio::ChannelGroup* group = nullptr;
  r = system->createChannelGroup("soundboard", &group);
  if (r != Result::Ok) return FmodFail(r, kSiteCreateGroup);
  r = master->addGroup(group, true, nullptr);
  if (r != Result::Ok) return FmodFail(r, kSiteAddGroup);
  // Percent is halved on its way to the group: 100 gives 0.5 and 200 gives 1.0. SetGroupVolume
  // uses the same formula, so a stored volume sounds the same after the next Init.
  group->setVolume(settings_->GetSoundBoardVolume() / 100.0f * 0.5f);
  Lock lock(mutex_);
  system_ = system;
  group_ = group;
  return UpdateMicMute();
}

// A paused clip with this id is resumed with the record's volume, loop and mute settings. In every
// other case the old clip is dropped and the file starts anew at its range start.
EngineResultCode SoundBoardPlayer::Play(const SoundBoardPlayRecord& record) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (Clip* clip = Find(record.id); clip && clip->channel) {
    bool paused = false;
    if (clip->channel->getPaused(&paused) == Result::Ok && paused) {
      // Resume at its position with the new settings; the range stays.
      unsigned position = 0;
      if (clip->channel->getPosition(&position, TimeUnit::Ms) == Result::Ok) {
        // Tick takes a position below last_pos for a wrap, so both must agree before the clip runs
        // again.
        clip->last_pos = position;
        clip->channel->setPosition(position, TimeUnit::Ms);
      }
      clip->channel->setVolume(record.volume / 100.0f);
      clip->channel->setLoopCount(record.loop ? -1 : 0);
      clip->loop = record.loop;
      // mute_mic is what the clip asks for, mute_active whether it counts right now. Pause clears
      // only the second, so resuming can restore it from the first.
      clip->mute_mic = clip->mute_active = record.mute_mic;
      UpdateMicMute();
      return SetClipPaused(record.id, clip->channel, false, clip->is_cmu);
    }
  }
  lock.unlock();
  DropClip(record.id);
  if (record.stop_others) StopAll();
  lock.lock();
  // A play of the same id on another thread may have made its clip while
  // the lock was free: this one replaces it, as it would have above.
  DropClip(record.id);

  // Checked only once the lock is held again, because Clear may have run while it was free.
  if (!system_ || !group_) return Fail(kSitePlayNoSystem);
  // The old clip with this id is already gone, so replacing a clip works even when the table was
  // full.
  if (clips_.size() >= kMaxClips) return Fail(kSiteTableFull);
  const std::string path = qm::platform::WideToUtf8(qm::platform::FixedView(record.file));
  if (path.empty()) return Fail(kSiteEmptyPath);

  qmaudio::Sound* sound = nullptr;
  // The looping mode is used for one-shots too: the loop count alone decides, which lets SetLoop
  // switch a playing clip either way.
  Result r = system_->createSound(path.c_str(), qmaudio::ModeLoopNormal | qmaudio::ModeAccurateTime, nullptr, &sound);
  if (r != Result::Ok) return FmodFail(r, kSiteCreateSound);
  Channel* channel = nullptr;
  std::uint32_t length = 0;
  std::uint32_t start = 0, end = 0;
  // Until the clip is in the table nothing else knows the sound, so each failing step must release
  // it here.
  auto failed = [&](Result result, std::uint32_t site) {
    Guarded([&] { sound->release(); }, site);
    return FmodFail(result, site);
  };
  // Started paused, so nothing is heard before group, range, position and volume are set.
  if ((r = system_->playSound(sound, nullptr, true, &channel)) != Result::Ok) return failed(r, kSitePlaySound);
  if ((r = channel->setChannelGroup(group_)) != Result::Ok) return failed(r, kSiteSetGroup);
  // A one-shot plays on past its range end; Tick stops it there.
  if ((r = channel->setLoopCount(record.loop ? -1 : 0)) != Result::Ok) return failed(r, kSiteSetLoopCount);
  if ((r = sound->getLength(&length, TimeUnit::Ms)) != Result::Ok) return failed(r, kSiteGetLength);
  // A zero length would make the unsigned length - 1 below wrap to a huge value.
  if (length == 0) return failed(Result::ErrFormat, kSiteZeroLength);
  std::printf("Play length=%d\n", static_cast<int>(length));

  // The range, unsigned; a sound shorter than 2 ms keeps start 0.
  start = length >= 2 ? std::min(record.range_start, length - 2) : 0;
  // With a length of 5000, a request of 1000 to 0 gives 1000 to 4999, and a start of 9000 is cut
  // to 4998 with end 4999. With a length of 1 both become 0, and the loop points are left unset.
  end = record.range_end ? record.range_end : length - 1;
  end = std::max(end, start + 1);
  end = std::min(end, length - 1);
  if (end > start) {
    if ((r = channel->setLoopPoints(start, TimeUnit::Ms, end, TimeUnit::Ms)) != Result::Ok)
      return failed(r, kSiteSetLoopPoints);
  }
  if ((r = channel->setPosition(start, TimeUnit::Ms)) != Result::Ok) return failed(r, kSiteSetPosition);
  if ((r = channel->setVolume(record.volume / 100.0f)) != Result::Ok) return failed(r, kSiteSetVolume);
  if ((r = channel->setMute(false)) != Result::Ok) return failed(r, kSiteSetMute);
  // The callback finds the player through the user data, so that is set first.
  channel->setUserData(this);
  channel->setCallback(&SoundBoardPlayer::OnChannelEnd);

  Clip& clip = clips_[record.id];
  clip.sound = sound;
  clip.channel = channel;
  clip.mute_mic = clip.mute_active = record.mute_mic;
  clip.loop = record.loop;
  clip.is_cmu = record.is_cmu;
  // The last valid position; Seek and SetRange clamp to it.
  clip.last_ms = length - 1;
  clip.range_start = start;
  clip.range_end = end;
  clip.last_pos = start;

  // The microphone is muted before the clip becomes audible.
  UpdateMicMute();
  const EngineResultCode code = SetClipPaused(record.id, channel, false, record.is_cmu);
  if (code) LogFailureLine('B', ResultLow(code), ResultOsError(code), kSitePlayUnpause, Tag());
  return code;
}

EngineResultCode SoundBoardPlayer::Pause(std::uint64_t id, bool paused) {
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip) return Fail(kSitePauseUnknown);
  const EngineResultCode code = SetClipPaused(id, clip->channel, paused, clip->is_cmu);
  if (code) {
    LogFailureLine('B', ResultLow(code), ResultOsError(code), kSitePauseHelper, Tag());
    return code;
  }
  // A paused clip does not hold the microphone muted; resuming brings its wish back.
  clip->mute_active = paused ? false : clip->mute_mic;
  return UpdateMicMute();
}

// Halts the channel and posts the event, but leaves the table entry alone. HandleChannelEnd takes
// it out when the channel's end is reported.
EngineResultCode SoundBoardPlayer::Stop(std::uint64_t id) {
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip) return Fail(kSiteStopUnknown);
  const EngineResultCode code = ReleaseClip(id, clip->channel, clip->is_cmu);
  if (code) LogFailureLine('B', ResultLow(code), ResultOsError(code), kSiteStopHelper, Tag());
  return code;
}

EngineResultCode SoundBoardPlayer::StopOthers(std::uint64_t id) {
  Lock lock(mutex_);
  for (auto& [other, clip] : clips_) {
    if (other == id || !clip.channel) continue;
    const Result r = clip.channel->stop();
    // A channel that fails to stop is logged and skipped, so the remaining clips are still stopped
    // and the result is 0.
    if (r != Result::Ok) {
      LogFailureLine('L', static_cast<std::uint32_t>(r), ::qm::platform::LastError(), kSiteStopOthers, Tag());
    }
  }
  return 0;
}

// Stops the channels through their group without touching the table; each clip leaves it through
// its own end callback.
EngineResultCode SoundBoardPlayer::StopAll() {
  Lock lock(mutex_);
  if (!group_) return Fail(kSiteStopAllNoGroup);
  const Result r = group_->stop();
  if (r != Result::Ok) return FmodFail(r, kSiteStopAll);
  return 0;
}

EngineResultCode SoundBoardPlayer::SetRange(std::uint64_t id, std::uint32_t start, std::uint32_t end) {
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip) return Fail(kSiteRangeUnknown);
  // Keeps start below end within the clip: with last_ms 4999, a request of 6000 to 3000 becomes
  // 2999 to 3000. If last_ms is 0 both end up 0 and no loop points are set. The stored range_end
  // is also what Tick checks for one-shots.
  end = std::max<std::uint32_t>(end, 1);
  end = std::min(end, clip->last_ms);
  start = end > 0 ? std::min(start, end - 1) : 0;
  clip->range_start = start;
  clip->range_end = end;
  if (end > start && clip->channel) {
    const Result r = clip->channel->setLoopPoints(start, TimeUnit::Ms, end, TimeUnit::Ms);
    if (r != Result::Ok) return FmodFail(r, kSiteRange);
  }
  return 0;
}

EngineResultCode SoundBoardPlayer::Seek(std::uint64_t id, std::uint32_t position) {
  Lock lock(mutex_);
  std::printf("Seek pos=%d\n", static_cast<int>(position));
  Clip* clip = Find(id);
  if (!clip || !clip->channel) return Fail(kSiteSeekUnknown);
  position = std::min(position, clip->last_ms);
  // Moved along with the seek, so that a jump back from 4000 to 500 is not reported by Tick as a
  // wrap.
  clip->last_pos = position;
  const Result r = clip->channel->setPosition(position, TimeUnit::Ms);
  if (r != Result::Ok) return FmodFail(r, kSiteSeek);
  return 0;
}

EngineResultCode SoundBoardPlayer::SetVolume(std::uint64_t id, float percent) {
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip || !clip->channel) return Fail(kSiteVolumeUnknown);
  const Result r = clip->channel->setVolume(percent / 100.0f);
  if (r != Result::Ok) return FmodFail(r, kSiteVolume);
  return 0;
}

EngineResultCode SoundBoardPlayer::SetGroupVolume(float percent) {
  if (!settings_) return Fail(kSiteGroupNoSettings);
  {
    Lock lock(mutex_);
    if (!group_) return Fail(kSiteGroupNoGroup);
    const Result r = group_->setVolume(percent / 100.0f * 0.5f);
    if (r != Result::Ok) return FmodFail(r, kSiteGroupVolume);
  }
  // Stored only after the group has accepted the volume, and only within 0 to 200, since Init
  // reads this setting back.
  if (percent >= 0.0f && percent <= 200.0f) settings_->SetSoundBoardVolume(percent);
  return 0;
}

EngineResultCode SoundBoardPlayer::SetLoop(std::uint64_t id, bool on) {
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip || !clip->channel) return Fail(kSiteLoopUnknown);
  clip->loop = on;
  const Result r = clip->channel->setLoopCount(on ? -1 : 0);
  if (r != Result::Ok) return FmodFail(r, kSiteLoop);
  return 0;
}

EngineResultCode SoundBoardPlayer::SetMuteMicphone(std::uint64_t id, bool on) {
  if (!owner_) return Fail(kSiteMuteNoOwner);
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip) return Fail(kSiteMuteUnknown);
  clip->mute_mic = clip->mute_active = on;
  return UpdateMicMute();
}

EngineResultCode SoundBoardPlayer::GetDot(std::uint64_t id, SoundBoardDot* dot) {
  SoundBoardDot zero;
  // Cleared before the lookup, so an unknown id leaves the caller with zeros.
  if (dot) *dot = zero;
  Lock lock(mutex_);
  Clip* clip = Find(id);
  if (!clip || !clip->channel || !dot) return Fail(kSiteDotUnknown);
  Result r = clip->channel->getLoopPoints(&dot->start, TimeUnit::Ms, &dot->end, TimeUnit::Ms);
  if (r != Result::Ok) return FmodFail(r, kSiteDotLoopPoints);
  r = clip->channel->getPosition(&dot->position, TimeUnit::Ms);
  if (r != Result::Ok) return FmodFail(r, kSiteDotPosition);
  return 0;
}

void SoundBoardPlayer::Clear() {
  Lock lock(mutex_);
  for (auto& [id, clip] : clips_) {
    // ReleaseSound detaches the callback, so the end of these clips will not be reported through
    // it; the event has to be posted here.
    PostClipEvent(id, 0, clip.is_cmu);
    ReleaseSound(clip);
  }
  clips_.clear();
  // Pending sounds belong to the system that is going away.
  for (const Clip& clip : pending_) ReleaseSound(clip);
  pending_.clear();
  system_ = nullptr;
  group_ = nullptr;
}

void SoundBoardPlayer::Tick() {
  Lock lock(mutex_);
  for (auto& [id, clip] : clips_) {
    if (!clip.channel) continue;
    bool playing = false;
    unsigned position = 0;
    if (clip.channel->isPlaying(&playing) != Result::Ok || !playing) continue;
    if (clip.channel->getPosition(&position, TimeUnit::Ms) != Result::Ok) continue;
    if (!clip.loop) {
      // The loop points do not end a one-shot, so its range end is enforced by polling, and it can
      // overrun by up to about one Tick interval.
      if (position > clip.range_end) Guarded([&] { clip.channel->stop(); }, __LINE__);
      continue;
    }
    // A looping clip only moves backwards when it wraps, as Seek and resume adjust last_pos
    // themselves. In a range of 1000 to 3000, going from 2990 to 1005 posts an event with offset
    // 5.
    if (position < clip.last_pos && queue_) {
      queue_->Push(MakeSoundBoardWrappedEvent(id, position - clip.range_start, clip.is_cmu ? 1 : 0));
    }
    clip.last_pos = position;
  }
  // Sounds of ended clips are released here, outside the channel callback that queued them.
  for (const Clip& clip : pending_) Guarded([&] { clip.sound->release(); }, __LINE__);
  pending_.clear();
}

Result SoundBoardPlayer::OnChannelEnd(qmaudio::ChannelControl* control, qmaudio::ChannelControlType control_type,
                                      qmaudio::ChannelCallbackType callback_type, void*, void*) {
  // Only the end of a channel matters; other callback types and channel groups are ignored.
  if (control_type != qmaudio::ChannelControlType::Channel || callback_type != qmaudio::ChannelCallbackType::End ||
      !control)
    return Result::Ok;
  void* user = nullptr;
  if (control->getUserData(&user) != Result::Ok || !user) return Result::Ok;
  static_cast<SoundBoardPlayer*>(user)->HandleChannelEnd(control);
  return Result::Ok;
}

void SoundBoardPlayer::HandleChannelEnd(qmaudio::ChannelControl* control) {
  Lock lock(mutex_);
  for (auto it = clips_.begin(); it != clips_.end(); ++it) {
    // The callback carries no clip id, so the clip is found by its channel. If none matches,
    // nothing happens.
    if (static_cast<qmaudio::ChannelControl*>(it->second.channel) != control) continue;
    // The entry is still in the table, so its mute must be cleared before UpdateMicMute counts the
    // clips.
    it->second.mute_active = false;
    UpdateMicMute();
    PostClipEvent(it->first, 0, it->second.is_cmu);
    // Copied before the erase destroys the entry; the iterator is invalid afterwards, hence the
    // immediate return.
    pending_.push_back(it->second);
    clips_.erase(it);
    return;
  }
}

// Stops the channel and posts state 0. The sound itself is released later, by Tick.
EngineResultCode SoundBoardPlayer::ReleaseClip(std::uint64_t id, Channel* channel, bool is_cmu) {
  if (!channel) return Fail(kSiteReleaseNoChannel);
  Guarded([&] { channel->stop(); }, kSiteReleaseNoChannel);
  return PostClipEvent(id, 0, is_cmu);
}

EngineResultCode SoundBoardPlayer::SetClipPaused(std::uint64_t id, Channel* channel, bool paused, bool is_cmu) {
  if (!channel) return Fail(kSitePausedNoChannel);
  Guarded([&] { channel->setPaused(paused); }, kSitePausedNoChannel);
  // States in the event are 0 for stopped, 1 for playing and 2 for paused.
  return PostClipEvent(id, paused ? 2 : 1, is_cmu);
}

// Removes a clip at once and without an event, for Play to put a new one under the same id. An
// unknown id is ignored.
void SoundBoardPlayer::DropClip(std::uint64_t id) {
  Lock lock(mutex_);
  auto it = clips_.find(id);
  if (it == clips_.end()) return;
  it->second.mute_active = false;
  UpdateMicMute();
  ReleaseSound(it->second);
  clips_.erase(it);
}

void SoundBoardPlayer::ReleaseSound(const Clip& clip) {
  if (clip.channel) {
    // Detached before the release, so that ending the channel cannot call back for a clip that is
    // being removed.
    clip.channel->setCallback(nullptr);
    clip.channel->setUserData(nullptr);
  }
  if (clip.sound) Guarded([&] { clip.sound->release(); }, __LINE__);
}

EngineResultCode SoundBoardPlayer::PostClipEvent(std::uint64_t id, std::int32_t state, bool is_cmu) {
  if (!queue_) return Fail(kSiteNoQueue);
  queue_->Push(MakeSoundBoardStateEvent(id, state, is_cmu ? 1 : 0));
  return 0;
}

// Call with mutex_ held. The microphone is muted while at least one clip has mute_active set, so
// one clip ending does not unmute it while another still asks for it; an empty table unmutes.
EngineResultCode SoundBoardPlayer::UpdateMicMute() {
  if (!owner_) return Fail(kSiteMicNoOwner);
  bool muted = false;
  for (const auto& [id, clip] : clips_) muted = muted || clip.mute_active;
  const EngineResultCode code = owner_->SetMuteMicphone(muted);
  if (code) LogFailureLine('B', ResultLow(code), ResultOsError(code), kSiteMicOwner, Tag());
  return code;
}
