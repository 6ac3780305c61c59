/*
 * Denoises a stream of audio blocks with a recurrent model that works on overlapping windowed
 * frames. Process queues the caller's samples in one ring, takes them out a hop at a time and
 * queues the results in a second ring, from which the caller's block is served. For each hop a
 * frame is windowed, transformed, passed through the model with its caches, transformed back and
 * overlap-added. Frame, caches and accumulator carry over between hops, so the audio must arrive
 * in order. When the model file can't be opened, the samples are copied through unchanged.
 */
#include "convbridge/frontend/GtcrnDenoiser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// One thread; plain malloc for scratch (the header's aligned_alloc path asks
// for sizes that are not a multiple of the alignment).
#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_NO_VECTORS
// GCC 12 sees an uninitialised read in the header's (unused here) Bluestein
// path that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <pythran/pythonic/numpy/fft/pocketfft.hpp>
#pragma GCC diagnostic pop

#include "convbridge/frontend/OrtOutputs.h"
#include "convbridge/ort/OrtRuntime.h"
#include "platform/Text.h"

namespace qm::convbridge {

// ---- SampleRing ----

SampleRing::SampleRing(std::size_t capacity) : storage_(capacity, 0.0f), capacity_(capacity) {}

// All or nothing: a block that doesn't fit leaves the ring as it was. The subtraction can't
// underflow because count_ never exceeds capacity_.
bool SampleRing::Push(const float* source, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count > capacity_ - count_) return false;
  if (count == 0) return true;
  if (!source) return false;
  const std::size_t n = static_cast<std::size_t>(count);
  // The copy splits where the storage ends. With capacity 8, write_ 6 and 4 samples, 2 go to the
  // end, 2 to the start, and write_ becomes 2.
  const std::size_t first = std::min(n, capacity_ - write_);
  std::memcpy(storage_.data() + write_, source, first * sizeof(float));
  std::memcpy(storage_.data(), source + first, (n - first) * sizeof(float));
  // A ring of capacity 0 never gets this far, since any count above 0 was refused earlier, so the
  // modulo is never by zero.
  write_ = (write_ + n) % capacity_;
  count_ += n;
  return true;
}

bool SampleRing::Pop(float* destination, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request for more than is stored takes nothing and leaves the destination untouched; there
  // are no partial reads.
  if (count > count_) return false;
  if (count == 0) return true;
  if (!destination) return false;
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t first = std::min(n, capacity_ - read_);
  std::memcpy(destination, storage_.data() + read_, first * sizeof(float));
  std::memcpy(destination + first, storage_.data(), (n - first) * sizeof(float));
  read_ = (read_ + n) % capacity_;
  count_ -= n;
  return true;
}

std::uint64_t SampleRing::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// ---- GtcrnDenoiser ----

struct GtcrnDenoiser::FftPlan {
  // One plan serves both directions; the flag passed to exec selects forward or inverse.
  pocketfft::detail::pocketfft_r<float> plan{static_cast<std::size_t>(kFrame)};
};

namespace {

// The position in these lists is the index used for tensors and outputs in RunFrame, so the orders
// there and here must change together.
constexpr const char* kInputNames[4] = {"mix", "conv_cache", "tra_cache", "inter_cache"};
constexpr const char* kOutputNames[4] = {"enh", "conv_cache_out", "tra_cache_out",
                                         "inter_cache_out"};

// The whole file, or false when it cannot be opened.
bool ReadWhole(const std::string& path, std::vector<char>* bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    bytes->resize(static_cast<std::size_t>(size));
    ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
  }
  std::fclose(f);
  // A file that opens but can't be read in full is an error, unlike one that can't be opened, for
  // which the constructor falls back to pass-through.
  if (!ok) throw std::runtime_error("cannot read the denoiser model " + path);
  return true;
}

int IndexOf(const std::vector<std::string>& names, const char* name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

GtcrnDenoiser::GtcrnDenoiser(const std::u16string& model_path)
    : GtcrnDenoiser(platform::WideToUtf8(model_path)) {}

GtcrnDenoiser::GtcrnDenoiser(const std::string& model_path) : plan_(std::make_unique<FftPlan>()) {
  // A half sine over the frame, applied before the forward and again after the inverse transform.
  // The product is a squared sine, and two of those half a frame apart add up to nearly 1, so
  // overlapping frames restore the level.
  for (int n = 0; n < kFrame; ++n) {
    window_[static_cast<std::size_t>(n)] =
        std::sin((static_cast<float>(n) * 3.1415927f) / static_cast<float>(kFrame - 1));
  }
  std::vector<char> bytes;
  if (!ReadWhole(model_path, &bytes)) return;  // no model: pass-through

  ort::Runtime& runtime = ort::Runtime::Default();
  env_ = std::make_unique<ort::Env>(runtime, ORT_LOGGING_LEVEL_WARNING, "");
  options_ = std::make_unique<ort::SessionOptions>(runtime);
  options_->SetThreads(1, 1);
  options_->SetOptimization(ORT_ENABLE_ALL);
  memory_ = std::make_unique<ort::CpuMemory>(runtime);
  session_ = std::make_unique<ort::Session>(*env_, *options_, bytes.data(), bytes.size());
  BindNames();
}

GtcrnDenoiser::~GtcrnDenoiser() = default;

// Finds where the model keeps each name: if it lists conv_cache first and mix second,
// input_index_[0] is 1. Only the first mismatch is recorded, and it isn't thrown here, so
// construction succeeds and RunFrame raises it.
void GtcrnDenoiser::BindNames() {
  binding_error_.clear();
  for (int i = 0; i < 4; ++i) {
    input_index_[static_cast<std::size_t>(i)] = IndexOf(session_->input_names(), kInputNames[i]);
    output_index_[static_cast<std::size_t>(i)] = IndexOf(session_->output_names(), kOutputNames[i]);
    if (input_index_[static_cast<std::size_t>(i)] < 0 && binding_error_.empty())
      binding_error_ = std::string("the denoiser model has no input ") + kInputNames[i];
    if (output_index_[static_cast<std::size_t>(i)] < 0 && binding_error_.empty())
      binding_error_ = std::string("the denoiser model has no output ") + kOutputNames[i];
  }
  // RunFrame supplies exactly four tensors, so a further input would have no value. Extra outputs
  // do no harm.
  if (binding_error_.empty() && session_->input_names().size() != 4) {
    binding_error_ = "the denoiser model takes " + std::to_string(session_->input_names().size()) +
                     " inputs, 4 expected";
  }
}

std::unique_ptr<GtcrnDenoiser> CreateGtcrnDenoiser(const std::u16string& model_path) {
  return std::make_unique<GtcrnDenoiser>(model_path);
}

// Returns n when a full block was delivered and 0 otherwise, leaving `out` unwritten. With
// 256-sample hops, room in both rings and blocks of 480, the first call makes 256 samples and
// returns 0. The second brings the output to 768, delivers 480 and keeps 288 for later.
int GtcrnDenoiser::Process(const float* in, float* out, int n) {
  if (n <= 0 || !in || !out) return 0;
  const std::size_t count = static_cast<std::size_t>(n);
  if (!session_) {
    // memmove allows the caller to pass the same or overlapping buffers.
    std::memmove(out, in, count * sizeof(float));
    return n;
  }
  input_.Push(in, count);  // a block that does not fit is dropped
  while (input_.Count() >= static_cast<std::uint64_t>(kHop)) {
    hop_in_.fill(0.0f);
    hop_out_.fill(0.0f);
    input_.Pop(hop_in_.data(), kHop);
    ProcessHop(hop_in_.data(), hop_out_.data(), kHop);
    output_.Push(hop_out_.data(), kHop);  // dropped when the ring is full
  }
  if (!output_.Pop(out, count)) return 0;
  return n;
}

int GtcrnDenoiser::ProcessHop(const float* in, float* out, int n) {
  if (n != kHop || !in || !out) return -1;
  if (!session_) throw std::logic_error("the denoiser has no model");
  // The frame is the previous hop followed by the new one, so successive frames overlap by half.
  std::memmove(frame_.data(), frame_.data() + kHop, kHop * sizeof(float));
  std::memcpy(frame_.data() + kHop, in, kHop * sizeof(float));
  RunFrame();
  // The first half of the accumulator now holds the tail of the last frame plus the head of this
  // one and is final. It covers the previous hop, so the output runs one hop behind the input. The
  // second half still waits for the next frame.
  std::memcpy(out, accumulator_.data(), kHop * sizeof(float));
  return kHop;
}

void GtcrnDenoiser::RunFrame() {
  if (!session_) throw std::logic_error("the denoiser has no model");
  if (!binding_error_.empty()) throw ort::Error(binding_error_);

  // Forward transform. pocketfft's real plans work in place in FFTPACK
  // order: r0, r1, i1, ..., r255, i255, r256.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFrame); ++i) fft_[i] = frame_[i] * window_[i];
  plan_->plan.exec(fft_.data(), 1.0f, true);
  // The model takes each bin as a real and imaginary pair, so bin k sits at 2k and 2k + 1 but
  // comes from 2k - 1 and 2k: bin 1 moves from fft_[1], fft_[2] to mix_[2], mix_[3]. The first and
  // last bins are purely real, and their imaginary parts are set to 0.
  mix_[0] = fft_[0];
  mix_[1] = 0.0f;
  for (std::size_t k = 1; k < static_cast<std::size_t>(kBins - 1); ++k) {
    mix_[2 * k] = fft_[2 * k - 1];
    mix_[2 * k + 1] = fft_[2 * k];
  }
  mix_[kMix - 2] = fft_[kFrame - 1];
  mix_[kMix - 1] = 0.0f;

  // Each shape must multiply out to its buffer's length: the three caches come to 16896, 96 and
  // 1056 floats.
  ort::Value tensors[4] = {
      memory_->FloatTensor(mix_.data(), mix_.size(), {1, kBins, 1, 2}),
      memory_->FloatTensor(conv_cache_.data(), conv_cache_.size(), {2, 1, 16, 16, 33}),
      memory_->FloatTensor(tra_cache_.data(), tra_cache_.size(), {2, 3, 1, 1, 16}),
      memory_->FloatTensor(inter_cache_.data(), inter_cache_.size(), {2, 1, 33, 16}),
  };
  std::vector<const OrtValue*> inputs(4, nullptr);
  // Puts each tensor at the position the model gave its name. The names differ and the model has
  // exactly four inputs, so every slot is filled.
  for (std::size_t i = 0; i < 4; ++i) inputs[static_cast<std::size_t>(input_index_[i])] = tensors[i].get();
  const std::vector<ort::Value> outputs = session_->Run(inputs);
  auto output = [&](std::size_t i) -> const ort::Value& {
    const std::size_t at = static_cast<std::size_t>(output_index_[i]);
    if (at >= outputs.size()) throw ort::Error("the denoiser model returned too few outputs");
    return outputs[at];
  };
  // Check every output before any state changes.
  const float* enh = frontend_detail::CheckedFloats(output(0), kMix, "enh");
  const float* conv = frontend_detail::CheckedFloats(output(1), kConvCache, "conv_cache_out");
  const float* tra = frontend_detail::CheckedFloats(output(2), kTraCache, "tra_cache_out");
  const float* inter = frontend_detail::CheckedFloats(output(3), kInterCache, "inter_cache_out");
  // The caches feed the next frame. memmove stays correct even if an output shares memory with the
  // cache that was passed in.
  std::memmove(conv_cache_.data(), conv, kConvCache * sizeof(float));
  std::memmove(tra_cache_.data(), tra, kTraCache * sizeof(float));
  std::memmove(inter_cache_.data(), inter, kInterCache * sizeof(float));

  // Inverse transform of the enhanced bins (the imaginary parts of bins 0
  // and 256 do not enter a real signal).
  fft_[0] = enh[0];
  // Packs the bins back into the transform's order, the reverse of the unpacking above.
  for (std::size_t k = 1; k < static_cast<std::size_t>(kBins - 1); ++k) {
    fft_[2 * k - 1] = enh[2 * k];
    fft_[2 * k] = enh[2 * k + 1];
  }
  fft_[kFrame - 1] = enh[kMix - 2];
  plan_->plan.exec(fft_.data(), 1.0f, false);

  // Neither transform is normalised, so forward and inverse together multiply the signal by the
  // frame length; this divides it out.
  constexpr float kScale = 1.0f / static_cast<float>(kFrame);
  // The shift must come before the addition: it discards the half that ProcessHop already
  // returned, moves the unfinished half to the front and leaves zeros for the new frame's tail.
  std::memmove(accumulator_.data(), accumulator_.data() + kHop, kHop * sizeof(float));
  std::fill(accumulator_.begin() + kHop, accumulator_.end(), 0.0f);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFrame); ++i) {
    accumulator_[i] += fft_[i] * kScale * window_[i];
  }
}

}  // namespace qm::convbridge
