// CAuditionPlayer: plays the sample of an AI voice as it is (no voice, no
// noise reduction, no input DSP) on the user's speaker; its end posts event
// 7 with the audition id. While a preview plays, an update thread of its own
// runs System::update every 20 ms, which delivers the end.
//
// Threads: control only. RPC threads call CreateSound, Play, Stop and
// SelectOutputDevice, several at once: the player's mutex serialises them
// and Init. The update thread runs System::update and, through it,
// OnChannelEnd, without that mutex. At most one update thread exists.
#pragma once

#include "Sound.h"
#include "common/CallbackMsgQueue.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CAuditionPlayer final : public Sound {
 public:
  explicit CAuditionPlayer(eu_ptr<CallbackMsgQueue> queue);
  ~CAuditionPlayer();

  // Also ends an update thread first: a reopen replaces the system.
  EngineResultCode Init() override;
  EngineResultCode CreateSound(const std::u16string& path) override;
  EngineResultCode SetVoiceVolume(float percent) override { return Sound::SetVoiceVolume(percent); }

  // Kind 0x01 with no sound open, or (the channel stopped) when the update
  // thread cannot start.
  EngineResultCode Play(std::uint64_t audition_id);
  EngineResultCode Stop();
  EngineResultCode SelectOutputDevice();

  const std::u16string& Path() const noexcept { return path_; }
  eu_ptr<VoiceRecord> Voice() const { return voice_; }
  bool IsPlaying() const noexcept { return playing_.load() != 0; }
  bool HasUpdateThread() const noexcept { return update_thread_.joinable(); }

  static qmaudio::Result OnChannelEnd(qmaudio::ChannelControl* control, qmaudio::ChannelControlType control_type,
                                      qmaudio::ChannelCallbackType callback_type, void* data1, void* data2);

 private:
  void UpdateThreadRun();
  void EndUpdateThread();

  std::u16string path_;
  std::atomic<std::uint64_t> audition_id_{0};
  std::atomic<std::uint8_t> playing_{0};
  eu_ptr<CallbackMsgQueue> queue_;
  std::thread update_thread_;  // mutex_
  std::recursive_mutex mutex_;
};
