/*
 * Runs the content model on one chunk of speech at a time and carries its recurrent state to the
 * next chunk. Load builds a complete new session before it gives up the old one. Run joins the
 * tail of the previous chunk to the new one, computes the mel frames, feeds them to the model with
 * the three caches and stores the returned caches for the next call. Chunks must therefore arrive
 * in order, after a successful Load.
 */
#include "convbridge/frontend/ContentModelRunner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "convbridge/encryption/TEncryption.h"
#include "convbridge/frontend/OrtOutputs.h"
#include "convbridge/ort/OrtRuntime.h"
#include "platform/Text.h"

namespace qm::convbridge {

// Defined here because the header only forward-declares the ort types, and destroying the
// unique_ptr members needs them complete.
ContentModelRunner::ContentModelRunner() = default;
ContentModelRunner::~ContentModelRunner() = default;

int ContentModelRunner::Load(const std::u16string& path, int chunk_frames, bool scrambled) {
  chunk_frames_ = chunk_frames;
  path_ = path;
  const std::string file = platform::WideToUtf8(path);
  try {
    ort::Runtime& runtime = ort::Runtime::Default();
    auto env = std::make_unique<ort::Env>(runtime, ORT_LOGGING_LEVEL_WARNING, "ONNXRuntime");
    auto options = std::make_unique<ort::SessionOptions>(runtime);
    options->SetThreads(1, 1);
    auto memory = std::make_unique<ort::CpuMemory>(runtime);
    const std::vector<std::uint8_t> bytes = ReadModelBytes(file, scrambled);
    // ReadModelBytes reports an unreadable file as no bytes; throwing here sends that case through
    // the same catch as a session failure.
    if (bytes.empty()) throw std::runtime_error("cannot read the content model " + file);
    auto session = std::make_unique<ort::Session>(*env, *options, bytes.data(), bytes.size());
    // The old session goes before the environment and options it was built with, and the new one
    // is installed last. Everything that can fail has already happened in local variables.
    session_.reset();
    memory_ = std::move(memory);
    options_ = std::move(options);
    env_ = std::move(env);
    session_ = std::move(session);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return -1;
  }
}

int ContentModelRunner::Load(const std::string& path, int chunk_frames, bool scrambled) {
  return Load(platform::WideFromUtf8(path), chunk_frames, scrambled);
}

ContentFeatures ContentModelRunner::Run(const std::vector<float>& chunk,
                                        const std::vector<float>& previous) {
  if (!session_) throw std::logic_error("the content model is not loaded");
  const int T = chunk_frames_;
  if (T < 1) throw std::invalid_argument("content model chunk of " + std::to_string(T) + " frames");
  const std::size_t frames = static_cast<std::size_t>(T);
  if (chunk.size() != frames * kHop) {
    throw std::invalid_argument("content model chunk of " + std::to_string(chunk.size()) +
                                " samples, " + std::to_string(frames * kHop) + " expected");
  }
  if (previous.size() < static_cast<std::size_t>(kHop)) {
    throw std::invalid_argument("previous chunk of " + std::to_string(previous.size()) +
                                " samples, at least 320 needed");
  }

  // The signal becomes (T + 1) x 320 samples, which holds T windows of 640 samples placed 320
  // apart. For T = 10 that is 3520 samples and (3520 - 640) / 320 + 1 = 10 frames.
  signal_.assign(previous.end() - kHop, previous.end());
  signal_.insert(signal_.end(), chunk.begin(), chunk.end());
  const MelFrames mel = mel_.Compute(signal_);
  if (mel.size() != frames) throw std::logic_error("mel frame count does not match the chunk");

  mel_flat_.resize(static_cast<std::size_t>(kMels) * frames);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t m = 0; m < static_cast<std::size_t>(kMels); ++m) {
      // Transposes from frame-major to the band-major layout the model takes: with T = 10, band 2
      // of frame 3 lands at 2 x 10 + 3 = 23.
      mel_flat_[m * frames + t] = mel[t][m];
    }
  }

  // The model binds its inputs by position, so the order of these four pushes is part of the
  // contract.
  std::vector<ort::Value> inputs;
  inputs.reserve(4);
  inputs.push_back(memory_->FloatTensor(mel_flat_.data(), mel_flat_.size(), {1, kMels, T}));
  inputs.push_back(memory_->FloatTensor(caches_.mel_context.data(), caches_.mel_context.size(),
                                        {1, kMels, 10}));
  inputs.push_back(memory_->FloatTensor(caches_.first_state.data(), caches_.first_state.size(),
                                        {3, 1, ContentModelCaches::kHidden}));
  inputs.push_back(memory_->FloatTensor(caches_.second_state.data(), caches_.second_state.size(),
                                        {12, ContentModelCaches::kHidden, 10}));
  std::vector<const OrtValue*> raw;
  // `raw` only borrows the pointers; `inputs` owns the tensors and must stay alive until the run
  // ends.
  for (const ort::Value& v : inputs) raw.push_back(v.get());

  const std::vector<ort::Value> outputs = session_->Run(raw);
  // Further outputs are tolerated and ignored; only the first four are read.
  if (outputs.size() < 4) {
    throw ort::Error("the content model has " + std::to_string(outputs.size()) +
                     " outputs, 4 expected");
  }
  // Check everything before the caches change.
  std::size_t feature_count = 0;
  const float* features = frontend_detail::FloatData(outputs[0], &feature_count, "0 (features)");
  const float* mel_context =
      frontend_detail::CheckedFloats(outputs[1], ContentModelCaches::kMelContext, "1 (mel context)");
  const float* first =
      frontend_detail::CheckedFloats(outputs[2], ContentModelCaches::kFirstState, "2 (first state)");
  const float* second = frontend_detail::CheckedFloats(outputs[3], ContentModelCaches::kSecondState,
                                                       "3 (second state)");

  ContentFeatures result;
  // The features are copied before the caches are touched: this allocation can throw, and the
  // copies that follow cannot, so the three caches change together or not at all.
  result.features.assign(features, features + feature_count);
  // memmove: a runtime may hand back the input buffer itself.
  std::memmove(caches_.mel_context.data(), mel_context, ContentModelCaches::kMelContext * sizeof(float));
  std::memmove(caches_.first_state.data(), first, ContentModelCaches::kFirstState * sizeof(float));
  std::memmove(caches_.second_state.data(), second, ContentModelCaches::kSecondState * sizeof(float));
  result.status = 0;
  return result;
}

}  // namespace qm::convbridge
