/*
 * Runs the voice model on one chunk of features and feeds the recurrent states it returns into the
 * next run. Load fixes the chunk length N and takes the list of states from the JSON file, then
 * accepts only a model whose input and output counts fit that list. Run wraps RunChecked and turns
 * its exceptions into an empty result. RunChecked lets the state tensors point straight at the
 * buffers in states_, so it checks the outputs before it writes to any buffer.
 */
#include "convbridge/qrtvc/QrtvcAcousticModel.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "convbridge/encryption/TEncryption.h"
#include "convbridge/frontend/OrtOutputs.h"
#include "convbridge/ort/OrtRuntime.h"
#include "platform/Text.h"

namespace qm::convbridge {

namespace {

void ExpectCount(const std::vector<float>& v, std::size_t expected, const char* what) {
  if (v.size() != expected) {
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(v.size()) + " values, " +
                                std::to_string(expected) + " expected");
  }
}

// Inputs are only read by the runtime; the tensor view takes a plain pointer.
float* Writable(const std::vector<float>& v) { return const_cast<float*>(v.data()); }

}  // namespace

QrtvcAcousticModel::QrtvcAcousticModel() = default;
QrtvcAcousticModel::~QrtvcAcousticModel() = default;

int QrtvcAcousticModel::Load(const std::u16string& model_path, const std::u16string& json_path,
                             int chunk_num, bool scrambled) {
  chunk_frames_ = chunk_num;
  // Has to come before the model is checked: the number of states read here decides how many
  // inputs and outputs it must have.
  ReadStateShapes(platform::WideToUtf8(json_path), states_);
  path_ = model_path;
  ort::Runtime& runtime = ort::Runtime::Default();
  auto env = std::make_unique<ort::Env>(runtime, ORT_LOGGING_LEVEL_WARNING, "ONNXRuntime");
  auto options = std::make_unique<ort::SessionOptions>(runtime);
  options->SetThreads(1, 1);
  auto memory = std::make_unique<ort::CpuMemory>(runtime);

  const std::string file = platform::WideToUtf8(model_path);
  try {
    const std::vector<std::uint8_t> bytes = ReadModelBytes(file, scrambled);
    if (bytes.empty()) throw std::runtime_error("cannot read the voice model " + file);
    auto session = std::make_unique<ort::Session>(*env, *options, bytes.data(), bytes.size());
    const std::size_t states = states_.buffers.size();
    // Three states, for example, need 4 + 3 = 7 inputs and 1 + 3 = 4 outputs. Checking before the
    // swap leaves the earlier session in place when the new model does not fit.
    if (session->input_names().size() != kPipelineInputs + states ||
        session->output_names().size() != 1 + states) {
      throw std::runtime_error("the voice model " + file + " has " +
                               std::to_string(session->input_names().size()) + " inputs and " +
                               std::to_string(session->output_names().size()) + " outputs; its " +
                               std::to_string(states) + " states need " +
                               std::to_string(kPipelineInputs + states) + " and " +
                               std::to_string(1 + states));
    }
    // The old session goes first, while the options and environment it was built with still exist.
    // Only unique_ptr moves follow, so the exchange cannot fail halfway.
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

std::vector<float> QrtvcAcousticModel::Run(const std::vector<float>& contents,
                                           const std::vector<float>& speaker,
                                           const std::vector<float>& f0,
                                           const std::vector<float>& energy) {
  try {
    return RunChecked(contents, speaker, f0, energy);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modelRun exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "modelRun exception unknown\n");
  }
  return {};
}

std::vector<float> QrtvcAcousticModel::RunChecked(const std::vector<float>& contents,
                                                  const std::vector<float>& speaker,
                                                  const std::vector<float>& f0,
                                                  const std::vector<float>& energy) {
  if (!session_) throw std::logic_error("the voice model is not loaded");
  // Tested before the cast below, which would turn a negative count into a huge size.
  if (chunk_frames_ < 1) throw std::invalid_argument("chunk of " + std::to_string(chunk_frames_) + " frames");
  const std::int64_t n = chunk_frames_;
  const std::size_t frames = static_cast<std::size_t>(n);
  // For N = 4 this asks for 1024 content values, 192 for the speaker and 8 each for F0 and energy,
  // which carry two values per content frame.
  ExpectCount(contents, kContentWidth * frames, "the content features");
  ExpectCount(speaker, kSpeakerWidth, "the speaker embedding");
  ExpectCount(f0, 2 * frames, "F0");
  ExpectCount(energy, 2 * frames, "the energy");
  // A session kept from an earlier load may not fit the states of a later
  // one that failed.
  const std::size_t states = states_.buffers.size();
  if (session_->input_names().size() != kPipelineInputs + states ||
      session_->output_names().size() != 1 + states) {
    throw std::runtime_error("the voice model does not take the sidecar's " + std::to_string(states) +
                             " states");
  }

  // Owns the tensors until this method returns; `raw` only borrows their handles. The order of the
  // pushes is the model's input order, since inputs are bound by position.
  std::vector<ort::Value> inputs;
  inputs.reserve(kPipelineInputs + states);
  inputs.push_back(memory_->FloatTensor(Writable(contents), contents.size(), {1, kContentWidth, n}));
  inputs.push_back(memory_->FloatTensor(Writable(speaker), speaker.size(), {1, kSpeakerWidth}));
  inputs.push_back(memory_->FloatTensor(Writable(f0), f0.size(), {1, 1, 2 * n}));
  inputs.push_back(memory_->FloatTensor(Writable(energy), energy.size(), {1, 1, 2 * n}));
  for (std::size_t s = 0; s < states; ++s) {
    std::vector<float>& buffer = states_.buffers[s];
    // No copy is made: the model reads the current state from the same buffer that receives the
    // next one at the end.
    inputs.push_back(memory_->FloatTensor(buffer.data(), buffer.size(), states_.shapes[s]));
  }
  std::vector<const OrtValue*> raw;
  raw.reserve(inputs.size());
  for (const ort::Value& v : inputs) raw.push_back(v.get());

  const std::vector<ort::Value> outputs = session_->Run(raw);
  if (outputs.size() != 1 + states) {
    throw ort::Error("the voice model gave " + std::to_string(outputs.size()) + " outputs, " +
                     std::to_string(1 + states) + " expected");
  }
  // Check every output before a state changes.
  std::size_t audio_count = 0;
  const float* audio = frontend_detail::FloatData(outputs[0], &audio_count, "0 (audio)");
  // These pointers, like `audio`, lead into memory held by `outputs`, which therefore has to live
  // until the copying is done.
  std::vector<const float*> next(states);
  for (std::size_t s = 0; s < states; ++s) {
    const std::string what = std::to_string(s + 1) + " (state)";
    next[s] = frontend_detail::CheckedFloats(outputs[s + 1], states_.buffers[s].size(), what.c_str());
  }

  // This last allocation, and with it the last step that can throw, comes before the first state
  // is written, so a chunk updates either all states or none.
  std::vector<float> result(audio, audio + audio_count);
  // memmove: a runtime may hand back the input buffer itself.
  for (std::size_t s = 0; s < states; ++s) {
    std::vector<float>& buffer = states_.buffers[s];
    // An empty vector may have a null data(), which memmove must not be given even for zero bytes.
    if (!buffer.empty()) std::memmove(buffer.data(), next[s], buffer.size() * sizeof(float));
  }
  return result;
}

}  // namespace qm::convbridge
