/*
 * Turns chunks of 16 kHz samples into F0 values by cutting overlapping frames, computing spectral
 * features and running the pitch model on them with two recurrent states. Infer does that work
 * without touching the object's stream state: it takes the old states as arguments and returns the
 * new ones in a Step. Run feeds it the object's states and stores the result, while RunChunk uses
 * the caller's and hands the result back. Chunks must arrive in order, because the states and the
 * last spectrum link one call to the next.
 */
#include "convbridge/pitch/StreamingPitchModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "convbridge/audio/SoxrResampler.h"
#include "convbridge/encryption/TEncryption.h"
#include "convbridge/ort/OrtRuntime.h"
#include "platform/Text.h"

namespace qm::convbridge {

using qm::dsp::RealSpectrum;

namespace {
// Keeps the logarithm and the division in Infer finite for silent bins: a magnitude of 0 gives
// log(1e-8), about -18.4, and a phase vector of 0.
constexpr float kGuard = 1e-8f;
}

StreamingPitchModel::StreamingPitchModel() = default;
StreamingPitchModel::~StreamingPitchModel() = default;

// Rounds up to whole hops, then drops one: 480 samples make 3 hops and 2 frames, 500 make 4 and 3,
// and 160 or fewer give 0. The test keeps an empty input from wrapping below zero.
std::size_t PitchFrameCount(std::size_t length) {
  const std::size_t hop = StreamingPitchModel::kHop;
  const std::size_t frames = (length + hop - 1) / hop;
  return frames > 0 ? frames - 1 : 0;
}

void StreamingPitchModel::LoadOrThrow(const std::string& path, int chunk_units, bool scrambled) {
  chunk_units_ = chunk_units;
  path_ = path;
  ort::Runtime& runtime = ort::Runtime::Default();
  auto env = std::make_unique<ort::Env>(runtime, ORT_LOGGING_LEVEL_WARNING, "ONNXRuntime");
  auto options = std::make_unique<ort::SessionOptions>(runtime);
  options->SetThreads(1, 1);
  const std::vector<std::uint8_t> bytes = ReadModelBytes(path, scrambled);
  if (bytes.empty()) throw std::runtime_error("cannot read the pitch model " + path);
  auto session = std::make_unique<ort::Session>(*env, *options, bytes.data(), bytes.size());
  // Release the old trio in order (session, options, environment), then
  // take the new one.
  session_.reset();
  // Everything that can throw is done by now and unique_ptr moves cannot, so a failed load never
  // leaves a mix of old and new objects.
  options_ = std::move(options);
  env_ = std::move(env);
  session_ = std::move(session);
}

int StreamingPitchModel::Load(const std::string& path, int chunk_units, bool scrambled) {
  try {
    LoadOrThrow(path, chunk_units, scrambled);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return -1;
  }
}

int StreamingPitchModel::Load(const std::u16string& path, int chunk_units, bool scrambled) {
  return Load(platform::WideToUtf8(path), chunk_units, scrambled);
}

StreamingPitchModel::Step StreamingPitchModel::Infer(const std::vector<float>& x16,
                                                     const std::vector<float>& previous,
                                                     const std::vector<float>& state_a,
                                                     const std::vector<float>& state_b,
                                                     const Spectrum& previous_spectrum) {
  if (!session_) throw std::runtime_error("the pitch model is not loaded");
  if (state_a.size() != kStateA || state_b.size() != kStateB || previous_spectrum.size() != kBins)
    throw std::invalid_argument("pitch model state of the wrong size");

  // Signal: the previous chunk's last hop, then the chunk.
  const std::size_t tail = std::min<std::size_t>(previous.size(), kHop);
  std::vector<float> s;
  s.reserve(tail + x16.size() + kFrame);
  s.insert(s.end(), previous.end() - static_cast<std::ptrdiff_t>(tail), previous.end());
  s.insert(s.end(), x16.begin(), x16.end());
  // Counted before the zeros are added, or the padding would yield extra frames. A 320-sample
  // chunk gives 2 frames after a 160-sample tail, but 1 without a previous chunk.
  const std::size_t kept = PitchFrameCount(s.size());
  if (kept == 0) throw std::invalid_argument("chunk too short for one pitch frame");
  s.resize(s.size() + kFrame, 0.0f);  // frames past the end read zeros

  // Boxcar frames, phase advance and the 90 features of each kept frame.
  std::vector<float> features(kept * kFeatures);
  std::vector<float> frame(kFrame);
  Spectrum before = previous_spectrum;
  Spectrum current;
  for (std::size_t j = 0; j < kept; ++j) {
    std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(j * kHop), kFrame, frame.begin());
    current = RealSpectrum(frame);
    float* row = features.data() + j * kFeatures;
    for (int k = 0; k < kUsedBins; ++k) {
      // Multiplying by the conjugate subtracts phases, so the angle of p is the bin's phase
      // advance since the frame before; dividing by its magnitude leaves cosine and sine. A row
      // thus holds 30 log magnitudes, 30 cosines and 30 sines.
      const std::complex<float> p = std::conj(before[k]) * current[k];
      const std::complex<float> u = p / (std::abs(p) + kGuard);
      row[k] = std::log(std::abs(current[k]) + kGuard);
      row[kUsedBins + k] = u.real();
      row[2 * kUsedBins + k] = u.imag();
    }
    // After the loop `before` holds the last kept frame, which the Step carries to the next call.
    // With chunks of whole hops, that call's first frame starts exactly one hop later, as it
    // begins with this chunk's last 160 samples.
    before.swap(current);
  }

  ort::Runtime& runtime = ort::Runtime::Default();
  ort::CpuMemory memory(runtime);
  // The tensors view their buffers and need a non-const pointer, so the caller's states are
  // copied; the copies outlive the model run.
  std::vector<float> a = state_a, b = state_b;
  ort::Value in_features =
      memory.FloatTensor(features.data(), features.size(), {1, static_cast<std::int64_t>(kept), kFeatures});
  ort::Value in_a = memory.FloatTensor(a.data(), a.size(), {1, 128, 6});
  ort::Value in_b = memory.FloatTensor(b.data(), b.size(), {1, 1, 128});
  std::vector<ort::Value> out = session_->Run({in_features.get(), in_a.get(), in_b.get()});
  if (out.size() < 3) throw std::runtime_error("the pitch model has fewer than 3 outputs");

  Step step;
  step.f0 = out[0].CopyFloats();
  if (step.f0.size() != kept) {
    throw std::runtime_error("the pitch model answered " + std::to_string(step.f0.size()) +
                             " F0 values for " + std::to_string(kept) + " frames");
  }
  step.state_a = out[1].CopyFloats();
  step.state_b = out[2].CopyFloats();
  if (step.state_a.size() != kStateA || step.state_b.size() != kStateB)
    throw std::runtime_error("the pitch model's states have the wrong size");
  step.last_frame = std::move(before);
  return step;
}

std::vector<float> StreamingPitchModel::Run(const std::vector<float>& samples, int rate,
                                            const std::vector<float>& previous) {
  const std::vector<float> x16 = rate == model_rate_ ? samples : ResampleVector(samples, rate, model_rate_);
  // The members are replaced only once Infer has returned a checked Step, which is what keeps them
  // intact when it throws.
  Step step = Infer(x16, previous, state_a_, state_b_, previous_spectrum_);
  state_a_ = std::move(step.state_a);
  state_b_ = std::move(step.state_b);
  previous_spectrum_ = std::move(step.last_frame);
  return std::move(step.f0);
}

StreamingPitchModel::ChunkResult StreamingPitchModel::RunChunk(const std::vector<float>& cache_a,
                                                               const std::vector<float>& cache_b,
                                                               const std::vector<float>& chunk,
                                                               const std::vector<Spectrum>& spectrum_frames,
                                                               const std::vector<float>& previous) {
  const Spectrum zeros(kBins);
  // Only the newest frame is used, and the result's list holds just that one, ready to be passed
  // in again.
  const Spectrum& before = spectrum_frames.empty() ? zeros : spectrum_frames.back();
  Step step = Infer(chunk, previous, cache_a, cache_b, before);
  ChunkResult r;
  r.cache_a = std::move(step.state_a);
  r.cache_b = std::move(step.state_b);
  r.spectrum_frames.push_back(std::move(step.last_frame));
  r.f0 = std::move(step.f0);
  return r;
}

// Zeros stay zero, so frames without pitch remain marked as such. 12 semitones give a factor of 2
// (110 Hz becomes 220 Hz), -12 a factor of 0.5.
std::vector<float> ShiftF0(const std::vector<float>& f0, float semitones) {
  if (semitones == 0.0f) return f0;
  const float factor = std::pow(2.0f, semitones / 12.0f);
  std::vector<float> out(f0.size());
  for (std::size_t i = 0; i < f0.size(); ++i) out[i] = f0[i] * factor;
  return out;
}

}  // namespace qm::convbridge
