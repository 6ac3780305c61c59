// Output backends: where a system's mix goes and where its record drivers
// come from (the sound server, "no sound", the scripted backend).
//
// Threads:
//   - enumerate, open, setDriver, close and the record calls: control threads,
//     serialised by the system's backend lock; they may block (server round
//     trips, thread joins).
//   - waitForBlock, beginBlock and writeBlock: the mixer thread only,
//     real-time safe. waitForBlock paces the mixer: it returns when the next
//     block should be mixed (so that it is mixed as late as possible);
//     writeBlock then hands it over without waiting. They never fail; a lost
//     device is reported through error() and the backend keeps pacing on its
//     own clock.
//   - error: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audiocore/AudioCore.h"
#include "dsp/StreamFormat.h"

namespace qmaudio::detail {

struct UserData;

struct DriverInfo {
  std::string name;         // shown to the user (UTF-8)
  std::string serverName;   // the backend's own name of the device
  Guid guid{};
  int rate = qm::dsp::kSampleRate;
  SpeakerMode mode = SpeakerMode::Stereo;
  int channels = qm::dsp::kChannels;
  unsigned state = 0;       // RecordDriverState bits
};

class OutputBackend {
 public:
  virtual ~OutputBackend() = default;

  // False for a backend that runs faster than real time: the mixer may then
  // wait for streams instead of starving them.
  virtual bool realtime() const { return true; }

  virtual Result enumerate(std::vector<DriverInfo>* outputs, std::vector<DriverInfo>* inputs) = 0;
  // Starts output on `driver` (an index of the last enumerate).
  virtual Result open(int driver, const qm::dsp::StreamFormat& format, int numBuffers) = 0;
  virtual Result setDriver(int driver) = 0;
  // Stops output and recording. The mixer has stopped.
  virtual void close() = 0;
  virtual Result error() const { return Result::Ok; }
  // False once the backend can serve nothing more (its sound server went
  // away): the system then builds a new one.
  virtual bool usable() const { return true; }
  // Since open: times the device ran out of audio, plus blocks dropped because
  // the mixer came too late. Any thread.
  virtual std::uint64_t underruns() const { return 0; }
  // The output's playback target now, in ms: what lies between the mixer and
  // the device (it may grow after underruns); 0 without one. Any thread.
  virtual unsigned targetLatencyMs() const { return 0; }
  // How the backend's own audio thread is scheduled; empty without one.
  virtual const std::string& schedulingText() const {
    static const std::string none;
    return none;
  }

  virtual void waitForBlock(int frames) noexcept = 0;
  virtual void beginBlock() noexcept {}
  virtual void writeBlock(const float* block, int frames) noexcept = 0;

  virtual Result recordStart(int driver, std::shared_ptr<UserData> target, bool loop) = 0;
  virtual Result recordStop(int driver) = 0;
  virtual Result recordPosition(int driver, unsigned* position) = 0;
  virtual bool isRecording(int driver) = 0;
};

// Real-time silent output with one driver, "NoSound Driver".
std::unique_ptr<OutputBackend> makeNoSoundOutput();
// The scripted backend when QUILLMERE_AUDIO_TEST_BACKEND names a configuration,
// else null. `noSound` selects its silent variant.
std::unique_ptr<OutputBackend> makeScriptedOutput(int systemSerial, bool noSound, Result* result);
// The sound server through libpulse; null with `*result` set when it cannot
// be reached.
std::unique_ptr<OutputBackend> makePulseOutput(Result* result);

inline constexpr const char* kNoSoundDriverName = "NoSound Driver";

}  // namespace qmaudio::detail
