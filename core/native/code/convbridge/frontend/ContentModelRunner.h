// First stage of the streaming voice converter: per chunk of 16 kHz mono
// speech, the 80-band log-mel spectrogram of (last 320 samples of the
// previous chunk + the chunk) and one run of the content model, whose three
// recurrent caches are carried from run to run. The caches start at zero and
// are never reset, not even by a new Load.
//
// Model contract (inputs and outputs bound by position): inputs mel
// [1, 80, T], mel context [1, 80, 10], first state [3, 1, 256], second state
// [12, 256, 10]; output 0 the content features (copied out whatever its
// size), outputs 1..3 the next caches, which must have exactly 800, 768 and
// 30,720 floats.
//
// Control code: Load reads a file and builds a session; Run allocates and
// runs the model. Both belong on the engine's processing thread, never an
// audio callback. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convbridge/frontend/MelSpectrogram.h"

namespace qm::ort {
class Env;
class SessionOptions;
class Session;
class CpuMemory;
}  // namespace qm::ort

namespace qm::convbridge {

struct ContentFeatures {
  std::vector<float> features;  // output 0, flattened
  int status = 0;               // always 0
};

struct ContentModelCaches {
  static constexpr int kHidden = 256;
  static constexpr std::size_t kMelContext = 80 * 10;           // [1, 80, 10]
  static constexpr std::size_t kFirstState = 3 * kHidden;       // [3, 1, 256]
  static constexpr std::size_t kSecondState = 120 * kHidden;    // [12, 256, 10]

  std::vector<float> mel_context = std::vector<float>(kMelContext, 0.0f);
  std::vector<float> first_state = std::vector<float>(kFirstState, 0.0f);
  std::vector<float> second_state = std::vector<float>(kSecondState, 0.0f);
};

class ContentModelRunner {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kHop = 320;  // samples per mel frame
  static constexpr int kMels = 80;

  ContentModelRunner();
  ~ContentModelRunner();
  ContentModelRunner(const ContentModelRunner&) = delete;
  ContentModelRunner& operator=(const ContentModelRunner&) = delete;

  // Stores T (mel frames per chunk) and the path, reads the model
  // (descrambled when `scrambled`) and builds a new environment, options and
  // session, which replace the old ones only when all succeeded. 0, or -1
  // with the error's text on standard error (the previous session stays).
  int Load(const std::u16string& path, int chunk_frames, bool scrambled);
  int Load(const std::string& path, int chunk_frames, bool scrambled);

  // One chunk of T x 320 samples after `previous` (at least 320 samples, the
  // last 320 used). Throws std::logic_error without a session,
  // std::invalid_argument for other lengths, qm::ort::Error when the model
  // fails or its outputs break the contract above; on a throw the caches
  // are unchanged.
  ContentFeatures Run(const std::vector<float>& chunk, const std::vector<float>& previous);

  bool loaded() const noexcept { return session_ != nullptr; }
  int chunk_frames() const noexcept { return chunk_frames_; }
  const std::u16string& path() const noexcept { return path_; }
  const ContentModelCaches& caches() const noexcept { return caches_; }
  const MelSpectrogram& front_end() const noexcept { return mel_; }

 private:
  std::u16string path_;
  int chunk_frames_ = 0;
  MelSpectrogram mel_{640, kMels, kSampleRate, kHop, 640, 0, 8000};
  ContentModelCaches caches_;
  std::vector<float> signal_;   // (T + 1) x 320 samples of the current run
  std::vector<float> mel_flat_; // band-major [80, T]
  // Declared so that the session goes first, then the options, then the
  // environment.
  std::unique_ptr<ort::Env> env_;
  std::unique_ptr<ort::SessionOptions> options_;
  std::unique_ptr<ort::CpuMemory> memory_;
  std::unique_ptr<ort::Session> session_;
};

}  // namespace qm::convbridge
