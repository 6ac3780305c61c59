// Last stage of the streaming voice converter: the voice model, which turns
// one chunk's content features, the speaker embedding, F0 and frame energy
// into 24 kHz audio, carrying its recurrent states from run to run.
//
// Model contract (bound by position): inputs contents [1, 256, N],
// spk_emb [1, 192], f0 [1, 1, 2N], energy [1, 1, 2N], then one input per
// state of the sidecar's param_shapes, each with its stored shape; output 0
// the audio, output k (k >= 1) the next value of state k - 1, with exactly
// as many floats as that state. A model with another number of inputs or
// outputs is refused at load.
//
// Control code: Load reads files and builds a session; Run allocates and
// runs the model. Both belong on the bridge's processing worker, never an
// audio callback. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convbridge/model/VoiceConfig.h"

namespace qm::ort {
class Env;
class SessionOptions;
class Session;
class CpuMemory;
}  // namespace qm::ort

namespace qm::convbridge {

class QrtvcAcousticModel {
 public:
  static constexpr int kContentWidth = 256;
  static constexpr int kSpeakerWidth = 192;
  static constexpr int kPipelineInputs = 4;

  QrtvcAcousticModel();
  ~QrtvcAcousticModel();
  QrtvcAcousticModel(const QrtvcAcousticModel&) = delete;
  QrtvcAcousticModel& operator=(const QrtvcAcousticModel&) = delete;

  // Stores N = chunk_num, rebuilds the zeroed states from the sidecar's
  // param_shapes, stores the path, then reads the model (descrambled when
  // `scrambled`) and builds a new environment, options and session, which
  // replace the old ones only when all succeeded. 0, or -1 with the reason
  // on standard error (the previous session stays). Malformed param_shapes
  // and a runtime that cannot make an environment or options raise.
  int Load(const std::u16string& model_path, const std::u16string& json_path, int chunk_num,
           bool scrambled);

  // One chunk: content features (256 x N), speaker embedding (192), F0 and
  // energy (2N each). Returns the audio and replaces the states, or, when
  // an input, the model or an output breaks the contract above, prints
  // "modelRun exception: <why>" on standard error and returns nothing with
  // the states unchanged.
  std::vector<float> Run(const std::vector<float>& contents, const std::vector<float>& speaker,
                         const std::vector<float>& f0, const std::vector<float>& energy);

  bool loaded() const noexcept { return session_ != nullptr; }
  int chunk_frames() const noexcept { return chunk_frames_; }
  const std::u16string& path() const noexcept { return path_; }
  const QrtvcStateList& states() const noexcept { return states_; }

 private:
  std::vector<float> RunChecked(const std::vector<float>& contents, const std::vector<float>& speaker,
                                const std::vector<float>& f0, const std::vector<float>& energy);

  std::u16string path_;
  int chunk_frames_ = 0;
  QrtvcStateList states_;
  // Declared so that the session goes first, then the options, then the
  // environment.
  std::unique_ptr<ort::Env> env_;
  std::unique_ptr<ort::SessionOptions> options_;
  std::unique_ptr<ort::CpuMemory> memory_;
  std::unique_ptr<ort::Session> session_;
};

}  // namespace qm::convbridge
