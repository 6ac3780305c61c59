/*
 * Converts a voice stream chunk by chunk by chaining three models: content features and pitch are
 * taken from the 16 kHz chunk, and the acoustic model turns them, with the frame energy and the
 * speaker embedding, into output audio. LoadModels must succeed first; until then the processing
 * calls leave their output untouched. Process16kTo24k and Process48k differ in how samples get in
 * and out, but both go through ConvertChunk16k and keep the chunk in previous_ as context for the
 * next, so calls must follow the stream's order.
 */
#include "convbridge/qrtvc/QrtvcEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "convbridge/config/AiConfig.h"
#include "platform/Text.h"

namespace qm::convbridge {

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Gives one value per frame, and nothing at all when the length is not a multiple of `frame`: {3,
// -3, 0, 0} in frames of 2 becomes {3, 0}. The sum runs in double so that small squares are not
// lost in a long frame.
std::vector<float> FrameRms(const std::vector<float>& samples, int frame) {
  std::vector<float> out;
  if (frame <= 0) return out;
  const std::size_t length = static_cast<std::size_t>(frame);
  if (samples.size() % length != 0) return out;
  out.reserve(samples.size() / length);
  for (std::size_t start = 0; start < samples.size(); start += length) {
    double sum = 0.0;
    for (std::size_t i = start; i < start + length; ++i) {
      const float square = samples[i] * samples[i];
      sum += static_cast<double>(square);
    }
    out.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(length))));
  }
  return out;
}

QrtvcEngine::QrtvcEngine() {
  capture_.SetSampleRate(kOutputRate);
  capture_.SetBitsPerSample(32);
  capture_.SetChannels(1);
  // No capture file is no failure: the engine works without it. The header
  // goes to the file now, not when it closes.
  if (capture_.Open(kCaptureFile, WavFile::kWrite) == WavFile::kOk) capture_.output().flush();
}

QrtvcEngine::~QrtvcEngine() = default;

std::unique_ptr<QrtvcEngine> QrtvcEngine::Create() { return std::unique_ptr<QrtvcEngine>(new QrtvcEngine()); }

void QrtvcEngine::Time(const char* label, std::int64_t begin_ns, std::int64_t end_ns) const {
  if (timing_hook_) timing_hook_(timing_context_, label, begin_ns, end_ns);
}

int QrtvcEngine::LoadModels(const std::u16string& voice_model, const std::u16string& voice_json,
                            const std::u16string& pitch_model, const std::u16string& content_model,
                            int chunk_num) {
  if (chunk_num < kMinChunkNum || chunk_num > kMaxChunkNum) {
    std::fprintf(stderr, "chunk count %d outside %d..%d: voice not loaded\n", chunk_num, kMinChunkNum,
                 kMaxChunkNum);
    return -1;
  }
  QrtvcVoiceConfig config;
  // Parsed before any model is loaded, because it tells whether the voice and pitch files are
  // scrambled. The code -3 covers both this file and the voice model; -2 stands for the pitch
  // model and -4 for the content model.
  if (config.Parse(platform::WideToUtf8(voice_json)) != 0) return -3;
  speaker_ = config.SpeakerEmbedding();
  // The first chunk has no predecessor, so it gets zeros of one chunk's length instead.
  previous_.assign(static_cast<std::size_t>(chunk_num) * kSamplesPerUnit, 0.0f);
  const bool voice_scrambled = config.VcModelScrambled() != 0;
  const bool pitch_scrambled = config.PitchModelScrambled() != 0;
  if (pitch_.Load(pitch_model, chunk_num, pitch_scrambled) != 0) return -2;
  if (acoustic_.Load(voice_model, voice_json, chunk_num, voice_scrambled) != 0) return -3;
  if (content_.Load(content_model, chunk_num, false) != 0) return -4;
  ready_ = true;
  return 0;
}

QrtvcChunkResult QrtvcEngine::ConvertChunk16k(std::vector<float> chunk, float semitones,
                                              const std::vector<float>& previous) {
  QrtvcChunkResult result;
  if (!ready_) {
    result.input = std::move(chunk);
    return result;
  }
  const std::int64_t t0 = NowNs();
  const ContentFeatures contents = content_.Run(chunk, previous);
  const std::int64_t t1 = NowNs();
  const std::vector<float> f0 = ShiftF0(pitch_.Run(chunk, kRate, previous), semitones);
  const std::vector<float> energy = FrameRms(chunk, kEnergyFrame);
  const std::int64_t t2 = NowNs();
  // Needs two F0 and two energy values per content frame; a wrong count comes back as an empty
  // vector, not as an exception.
  result.output = acoustic_.Run(contents.features, speaker_, f0, energy);
  const std::int64_t t3 = NowNs();
  // Reported after the last model, so the hook's own time stays out of these four spans. The pitch
  // span also includes the shift and the energy.
  Time("content_model_ time ", t0, t1);
  Time("pitch_model_ time ", t1, t2);
  Time("acoustic_model_ time ", t2, t3);
  Time("vc_chunk_16k time ", t0, t3);
  result.input = std::move(chunk);
  return result;
}

void QrtvcEngine::Process16kTo24k(const float* in16, std::uint32_t m, float* out24, std::uint32_t k) {
  if (!ready_ || (m > 0 && !in16) || (k > 0 && !out24)) return;
  const std::int64_t begin = NowNs();
  QrtvcChunkResult result = ConvertChunk16k(std::vector<float>(in16, in16 + m), pitch_shift_, previous_);
  // Has to wait until the conversion has read previous_. result.input holds the chunk just used,
  // so the swap keeps it without a copy, even when the size check below rejects the output.
  previous_.swap(result.input);
  if (result.output.size() == k) {
    std::copy(result.output.begin(), result.output.end(), out24);
  } else {
    std::printf("audio_callback_16k_to_24k size mismatch: %zu vs %u\n", result.output.size(),
                static_cast<unsigned>(k));
  }
  Time("vc_chunk ", begin, NowNs());
}

void QrtvcEngine::Process48k(const float* in, float* out, int n) {
  if (!ready_ || n <= 0 || !in || !out) return;
  const std::int64_t begin = NowNs();
  // Three host samples make one model sample and a remainder is cut off: 960 give 320, 1000 give
  // 333.
  const int m = static_cast<int>(static_cast<float>(n) / 3.0f);
  std::vector<float> chunk(static_cast<std::size_t>(m), 0.0f);
  ResampleInto(kHostRate, kRate, in, n, chunk.data(), m);
  QrtvcChunkResult result = ConvertChunk16k(std::move(chunk), pitch_shift_, previous_);
  previous_.swap(result.input);
  // An empty push would read as the end of the stream to the converter.
  if (!result.output.empty()) {
    // The converter takes an int count, so the size is capped before the cast. When the model gave
    // nothing, `out` stays as the caller passed it.
    const std::size_t count = std::min<std::size_t>(result.output.size(), std::numeric_limits<int>::max());
    output_converter_.Process(result.output.data(), static_cast<int>(count), out, n);
  }
  Time("vc_chunk ", begin, NowNs());
}

}  // namespace qm::convbridge
