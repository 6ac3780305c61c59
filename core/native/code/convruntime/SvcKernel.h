// The streaming state behind one runtime handle: a sliding input window, the
// voice model run over the whole window every call, a SOLA offset search
// that aligns the new frame to the previous one, a cross-fade with the
// previous frame's unplayed tail, volume matching and a silence gate.
//
// Infer, SetBuffer, SetCrossFadeWindow and the model swap of LoadModel are
// serialised by the kernel's lock; the parameter and callback setters take a
// short lock of their own, and Infer reads them once at its start, so a
// change applies from the next call. Nothing here is real-time safe: a call
// runs the networks and allocates.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VoiceModel.h"
#include "convruntime/ConvRuntime.h"

namespace SvcVoiceChanger {

inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kLoadFailed = 4;
inline constexpr std::int32_t kInferFailed = 6;

// Offset of the best match of `buffer` (m samples) inside `region` (length
// samples, at least m): the first maximum over k = 0 .. length - m of the
// normalised cross-correlation (ncc) or the Pearson correlation. -1 when the
// region is shorter than the buffer.
long SolaOffset(const float* region, std::size_t length, const float* buffer, std::size_t m, bool ncc);

// Cross-fade weights of `type` (0 linear, 1 power, 2 squared cosine) for n
// samples: fade_out weighs the previous tail, fade_in the new frame. False
// (nothing changed) for another type.
bool MakeCrossFade(int type, std::size_t n, std::vector<float>& fade_in, std::vector<float>& fade_out);

class SvcKernel {
 public:
  struct Sizes {
    std::uint32_t samplerate = 48000, block = 0, crossfade = 0, sola_search = 0, delay = 0, extra = 0;
  };
  struct Params {
    float noise_scale = 0.3f;
    std::int64_t seed = 52468;
    std::int32_t speaker = 0;
    float pitch = 0.0f;
    bool sola_enabled = true;
    bool volume_enabled = true;
    SvcPreprocessFn preprocess_fn = nullptr;
    SvcPostprocessFn postprocess_fn = nullptr;
    SvcRefleshFn refresh_fn = nullptr;
  };

  // Window lengths past this are refused (the networks take int32 sizes).
  static constexpr std::uint64_t kMaxWindow = 0x7fffffff;

  SvcKernel();
  ~SvcKernel();
  SvcKernel(const SvcKernel&) = delete;
  SvcKernel& operator=(const SvcKernel&) = delete;

  // Stores the sizes and resets the window, the frame, the tail and the
  // fades (squared cosine). Raises std::length_error for a window past
  // kMaxWindow (nothing changes).
  void Configure(const Sizes& sizes);

  // n samples of `in` into n samples of `out` (n must be the block).
  std::int32_t Infer(float* out, const float* in, std::size_t n);

  // 0, or 4 after logging why. A failed construction keeps the old model.
  std::int32_t LoadModel(const std::u16string& model_path, const std::u16string& hubert_path,
                         const std::u16string& f0_path, std::int32_t model_samplerate,
                         std::int32_t hop, std::int32_t hidden, std::int32_t speakers,
                         std::int32_t provider, std::int32_t threads, std::int32_t device);

  // Configure, drop the model and every cached session, then reload the model
  // (when there was one).
  std::int32_t SetBuffer(const Sizes& sizes);

  void SetCrossFadeWindow(int type);

  // Setters: stored for the next Infer.
  void ChangeParams(std::int64_t seed, float noise_scale, float pitch, std::int32_t speaker);
  void EnableSola(bool on);
  void EnableVolume(bool on);
  void SetPreprocessFn(SvcPreprocessFn fn);
  void SetPostprocessFn(SvcPostprocessFn fn);
  void SetRefreshFn(SvcRefleshFn fn);

  // The steps of Infer, for the tests: slide the window by n samples, and
  // stitch a converted window y into `out` (alignment, fade, volume, gate).
  // The caller holds no lock; these take none.
  void SlideIn(const float* in, std::size_t n);
  std::int32_t Stitch(float* out, std::size_t n, const std::vector<float>& y, const Params& params,
                      long* offset = nullptr);

  Sizes sizes() const;
  Params params() const;
  const std::vector<float>& input_window() const noexcept { return input_window_; }
  const std::vector<float>& fade_in() const noexcept { return fade_in_; }
  const std::vector<float>& fade_out() const noexcept { return fade_out_; }
  const RVCModel* model() const noexcept { return model_.get(); }
  bool has_model() const;

 private:
  std::vector<float> Convert(const Params& params);

  const float gate_db_ = -100.0f;
  mutable std::mutex lock_;         // Infer, SetBuffer, SetCrossFadeWindow, model swap
  mutable std::mutex params_lock_;  // params_
  Sizes sizes_;
  Params params_;
  std::vector<float> input_window_;
  std::vector<float> output_frame_;
  std::vector<float> sola_buffer_;
  std::vector<float> fade_in_;
  std::vector<float> fade_out_;
  std::unique_ptr<RVCModel> model_;
  std::u16string model_path_, hubert_path_, f0_path_;
  struct LoadArgs {
    std::int32_t model_samplerate = 0, hop = 0, hidden = 0, speakers = 0, provider = 0, threads = 0,
                 device = 0;
  } load_args_;
};

// The default timing callback: logs "Infer Preprocess And Postprocess Cost
// Time: <ms>ms".
void ReportCostTime(std::int32_t elapsed_ms);

}  // namespace SvcVoiceChanger
