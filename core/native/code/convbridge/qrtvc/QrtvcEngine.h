// The in-house streaming voice converter: per chunk of chunk_num x 320
// samples of 16 kHz mono speech, content features (ContentModelRunner), F0
// (StreamingPitchModel, then ShiftF0 by the stored shift), frame energy
// (FrameRms over 160 samples) and one run of the voice model
// (QrtvcAcousticModel) give chunk_num x 480 samples at 24 kHz in the voice
// of the loaded model. Process48k wraps the same pipeline in 48 -> 16 kHz
// (one-shot, per block) and 24 -> 48 kHz (streaming) conversion.
//
// Until a LoadModels has returned 0 the chunk operations do nothing: they
// neither touch the caller's buffer nor the models. Errors of the content
// and pitch models during a chunk are raised to the caller (the previous
// chunk then stays as it was); a failing voice-model run prints its reason
// and yields no audio.
//
// Not for the mixer thread: every call allocates, and the chunk operations
// run three models. The owner calls it from its processing worker, one call
// at a time; the engine has no locks and starts no threads.
//
// Creating an engine creates (or truncates) capture_24000.wav in the
// process's current folder: a 44-byte header for 24 kHz, 32-bit, mono, no
// samples, kept open until the engine is destroyed. A folder where the file
// cannot be made changes nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convbridge/audio/SoxrResampler.h"
#include "convbridge/audio/WavFile.h"
#include "convbridge/frontend/ContentModelRunner.h"
#include "convbridge/pitch/StreamingPitchModel.h"
#include "convbridge/qrtvc/QrtvcAcousticModel.h"

namespace qm::convbridge {

struct QrtvcChunkResult {
  std::vector<float> input;   // the 16 kHz chunk
  std::vector<float> output;  // the 24 kHz audio; empty when the voice model failed
};

// Receives one measured interval (steady clock, nanoseconds) with its label.
using QrtvcTimingHook = void (*)(void* context, const char* label, std::int64_t begin_ns,
                                 std::int64_t end_ns);

class QrtvcEngine {
 public:
  static constexpr int kRate = 16000;
  static constexpr int kOutputRate = 24000;
  static constexpr int kHostRate = 48000;
  static constexpr int kSamplesPerUnit = 320;  // 16 kHz samples per content frame
  static constexpr int kEnergyFrame = 160;     // 10 ms at 16 kHz
  static constexpr const char* kCaptureFile = "capture_24000.wav";

  // A new engine (no models yet, shift 0) with its output converter and the
  // capture file. Destroying it closes the file and releases everything.
  static std::unique_ptr<QrtvcEngine> Create();
  ~QrtvcEngine();
  QrtvcEngine(const QrtvcEngine&) = delete;
  QrtvcEngine& operator=(const QrtvcEngine&) = delete;

  // Does nothing; 0.
  int Stop() { return 0; }

  // Loads a voice, in this order: the sidecar (unreadable or not JSON: -3,
  // nothing changed), the speaker embedding, a previous chunk of chunk_num x
  // 320 zeros, the scrambling flags, the pitch model (-2), the voice model
  // (-3) and the content model (-4); 0 when all loaded. What a step replaced
  // stays replaced when a later one fails. A chunk_num outside 1..50 is
  // refused at once: -1 with a line on standard error. Malformed
  // param_shapes in the sidecar raise (nlohmann::json or std::length_error).
  int LoadModels(const std::u16string& voice_model, const std::u16string& voice_json,
                 const std::u16string& pitch_model, const std::u16string& content_model, int chunk_num);

  // Semitones applied to F0 as they are (the bridge stores twice the user's
  // setting).
  void SetPitchShift(float semitones) { pitch_shift_ = semitones; }
  float pitch_shift() const noexcept { return pitch_shift_; }

  // One chunk of m samples at 16 kHz; `out24` receives the converted chunk
  // only when it has exactly k samples, otherwise the line
  // "audio_callback_16k_to_24k size mismatch: <got> vs <k>" goes to standard
  // output and `out24` stays as it was.
  void Process16kTo24k(const float* in16, std::uint32_t m, float* out24, std::uint32_t k);

  // One block of n samples at 48 kHz in and out: the first n / 3 samples at
  // 16 kHz of a one-shot conversion form the chunk; its audio goes through
  // the streaming 24 -> 48 kHz converter into at most n samples of `out`
  // (positions it does not write keep their contents).
  void Process48k(const float* in, float* out, int n);

  // The pipeline on one chunk after `previous`; the result holds the chunk
  // and its audio. Before a successful load: the chunk and no audio.
  QrtvcChunkResult ConvertChunk16k(std::vector<float> chunk, float semitones,
                                   const std::vector<float>& previous);

  // Receives the intervals "content_model_ time ", "pitch_model_ time ",
  // "acoustic_model_ time " and "vc_chunk_16k time " of every chunk and
  // "vc_chunk " of every Process16kTo24k and Process48k call. None by
  // default: the intervals are dropped.
  void SetTimingHook(QrtvcTimingHook hook, void* context) noexcept {
    timing_hook_ = hook;
    timing_context_ = context;
  }

  bool ready() const noexcept { return ready_; }
  const std::vector<float>& speaker_embedding() const noexcept { return speaker_; }
  const std::vector<float>& previous_chunk() const noexcept { return previous_; }
  const StreamingPitchModel& pitch_model() const noexcept { return pitch_; }
  const ContentModelRunner& content_model() const noexcept { return content_; }
  const QrtvcAcousticModel& acoustic_model() const noexcept { return acoustic_; }

 private:
  QrtvcEngine();
  void Time(const char* label, std::int64_t begin_ns, std::int64_t end_ns) const;

  StreamingPitchModel pitch_;
  ContentModelRunner content_;
  QrtvcAcousticModel acoustic_;
  std::vector<float> speaker_;
  std::vector<float> previous_;
  float pitch_shift_ = 0.0f;
  bool ready_ = false;
  SoxrResampler output_converter_{kOutputRate, kHostRate};
  WavFile capture_;
  QrtvcTimingHook timing_hook_ = nullptr;
  void* timing_context_ = nullptr;
};

// Root mean square of each consecutive frame of `frame` samples (squares in
// single precision, their sum, mean and root in double); empty when the
// count is not a multiple of `frame` or `frame` is not positive.
std::vector<float> FrameRms(const std::vector<float>& samples, int frame);

}  // namespace qm::convbridge
