// Helpers for the real-time chain's tests and benchmark: the engine's
// folders, the built-in voice used throughout (RoVee an octave up, then the
// graphic equaliser), waiting, and the test backend's capture files.
#pragma once

#include "RealtimeChanger.h"
#include "testkit/ScratchDir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace realtime_test {

// Program data, materials and the library folder for the chain's players.
void UseEngineFolders(const qm::testkit::ScratchDir& scratch, const std::string& library_dir);

// RoVee at +12 semitones (key 5 = 1.0) and the equaliser with 1 kHz raised;
// `volume` percent (0: the chain's default).
eu_ptr<VoiceRecord> OctaveUpVoice(float volume = 100.0f);

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The left channel of the scripted backend's `nth` capture (0 first, in the
// order the systems were made) on `driver` (the file name's safe form);
// empty when there is none.
std::vector<float> CaptureLeft(const std::string& folder, const std::string& driver, std::size_t nth);

// A chain (the folders set first) with the VST service off (local
// effects) and noise reduction off.
std::unique_ptr<RealtimeChanger> MakeChain(eu_ptr<LameEncoder> recorder = {});

// The entry of `list` named `name`.
eu_ptr<AudioDeviceInfo> Named(const std::vector<eu_ptr<AudioDeviceInfo>>& list, const std::u16string& name);

// Left channel of interleaved stereo.
std::vector<float> Left(const std::vector<float>& stereo);
std::vector<float> Slice(const std::vector<float>& x, std::size_t from, std::size_t count);

}  // namespace realtime_test
