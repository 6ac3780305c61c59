// Streaming F0 estimator over the pitch model (model_v5.onnx): each call
// takes a chunk of mono samples and the chunk before it and returns one F0
// value in Hz per 10 ms (0 for frames without pitch), carrying its spectral
// and recurrent state from call to call.
//
// Two faces over one core:
//  - Load / Run keep the state in the object (the streaming engine, the
//    inference runtime's voice model);
//  - LoadOrThrow / RunChunk leave the state with the caller (pitchscan).
// The model's time dimension is the number of frames kept for the call:
// ceil((160 + chunk) / 160) - 1 after a previous chunk, i.e. 2U for a chunk
// of U x 320 samples.
//
// Control code: Load reads the model and builds a session; Run and RunChunk
// allocate and run the model. Keep them off the audio thread (the owners run
// them on their processing workers). One thread at a time per object.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/Spectrum.h"

namespace qm::ort {
class Env;
class SessionOptions;
class Session;
}  // namespace qm::ort

namespace qm::convbridge {

using Spectrum = qm::dsp::Spectrum;

class StreamingPitchModel {
 public:
  static constexpr int kModelRate = 16000;
  static constexpr int kFrame = 320;
  static constexpr int kHop = 160;
  static constexpr int kBins = kFrame / 2 + 1;  // 161
  static constexpr int kUsedBins = 30;
  static constexpr int kFeatures = 3 * kUsedBins;  // 90
  static constexpr int kStateA = 768;              // [1, 128, 6]
  static constexpr int kStateB = 128;              // [1, 1, 128]

  // The caller-held stream state of RunChunk.
  struct ChunkState {
    std::vector<float> cache_a = std::vector<float>(kStateA, 0.0f);
    std::vector<float> cache_b = std::vector<float>(kStateB, 0.0f);
    std::vector<Spectrum> spectrum_frames = {Spectrum(kBins)};
  };
  struct ChunkResult {
    std::vector<float> cache_b;
    std::vector<float> cache_a;
    std::vector<Spectrum> spectrum_frames;
    std::vector<float> f0;
  };

  StreamingPitchModel();
  ~StreamingPitchModel();
  StreamingPitchModel(const StreamingPitchModel&) = delete;
  StreamingPitchModel& operator=(const StreamingPitchModel&) = delete;

  // Reads the model (descrambled when `scrambled`) and builds a new session
  // with a new environment and options; the old ones are released only
  // after that succeeded. 0, or -1 with the error's text on standard error
  // (the previous session stays usable). States are not reset.
  int Load(const std::string& path, int chunk_units, bool scrambled);
  int Load(const std::u16string& path, int chunk_units, bool scrambled);
  // The same, raising std::runtime_error (or qm::ort::Error) on failure.
  void LoadOrThrow(const std::string& path, int chunk_units, bool scrambled);

  // One chunk at `rate` (converted to 16 kHz first when it differs) after
  // `previous` (16 kHz, its last 160 samples are used; empty: none). Returns
  // the F0 of every kept frame and replaces the object's states. Raises on
  // any failure (no session, no frame, a model of other shapes or one that
  // answers another number of F0 values than frames), leaving the states
  // unchanged.
  std::vector<float> Run(const std::vector<float>& samples, int rate, const std::vector<float>& previous);

  // One chunk with the state passed in (samples at 16 kHz); the object's own
  // state is neither used nor changed.
  ChunkResult RunChunk(const std::vector<float>& cache_a, const std::vector<float>& cache_b,
                       const std::vector<float>& chunk, const std::vector<Spectrum>& spectrum_frames,
                       const std::vector<float>& previous);

  bool loaded() const noexcept { return session_ != nullptr; }
  const std::string& path() const noexcept { return path_; }
  int chunk_units() const noexcept { return chunk_units_; }
  const std::vector<float>& state_a() const noexcept { return state_a_; }
  const std::vector<float>& state_b() const noexcept { return state_b_; }
  const Spectrum& previous_spectrum() const noexcept { return previous_spectrum_; }

 private:
  struct Step {
    std::vector<float> f0, state_a, state_b;
    Spectrum last_frame;
  };
  Step Infer(const std::vector<float>& x16, const std::vector<float>& previous,
             const std::vector<float>& state_a, const std::vector<float>& state_b,
             const Spectrum& previous_spectrum);

  const int model_rate_ = kModelRate;
  std::string path_ = "model_v4.onnx";
  int chunk_units_ = 0;
  // Declared so that the session goes first, then the options, then the
  // environment.
  std::unique_ptr<ort::Env> env_;
  std::unique_ptr<ort::SessionOptions> options_;
  std::unique_ptr<ort::Session> session_;
  std::vector<float> state_a_ = std::vector<float>(kStateA, 0.0f);
  std::vector<float> state_b_ = std::vector<float>(kStateB, 0.0f);
  Spectrum previous_spectrum_ = Spectrum(kBins);
};

// Every value times 2^(semitones / 12) (single precision); 0 copies.
std::vector<float> ShiftF0(const std::vector<float>& f0, float semitones);

// Frames kept for `length` samples (tail included): ceil(length / 160) - 1.
std::size_t PitchFrameCount(std::size_t length);

}  // namespace qm::convbridge
