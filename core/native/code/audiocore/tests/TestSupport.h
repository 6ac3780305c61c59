// Helpers for the audio-core tests: the scratch folder, the test backend's
// configuration, WAV files, outside tools, a recording probe DSP and signal
// measures (FFT peak, level in dB).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audiocore/AudioCore.h"
#include "testkit/ScratchDir.h"
#include "testkit/Signals.h"

namespace qmtest {

using qm::testkit::ScratchDir;

// Writes `lines` as the test backend's configuration and points the
// environment at it.
void UseTestBackend(const ScratchDir& s, const std::vector<std::string>& lines);

struct Wav {
  std::vector<float> samples;
  int rate = 0;
  int channels = 0;
  std::size_t frames() const { return channels ? samples.size() / std::size_t(channels) : 0; }
  std::vector<float> channel(int c) const;
};
bool WriteWav(const std::string& path, const std::vector<float>& samples, int rate, int channels,
              bool floatFormat = false);
Wav ReadWav(const std::string& path);

std::vector<float> Sine(double freq, double amp, int rate, double seconds, int channels = 1);

// Runs a program (no shell), returns its exit status.
int Run(const std::vector<std::string>& argv);

// Runs a program, collecting its standard output.
int RunCapture(const std::vector<std::string>& argv, std::string* out);
// Starts a program in the background; returns its pid (or -1).
int Spawn(const std::vector<std::string>& argv);
// Sends `sig` to `pid` and waits for it.
int StopProcess(int pid, int sig);

// The private sound server of tools/test-sound-server.sh, for one test
// process: start() points PULSE_SERVER at it, stop() ends it.
class SoundServer {
 public:
  explicit SoundServer(std::string script) : script_(std::move(script)) {}
  ~SoundServer() { stop(); }
  bool start();
  void stop();
  // pactl against the private server; returns its exit status.
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr);
  const std::string& dir() const { return scratch_.path(); }

 private:
  std::string script_;
  ScratchDir scratch_;
  bool running_ = false;
};

// Measures: the strongest frequency on an FFT of the signal's own length,
// RMS and its level in dB.
using qm::testkit::PeakFrequency;
using qm::testkit::Rms;
inline double RmsDb(const std::vector<float>& mono) { return qm::testkit::AmplitudeDb(Rms(mono)); }

// A custom DSP that copies its input to its output and, while armed, records
// the blocks it sees (interleaved) and the block lengths.
class Probe {
 public:
  explicit Probe(std::size_t capacityFrames);
  qmaudio::Result create(qmaudio::System* system);
  qmaudio::DSP* dsp() const { return dsp_; }
  void arm() { armed_.store(true); }
  // Records from the first non-zero sample on.
  void armOnSignal() {
    onSignal_.store(true);
    armed_.store(true);
  }
  bool full() const { return frames_.load() >= capacity_; }
  // Waits (up to `seconds`) until the capacity is reached.
  bool waitFull(double seconds = 20.0) const;
  std::vector<float> channel(int c) const;
  std::size_t frames() const { return frames_.load(); }
  std::uint64_t calls() const { return calls_.load(); }
  unsigned minLength() const { return minLen_.load(); }
  unsigned maxLength() const { return maxLen_.load(); }
  int channels() const { return channels_.load(); }

 private:
  static qmaudio::Result Read(qmaudio::DspState* state, float* in, float* out, unsigned length, int inChannels,
                              int* outChannels);
  std::vector<float> data_;
  std::size_t capacity_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> onSignal_{false};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<unsigned> minLen_{~0u};
  std::atomic<unsigned> maxLen_{0};
  std::atomic<int> channels_{0};
  qmaudio::DSP* dsp_ = nullptr;
};

// System_Create + init with the usual set-up (960 x 4, 48 kHz stereo).
qmaudio::System* MakeSystem(qmaudio::OutputType type = qmaudio::OutputType::Autodetect);

// Records `frames` of the master output (after the master fader, channel
// `channel`), after letting `settle` blocks pass.
// With `start`: runs it once the probe is in the mix, and records `frames`
// from the first non-zero sample on (no settling).
std::vector<float> Listen(qmaudio::System* system, std::size_t frames, int channel = 0, int settle = 4,
                          const std::function<void()>& start = {});

// Index of the first sample whose magnitude exceeds `threshold`.
std::size_t FirstNonSilent(const std::vector<float>& x, float threshold = 1e-6f);

}  // namespace qmtest
