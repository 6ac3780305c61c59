// pitchscan's estimator: loads a WAV file, converts it to 16 kHz mono, runs
// the streaming pitch model over 320-sample chunks with the stream state held
// here, and reduces the voiced F0 values to their median. Also the result
// record printed by the tool.
//
// A command-line tool: nothing here runs on an audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convbridge/audio/WavFile.h"
#include "convbridge/pitch/StreamingPitchModel.h"

namespace pitchscan {

// Result record as compact JSON: {"code":..,"message":..,"pitch":..}, no
// newline. Invalid UTF-8 in the message becomes U+FFFD.
std::string PitchResultJson(int code, const std::string& message, float pitch);

// A hook that sees each sample's bytes before conversion (may be null).
using ByteHook = void (*)(std::uint8_t* bytes, std::size_t count);

// Current position in samples from the start of the data.
std::uint64_t WavSamplePosition(qm::convbridge::WavFile& wav);
// Reads frame_count frames from the current position: 0, 2 (not open for
// reading) or 3 (not enough data or an unsupported sample width). The data
// chunk counts only as far as the file holds it.
int WavReadSamples(qm::convbridge::WavFile& wav, std::uint64_t frame_count, ByteHook hook,
                   std::vector<float>& out);
// Every whole frame of the data chunk; 3 for a header with 0 channels.
int WavReadAll(qm::convbridge::WavFile& wav, std::vector<float>& out);

// Interleaved frames -> one channel, the mean of the channels.
std::vector<float> MixToMono(const std::vector<float>& interleaved, unsigned channels);

// Median of the values >= 50 Hz; std::invalid_argument("Empty vector") when
// there are none.
float VoicedMedian(const std::vector<float>& f0);

class PitchCalc {
 public:
  // Sample rates a file may have. Below 8 kHz the conversion to 16 kHz
  // multiplies the samples without bound (a 1 Hz header turns 8 KB into
  // 64 million samples); 8 kHz, the lowest rate speech is recorded at, still
  // holds every spectrum bin the model reads (to 1.5 kHz). 384 kHz is the
  // highest rate audio interfaces record at.
  static constexpr std::uint32_t kMinRate = 8000;
  static constexpr std::uint32_t kMaxRate = 384000;

  // "<executable folder>/model_v5.onnx"; empty when the folder is unknown.
  static std::string ModelPath();
  // True when something exists at ModelPath(); raises
  // std::filesystem::filesystem_error when the test itself fails.
  static bool Init();
  // The median F0 of the file; raises on every failure.
  static float Calculate(const std::string& wav_path);
  // The file's samples, mono at 16 kHz; empty when it cannot be read.
  // Raises std::out_of_range for a rate outside kMinRate..kMaxRate.
  static std::vector<float> LoadSamples16k(const std::string& wav_path);
  // Two F0 values per whole 320-sample chunk of `samples` (16 kHz).
  static std::vector<float> Track(qm::convbridge::StreamingPitchModel& model,
                                  const std::vector<float>& samples);
};

// The program: one argument, one JSON object on standard output, the code
// as the exit status.
int Main(int argc, char** argv);

}  // namespace pitchscan
