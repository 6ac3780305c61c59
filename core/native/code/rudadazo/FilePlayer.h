// CFilePlay: plays an audio file through the player's voice on the user's
// speaker, so the user can hear the converted file: open (paused, looping),
// pause and resume, seek, progress 0..1.
//
// Threads: control only (RPC threads, several at once, and the event stream
// reading GetProgress): the player's mutex serialises its operations. Its
// "dsp denoise" runs on the mixer thread (Sound's input path).
#pragma once

#include "Sound.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CFilePlay final : public Sound {
 public:
  CFilePlay() = default;
  // The mixer reaches the input path through this object's slots.
  ~CFilePlay() { Uninit(); }

  EngineResultCode Init() override;
  EngineResultCode CreateSound(const std::u16string& path) override;
  EngineResultCode CloseSound() override;
  EngineResultCode SetNoiseReduction(std::int32_t level) override;
  EngineResultCode SetVoice(eu_ptr<VoiceRecord> voice) override;
  EngineResultCode SetVoiceVolume(float percent) override;

  EngineResultCode SelectOutputDevice();
  EngineResultCode SetPaused(bool paused);
  EngineResultCode Seek(std::uint32_t ms);
  // Position / length; 0 when nothing is open or the length is 0.
  float GetProgress();

  std::u16string Path() const;
  std::uint32_t Length() const noexcept { return length_; }
  // The last level given; 4 (off) before any.
  std::int32_t NoiseReductionLevel() const noexcept { return nr_level_.load(); }
  eu_ptr<VoiceRecord> Voice() const { return voice_; }

 private:
  mutable std::recursive_mutex mutex_;
  std::uint32_t length_ = 0;
  std::u16string path_;  // mutex_
  std::atomic<std::int32_t> nr_level_{4};
};
