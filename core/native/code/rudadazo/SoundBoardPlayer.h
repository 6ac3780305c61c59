// SoundBoardPlayer: soundboard clips on the real-time chain's audio system.
// Clips play in the group "soundboard" under the master group, so both the
// speaker and the virtual-microphone feed carry them. Each clip is known by
// the shell's 64-bit id; a state change posts event 5, a wrap of a looping
// clip event 6. A clip can mute the microphone while it plays (through its
// owner).
//
// The owner (the real-time chain) constructs it, calls Init each time it has
// a new audio system, Clear before that system goes, and Tick on its record
// thread in every cycle (about every 10 ms, after System::update).
//
// Threads
//   - Control only: RPC threads (the operations), the owner's set-up and
//     release (Init, Clear), the record thread (Tick, and OnChannelEnd, which
//     the audio core delivers from System::update on that thread). Nothing
//     here runs on the mixer thread; operations allocate, log and post
//     events.
//   - One recursive mutex guards the clip table and the pending releases.
//     UpdateMicMute calls the owner's SetMuteMicphone with it held: the
//     owner's setter must take no lock that is held around calls into this
//     player.
#pragma once

#include "audiocore/AudioCore.h"
#include "common/CallbackMsgQueue.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/GlobalSettings.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// What the soundboard needs of its owner: the microphone mute flag (the same
// one the RPC's mute switch sets).
class SoundBoardOwner {
 public:
  virtual EngineResultCode SetMuteMicphone(bool muted) = 0;

 protected:
  ~SoundBoardOwner() = default;
};

// The fields of a play request the player reads.
struct SoundBoardPlayRecord {
  static constexpr std::size_t kFileUnits = 260;
  std::uint64_t id = 0;
  char16_t file[kFileUnits] = {};  // zero-terminated
  float volume = 100.0f;           // percent
  std::uint32_t range_start = 0;   // ms
  std::uint32_t range_end = 0;     // ms, 0 = to the end
  bool loop = false;
  bool stop_others = false;
  bool mute_mic = false;
  bool is_cmu = false;
};

struct SoundBoardDot {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t position = 0;
};

class SoundBoardPlayer {
 public:
  static constexpr std::size_t kMaxClips = 100;

  // Failure sites (the line field of the result codes).
  enum Site : std::uint32_t {
    kSitePlayNoSystem = 118,  // between Clear and Init
    kSiteInitNoSettings = 23,
    kSiteInitNoSystem = 24,
    kSiteMasterGroup = 29,
    kSiteCreateGroup = 32,
    kSiteAddGroup = 34,
    kSiteTableFull = 120,
    kSiteEmptyPath = 125,
    kSiteCreateSound = 128,
    kSitePlaySound = 131,
    kSiteSetGroup = 134,
    kSiteSetLoopCount = 137,
    kSiteGetLength = 141,
    kSiteZeroLength = 142,
    kSiteSetLoopPoints = 153,
    kSiteSetPosition = 155,
    kSiteSetVolume = 158,
    kSiteSetMute = 161,
    kSitePlayUnpause = 180,
    kSiteStopUnknown = 194,
    kSiteStopHelper = 198,
    kSitePauseUnknown = 212,
    kSitePauseHelper = 216,
    kSiteSeekUnknown = 234,
    kSiteSeek = 245,
    kSiteRangeUnknown = 259,
    kSiteRange = 269,
    kSiteVolumeUnknown = 283,
    kSiteVolume = 287,
    kSiteGroupNoSettings = 299,
    kSiteGroupNoGroup = 300,
    kSiteGroupVolume = 303,
    kSiteStopAllNoGroup = 317,
    kSiteStopAll = 321,
    kSiteStopOthers = 340,
    kSiteLoopUnknown = 355,
    kSiteLoop = 360,
    kSiteMuteNoOwner = 372,
    kSiteMuteUnknown = 376,
    kSiteDotUnknown = 399,
    kSiteDotLoopPoints = 403,
    kSiteDotPosition = 406,
    kSiteReleaseNoChannel = 464,
    kSitePausedNoChannel = 479,
    kSiteNoQueue = 494,
    kSiteMicNoOwner = 573,
    kSiteMicOwner = 584,
  };

  SoundBoardPlayer(eu_ptr<GlobalSettings> settings, eu_ptr<CallbackMsgQueue> queue, SoundBoardOwner* owner);
  // Clear, so no clip outlives the player.
  ~SoundBoardPlayer();
  SoundBoardPlayer(const SoundBoardPlayer&) = delete;
  SoundBoardPlayer& operator=(const SoundBoardPlayer&) = delete;

  // Binds the player to `system` (not owned) and makes the group.
  EngineResultCode Init(qmaudio::System* system);
  EngineResultCode Play(const SoundBoardPlayRecord& record);
  EngineResultCode Pause(std::uint64_t id, bool paused);
  EngineResultCode Stop(std::uint64_t id);
  EngineResultCode StopOthers(std::uint64_t id);
  EngineResultCode StopAll();
  EngineResultCode SetRange(std::uint64_t id, std::uint32_t start_ms, std::uint32_t end_ms);
  EngineResultCode Seek(std::uint64_t id, std::uint32_t position_ms);
  EngineResultCode SetVolume(std::uint64_t id, float percent);
  EngineResultCode SetGroupVolume(float percent);
  EngineResultCode SetLoop(std::uint64_t id, bool on);
  EngineResultCode SetMuteMicphone(std::uint64_t id, bool on);
  EngineResultCode GetDot(std::uint64_t id, SoundBoardDot* dot);
  // Event 5 state 0 for every clip, their sounds released (and those still
  // pending), the system and the group forgotten.
  void Clear();
  // Record thread: stops one-shots past their range end, posts event 6 for
  // wraps, releases the sounds of ended clips.
  void Tick();

  static qmaudio::Result OnChannelEnd(qmaudio::ChannelControl* control, qmaudio::ChannelControlType control_type,
                                      qmaudio::ChannelCallbackType callback_type, void* data1, void* data2);

  std::size_t ClipCount() const;
  bool HasClip(std::uint64_t id) const;
  qmaudio::ChannelGroup* Group() const;

 private:
  struct Clip {
    qmaudio::Sound* sound = nullptr;
    qmaudio::Channel* channel = nullptr;
    bool mute_mic = false;
    bool loop = false;
    bool mute_active = false;
    bool is_cmu = false;
    std::uint32_t last_ms = 0;
    std::uint32_t range_start = 0;
    std::uint32_t range_end = 0;
    std::uint32_t last_pos = 0;
  };

  EngineResultCode ReleaseClip(std::uint64_t id, qmaudio::Channel* channel, bool is_cmu);
  EngineResultCode SetClipPaused(std::uint64_t id, qmaudio::Channel* channel, bool paused, bool is_cmu);
  void DropClip(std::uint64_t id);
  EngineResultCode PostClipEvent(std::uint64_t id, std::int32_t state, bool is_cmu);
  EngineResultCode UpdateMicMute();
  void HandleChannelEnd(qmaudio::ChannelControl* control);
  // The clip's channel no longer reports to this player, then its sound goes.
  static void ReleaseSound(const Clip& clip);
  Clip* Find(std::uint64_t id);

  eu_ptr<CallbackMsgQueue> queue_;
  SoundBoardOwner* owner_;
  eu_ptr<GlobalSettings> settings_;
  mutable std::recursive_mutex mutex_;
  qmaudio::System* system_ = nullptr;       // mutex_
  qmaudio::ChannelGroup* group_ = nullptr;  // mutex_ for writes; read by StopAll and SetGroupVolume
  std::map<std::uint64_t, Clip> clips_;
  std::vector<Clip> pending_;
};
