/*
 * Estimates one pitch for a WAV file and reports it as a single JSON object on stdout. Main checks
 * the argument, the file and the model, then Calculate loads the model, decodes the WAV to mono at
 * the model's rate, tracks the pitch chunk by chunk and takes the median of the voiced values. The
 * WAV helpers return 0, 2 or 3, while the later stages throw; Main turns a std::exception from
 * them into code 4. The WAV stream's own read position is shared state: the readers never seek.
 */
#include "PitchCalc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "convbridge/audio/SoxrResampler.h"
#include "platform/Paths.h"

namespace pitchscan {

using qm::convbridge::StreamingPitchModel;
using qm::convbridge::WavFile;

std::string PitchResultJson(int code, const std::string& message, float pitch) {
  // ordered_json keeps the keys in insertion order: code, message, pitch.
  nlohmann::ordered_json j;
  j["code"] = static_cast<std::int64_t>(code);
  j["message"] = message;
  j["pitch"] = static_cast<double>(pitch);
  // The replace handler puts U+FFFD where the message is not valid UTF-8, for instance from a path
  // inside an exception text; the default handler would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts single samples, not frames, from the start of the data: 16-bit audio with data at byte 44
// and the stream at byte 52 gives 4, which is frame 2 in stereo. A failed tell (-1) or a position
// before the data gives 0.
std::uint64_t WavSamplePosition(WavFile& wav) {
  const std::uint64_t width = wav.header().bits_per_sample / 8u;
  if (width == 0) return 0;
  std::streamoff pos = -1;
  if (wav.writing()) {
    pos = wav.output().tellp();
  } else if (wav.reading()) {
    pos = wav.input().tellg();
  }
  if (pos < 0 || static_cast<std::uint64_t>(pos) < wav.data_offset()) return 0;
  return (static_cast<std::uint64_t>(pos) - wav.data_offset()) / width;
}

namespace {
// Bytes of the data chunk that the file really holds.
std::uint64_t DataBytesPresent(WavFile& wav) {
  const std::uint64_t declared = wav.header().data_size;
  const std::uint64_t end = wav.file_length();
  const std::uint64_t start = wav.data_offset();
  // A header may declare more data than the file holds, so the smaller figure counts; testing
  // start first keeps the unsigned subtraction from wrapping.
  return start >= end ? 0 : std::min(declared, end - start);
}
}  // namespace

// Reads from the stream's current position and advances it. Returns 2 when the file is not open
// for reading, 3 for an unsupported width or too little data; out changes only on success.
int WavReadSamples(WavFile& wav, std::uint64_t frame_count, ByteHook hook, std::vector<float>& out) {
  if (!wav.reading()) return 2;
  const unsigned bits = wav.header().bits_per_sample;
  const unsigned width = bits / 8u;
  if (bits != 8 && bits != 16 && bits != 32) return 3;
  const std::uint64_t channels = wav.header().channels;
  const std::uint64_t total = DataBytesPresent(wav) / width;
  const std::uint64_t position = WavSamplePosition(wav);
  // Dividing total, rather than multiplying frame_count, means a huge frame_count cannot overflow
  // the product below.
  if (channels == 0 || frame_count > total / channels) return 3;
  const std::uint64_t wanted = frame_count * channels;
  if (total < position + wanted) return 3;

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wanted * width));
  wav.input().read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(wav.input().gcount()) != bytes.size()) return 3;
  out.resize(static_cast<std::size_t>(wanted));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint8_t* b = bytes.data() + i * width;
    // The hook gets the raw bytes before conversion, so changes it makes in place reach the
    // output.
    if (hook) hook(b, width);
    switch (bits) {
      case 8:
        // 8-bit WAV samples are unsigned with silence at 128: 255 becomes 1.0 and 0 becomes about
        // -1.008.
        out[i] = (static_cast<float>(b[0]) - 128.0f) / 127.0f;
        break;
      case 16: {
        std::int16_t v;
        std::memcpy(&v, b, 2);
        out[i] = static_cast<float>(v) / 32767.0f;
        break;
      }
      default: {
        std::int32_t v;
        std::memcpy(&v, b, 4);
        // The factor is about 1/2^31, full scale for 32-bit integers; float-format samples would
        // be misread as integers.
        out[i] = static_cast<float>(v) * 4.656613e-10f;
        break;
      }
    }
  }
  return 0;
}

int WavReadAll(WavFile& wav, std::vector<float>& out) {
  const unsigned width = wav.header().bits_per_sample / 8u;
  const unsigned channels = wav.header().channels;
  if (channels == 0 || width == 0) return 3;  // no frame size to divide by
  // Rounds down to whole frames of the entire data chunk, so the read succeeds only while the
  // stream still stands within the first sample of the data.
  const std::uint64_t frames = DataBytesPresent(wav) / width / channels;
  return WavReadSamples(wav, frames, nullptr, out);
}

std::vector<float> MixToMono(const std::vector<float>& interleaved, unsigned channels) {
  // Also covers 0 channels, which would otherwise divide by zero.
  if (channels <= 1) return interleaved;
  std::vector<float> mono(interleaved.size() / channels);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
  return mono;
}

float VoicedMedian(const std::vector<float>& f0) {
  std::vector<float> voiced;
  for (float v : f0)
    if (v >= 50.0f) voiced.push_back(v);
  if (voiced.empty()) throw std::invalid_argument("Empty vector");
  std::sort(voiced.begin(), voiced.end());
  const std::size_t n = voiced.size();
  if (n % 2) return voiced[n / 2];
  // An even count averages the middle pair: 100, 110, 120, 200 gives 115.
  return (voiced[n / 2 - 1] + voiced[n / 2]) * 0.5f;
}

std::string PitchCalc::ModelPath() {
  const std::string dir = qm::platform::ExecutableDir();
  if (dir.empty()) return std::string();
  return qm::platform::JoinPath(dir, "model_v5.onnx");
}

bool PitchCalc::Init() {
  const std::string path = ModelPath();
  if (path.empty()) return false;
  const std::filesystem::path p(path);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  // A missing file may set ec as well, but it is an ordinary false result; only other errors
  // throw.
  if (ec && st.type() != std::filesystem::file_type::not_found)
    throw std::filesystem::filesystem_error("status", p, ec);
  return std::filesystem::exists(st);
}

std::vector<float> PitchCalc::LoadSamples16k(const std::string& wav_path) {
  WavFile wav;
  // A file that does not open yields no samples, hence no pitch values, and VoicedMedian then
  // throws.
  if (wav.Open(wav_path, 0) != WavFile::kOk) {
    std::fprintf(stderr, "Something went wrong in in open\n");
    return {};
  }
  if (wav.SampleRate() < kMinRate || wav.SampleRate() > kMaxRate) {
    throw std::out_of_range("Unsupported sample rate: " + std::to_string(wav.SampleRate()) + " Hz (" +
                            std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz)");
  }
  const int rate = static_cast<int>(wav.SampleRate());
  std::vector<float> samples;
  if (WavReadAll(wav, samples) != 0) {
    std::fprintf(stderr, "Something went wrong in read\n");
  }
  samples = MixToMono(samples, wav.header().channels);
  if (rate == StreamingPitchModel::kModelRate) return samples;
  return qm::convbridge::SoxrResampler::ResampleOnce(samples, rate, StreamingPitchModel::kModelRate);
}

// Gives two pitch values per 320-sample chunk and drops an incomplete tail: 1000 samples make 3
// chunks and 6 values, with 40 samples unused. Chunks must run in order, because each call takes
// the caches and spectrum frames the last one returned.
std::vector<float> PitchCalc::Track(StreamingPitchModel& model, const std::vector<float>& samples) {
  constexpr std::size_t kChunk = 320;
  StreamingPitchModel::ChunkState state;
  std::vector<float> previous(960, 0.0f);
  std::vector<float> f0;
  const std::size_t chunks = samples.size() / kChunk;
  f0.reserve(2 * chunks);
  std::vector<float> chunk(kChunk);
  for (std::size_t i = 0; i < chunks; ++i) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(i * kChunk), kChunk, chunk.begin());
    auto r = model.RunChunk(state.cache_a, state.cache_b, chunk, state.spectrum_frames, previous);
    if (r.f0.size() < 2) throw std::runtime_error("the pitch model gave fewer than 2 values for a chunk");
    // Keeps this chunk as the next call's previous audio without copying. The buffer received in
    // exchange starts out 960 long, so it is cut back to 320.
    previous.swap(chunk);
    chunk.resize(kChunk);
    state.cache_a = std::move(r.cache_a);
    state.cache_b = std::move(r.cache_b);
    state.spectrum_frames = std::move(r.spectrum_frames);
    f0.push_back(r.f0[0]);
    f0.push_back(r.f0[1]);
  }
  return f0;
}

float PitchCalc::Calculate(const std::string& wav_path) {
  StreamingPitchModel model;
  model.LoadOrThrow(ModelPath(), 1, false);
  const std::vector<float> samples = LoadSamples16k(wav_path);
  return VoicedMedian(Track(model, samples));
}

int Main(int argc, char** argv) {
  // Returns the same code it prints, so the result of Main and the JSON agree.
  auto finish = [](int code, const std::string& message, float pitch) {
    const std::string text = PitchResultJson(code, message, pitch);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return code;
  };
  if (argc != 2) return finish(1, "Usage: pitchscan <wavfile>", 0.0f);
  const std::string wav_path = argv[1];
  {
    std::error_code ec;
    const auto st = std::filesystem::status(std::filesystem::path(wav_path), ec);
    // Tested before ec, since a missing file can set both and would otherwise be reported as code
    // 4.
    if (st.type() == std::filesystem::file_type::not_found) return finish(2, "File does not exist: ", 0.0f);
    if (ec) {
      // Built only for its what() text, not thrown: this block lies outside the try below.
      const std::filesystem::filesystem_error error("status", std::filesystem::path(wav_path), ec);
      return finish(4, std::string("Exception: ") + error.what(), 0.0f);
    }
  }
  try {
    if (!PitchCalc::Init()) return finish(3, "PitchCalc init failed!", 0.0f);
    const float pitch = PitchCalc::Calculate(wav_path);
    return finish(0, "sucessed!", pitch);
  } catch (const std::exception& e) {
    return finish(4, std::string("Exception: ") + e.what(), 0.0f);
  }
}

}  // namespace pitchscan
