// GlobalSettings: the engine's settings.json in the program-data folder
// (speaker id, microphone id, soundboard volume), shared by every player
// object and process through the named settings mutex. Every get and set
// reads the file again; nothing is cached.
//
// Control code: each call takes a named mutex and reads (and writes) a file.
// Never call from an audio thread.
#pragma once

#include "EngineResult.h"
#include "EuPtr.h"
#include "Locks.h"
#include "Resource.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class GlobalSettings {
 public:
  static constexpr std::uint64_t kNoDevice = 0xFFFFFFFFFFFFFFFFull;
  static constexpr float kDefaultSoundBoardVolume = 100.0f;

  // Opens the mutex named by QUILLMERE_DESK_SETTINGS_MUTEX (unset or empty:
  // "Global\orvena_quillmere_desk_settings").
  explicit GlobalSettings(eu_ptr<ResourceTools> tools);

  // Builds the file's path from the directory table. Without a table or a
  // program-data folder the path stays empty: getters then report nothing
  // stored and setters store nothing.
  EngineResultCode Load();

  // rudadazo.speaker / rudadazo.micphone; kNoDevice when none is stored.
  std::uint64_t GetSpeaker();
  std::uint64_t GetMicphone();
  // True when the file was written.
  bool SetSpeaker(std::uint64_t id);
  bool SetMicphone(std::uint64_t id);

  // soundboard.volume clamped to 0..200 (another type reads 0); 100 when
  // absent.
  float GetSoundBoardVolume();
  bool SetSoundBoardVolume(float percent);

  const std::string& Path() const noexcept { return path_; }

 private:
  std::uint64_t GetDevice(const char* member);
  bool SetMember(const char* section, const char* member, const nlohmann::json& value);

  eu_ptr<ResourceTools> tools_;
  std::string path_;
  MutexLock mutex_;
};
