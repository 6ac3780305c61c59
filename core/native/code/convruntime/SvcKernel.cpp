/*
 * Turns a stream of fixed-size audio blocks into converted audio. Infer slides a block into the
 * input window, runs the model over the whole window, and Stitch cuts one block from the result,
 * choosing the cut that best matches the tail kept from the previous block and fading between
 * them. One mutex guards the model, sizes and buffers for the length of a block, while a second
 * guards the parameters, so these can change during a conversion. Where both are needed, the
 * buffer lock is taken first.
 */
#include "SvcKernel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Logger.h"

namespace SvcVoiceChanger {

namespace {

// Sum of a[j] * b[j] in single precision over eight lanes.
float Dot(const float* a, const float* b, std::size_t n) {
  // Eight separate sums can be computed side by side. For n = 19 the lanes take 16 products and
  // the tail loop 3; adding in another order may change the last bits and so the chosen offset.
  float acc[8] = {};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (int l = 0; l < 8; ++l) acc[l] += a[j + l] * b[j + l];
  float sum = 0.0f;
  for (; j < n; ++j) sum += a[j] * b[j];
  for (float v : acc) sum += v;
  return sum;
}

// Returns the start k in 0 .. length - m where the segment of `y` correlates best with `b`,
// divided by the segment's own level. The level of `b` is the same for every k and is left out.
long NccOffset(const float* y, std::size_t length, const float* b, std::size_t m) {
  // Energy of each candidate segment, slid in extended precision (exact for
  // a constant signal, so equal segments tie and the first one wins).
  long double energy = 0.0L;
  for (std::size_t j = 0; j < m; ++j) energy += static_cast<long double>(y[j]) * y[j];
  long best_k = 0;
  float best = 0.0f;
  for (std::size_t k = 0; k + m <= length; ++k) {
    // Moves the energy by one sample, adding the one that enters and removing the one that leaves,
    // instead of summing m squares again.
    if (k > 0) {
      energy += static_cast<long double>(y[k + m - 1]) * y[k + m - 1];
      energy -= static_cast<long double>(y[k - 1]) * y[k - 1];
    }
    const float num = Dot(y + k, b, m);
    // Rounding may leave the energy slightly negative, and silence makes it zero; the clamp and
    // the small constant keep the root and the division defined.
    const float den = std::sqrt(static_cast<float>(std::max(energy, 0.0L)) + 1e-8f);
    const float ratio = num / den;
    // The first candidate is taken unconditionally, since all ratios may be negative. The strict
    // comparison keeps the earliest of equal ones.
    if (k == 0 || ratio > best) {
      best = ratio;
      best_k = static_cast<long>(k);
    }
  }
  return best_k;
}

// Like NccOffset, but with the means removed, so a constant offset in either signal does not sway
// the match.
long PearsonOffset(const float* y, std::size_t length, const float* b, std::size_t m) {
  // An empty buffer has no mean, and any position fits it.
  if (m == 0) return 0;
  const double dm = static_cast<double>(m);
  // Centred buffer and its spread, once.
  double b_sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) b_sum += b[j];
  const double b_mean = b_sum / dm;
  std::vector<double> bc(m);
  double b_var = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    bc[j] = b[j] - b_mean;
    b_var += bc[j] * bc[j];
  }
  long double a_sum = 0.0L;
  for (std::size_t j = 0; j < m; ++j) a_sum += y[j];
  long best_k = 0;
  double best = -1.0;
  for (std::size_t k = 0; k + m <= length; ++k) {
    if (k > 0) {
      a_sum += y[k + m - 1];
      a_sum -= y[k - 1];
    }
    const double a_mean = static_cast<double>(a_sum / static_cast<long double>(m));
    double cov = 0.0, a_var = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const double a = y[k + j] - a_mean;
      cov += a * bc[j];
      a_var += a * a;
    }
    const double den = std::sqrt(a_var * b_var);
    // A constant segment or buffer has no spread and counts as uncorrelated. With a silent buffer
    // every r is 0, so position 0 wins.
    const double r = den > 0.0 ? cov / den : 0.0;
    if (r > best) {
      best = r;
      best_k = static_cast<long>(k);
    }
  }
  return best_k;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// Both settings of `ncc` search; the flag picks the measure only. The result is -1 when the region
// cannot hold the buffer even once.
long SolaOffset(const float* region, std::size_t length, const float* buffer, std::size_t m, bool ncc) {
  if (length < m) return -1;
  return ncc ? NccOffset(region, length, buffer, m) : PearsonOffset(region, length, buffer, m);
}

// Fills two windows that add up to 1 at each sample. They are built aside and swapped in at the
// end, so an unknown type or a failed allocation leaves the old ones.
bool MakeCrossFade(int type, std::size_t n, std::vector<float>& fade_in, std::vector<float>& fade_out) {
  if (type < 0 || type > 2) return false;
  std::vector<float> in(n), out(n);
  const double dn = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i);
    if (type == 0) {
      in[i] = static_cast<float>(i) / static_cast<float>(n);
      out[i] = 1.0f - in[i];
    } else if (type == 1) {
      const double x = 2.0 * di / dn - 1.0;
      // std::pow gives NaN for a negative base with a fractional exponent, so the root is taken of
      // the magnitude and the sign put back.
      const double r = (x < 0.0 ? -1.0 : x > 0.0 ? 1.0 : 0.0) * std::pow(std::fabs(x), 0.333333333333);
      const float c = static_cast<float>((r + 1.0) / 2.0);
      in[i] = c;
      out[i] = 1.0f - c;
    } else {
      constexpr double kPi = 3.1415927410125732;
      constexpr double kHalfPi = 1.5707963705062866;
      // Falls from 1 to 0 along a cosine. Halfway c is 0.5, so fade_out is 0.25 and fade_in 0.75.
      const float c = static_cast<float>((std::sin(kPi * di / dn + kHalfPi) + 1.0) / 2.0);
      out[i] = c * c;
      in[i] = 1.0f - c * c;
    }
  }
  fade_in.swap(in);
  fade_out.swap(out);
  return true;
}

void ReportCostTime(std::int32_t elapsed_ms) {
  Log("Infer Preprocess And Postprocess Cost Time: " + std::to_string(elapsed_ms) + "ms");
}

SvcKernel::SvcKernel() { params_.refresh_fn = &ReportCostTime; }

SvcKernel::~SvcKernel() = default;

// Takes no lock: the caller holds lock_ or is the only one who knows the kernel. All allocations
// come before the first swap, so a throw leaves the old setup whole. The buffers restart as
// silence and the window returns to type 2.
void SvcKernel::Configure(const Sizes& s) {
  // Summed in 64 bits, as five 32-bit sizes could wrap and pass the check below.
  const std::uint64_t total = std::uint64_t{s.block} + s.crossfade + s.sola_search + s.delay + s.extra;
  if (total > kMaxWindow) throw std::length_error("the input window would pass 2^31 samples");
  std::vector<float> window(static_cast<std::size_t>(total), 0.0f);
  std::vector<float> frame(s.block, 0.0f);
  std::vector<float> tail(s.crossfade, 0.0f);
  std::vector<float> in, out;
  MakeCrossFade(2, s.crossfade, in, out);
  sizes_ = s;
  input_window_.swap(window);
  output_frame_.swap(frame);
  sola_buffer_.swap(tail);
  fade_in_.swap(in);
  fade_out_.swap(out);
}

SvcKernel::Sizes SvcKernel::sizes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sizes_;
}

SvcKernel::Params SvcKernel::params() const {
  std::lock_guard<std::mutex> lock(params_lock_);
  return params_;
}

bool SvcKernel::has_model() const {
  std::lock_guard<std::mutex> lock(lock_);
  return model_ != nullptr;
}

// One lock covers all four values, so a block never runs with a mix of old and new ones.
void SvcKernel::ChangeParams(std::int64_t seed, float noise_scale, float pitch, std::int32_t speaker) {
  std::lock_guard<std::mutex> lock(params_lock_);
  params_.seed = seed;
  params_.noise_scale = noise_scale;
  params_.pitch = pitch;
  params_.speaker = speaker;
}

void SvcKernel::EnableSola(bool on) {
  std::lock_guard<std::mutex> lock(params_lock_);
  params_.sola_enabled = on;
}

void SvcKernel::EnableVolume(bool on) {
  std::lock_guard<std::mutex> lock(params_lock_);
  params_.volume_enabled = on;
}

void SvcKernel::SetPreprocessFn(SvcPreprocessFn fn) {
  std::lock_guard<std::mutex> lock(params_lock_);
  params_.preprocess_fn = fn;
}

void SvcKernel::SetPostprocessFn(SvcPostprocessFn fn) {
  std::lock_guard<std::mutex> lock(params_lock_);
  params_.postprocess_fn = fn;
}

void SvcKernel::SetRefreshFn(SvcRefleshFn fn) {
  std::lock_guard<std::mutex> lock(params_lock_);
  params_.refresh_fn = fn;
}

// Uses lock_, because Stitch reads the windows under it; the call waits for a running block to
// finish.
void SvcKernel::SetCrossFadeWindow(int type) {
  std::lock_guard<std::mutex> lock(lock_);
  MakeCrossFade(type, sizes_.crossfade, fade_in_, fade_out_);
}

// Window 1 2 3 4 5 with the block 6 7 becomes 3 4 5 6 7. A block at least as long as the window
// replaces it with its newest samples.
void SvcKernel::SlideIn(const float* in, std::size_t n) {
  const std::size_t size = input_window_.size();
  if (n >= size) {
    std::copy_n(in + (n - size), size, input_window_.begin());
    return;
  }
  std::copy(input_window_.begin() + static_cast<std::ptrdiff_t>(n), input_window_.end(), input_window_.begin());
  std::copy_n(in, n, input_window_.end() - static_cast<std::ptrdiff_t>(n));
}

// Without a model, or when the model throws a std::exception, the input window itself is returned,
// so the stream goes on with unconverted sound.
std::vector<float> SvcKernel::Convert(const Params& p) {
  if (!model_) return input_window_;
  InferParams ip;
  ip.samplerate = static_cast<std::int32_t>(sizes_.samplerate);
  ip.window_length = static_cast<std::int32_t>(input_window_.size());
  ip.noise_scale = p.noise_scale;
  ip.seed = p.seed;
  ip.speaker = p.speaker;
  ip.pitch = p.pitch;
  try {
    return model_->Infer(input_window_, ip);
  } catch (const std::exception& e) {
    Log(e.what());
    return input_window_;
  }
}

// Writes `n` samples to `out` from the model output `y`, and needs lock_ held. The checks come
// before any buffer changes.
std::int32_t SvcKernel::Stitch(float* out, std::size_t n, const std::vector<float>& y, const Params& p,
                               long* offset) {
  const std::size_t block = sizes_.block, crossfade = sizes_.crossfade;
  const std::size_t need = std::size_t{sizes_.delay} + sizes_.sola_search + crossfade + block;
  if (y.size() < need || n > block || sola_buffer_.size() != crossfade || fade_in_.size() != crossfade ||
      fade_out_.size() != crossfade)
    return kInferFailed;
  // Counts back from the end of `y`, so surplus samples at its front are skipped. With block 480,
  // crossfade 96, search 48 and delay 24, need is 648; a `y` of 1000 gives g = 352, a region of
  // 144 samples and an offset from 0 to 48.
  const std::size_t g = y.size() - need;
  const long h = SolaOffset(y.data() + g, sizes_.sola_search + crossfade, sola_buffer_.data(),
                            sola_buffer_.size(), p.sola_enabled);
  if (h < 0) return kInferFailed;
  const auto first = y.begin() + static_cast<std::ptrdiff_t>(g) + h;
  std::vector<float> frame(first, first + static_cast<std::ptrdiff_t>(crossfade + block));
  for (std::size_t i = 0; i < crossfade; ++i)
    frame[i] = fade_in_[i] * frame[i] + fade_out_[i] * sola_buffer_[i];
  // The samples after the block are kept for the next seam. They are saved before the hook and the
  // gain, so neither is applied twice to them.
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(block), crossfade, sola_buffer_.begin());
  // The hook may edit the samples in place and sees crossfade more of them than `out` receives.
  if (p.postprocess_fn) p.postprocess_fn(frame.data(), frame.size());

  if (p.volume_enabled && !frame.empty()) {
    // The input samples that line up with the frame.
    const float* x = input_window_.data() + (input_window_.size() - need) + h;
    double out_sum = 0.0, in_sum = 0.0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      out_sum += std::fabs(frame[i]);
      in_sum += std::fabs(x[i]);
    }
    const double count = static_cast<double>(frame.size());
    const float j_level = static_cast<float>(out_sum / count);
    const float k_level = static_cast<float>(in_sum / count);
    // A silent frame stays silent: gain 1, never 0/0.
    const float gain = j_level > 0.0f ? std::min(2.0f, k_level / j_level) : 1.0f;
    for (float& v : frame) v *= gain;
  }

  if (n > 0) {
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) squares += static_cast<double>(frame[i]) * frame[i];
    // The floor keeps log10 away from zero; digital silence reads as -200 dB.
    const double rms = std::max(std::sqrt(squares / static_cast<double>(n)), 1e-10);
    const double level = 20.0 * std::log10(rms);
    if (gate_db_ > level)
      std::fill_n(out, n, 0.0f);
    else
      std::copy_n(frame.begin(), n, out);
  }
  output_frame_.swap(frame);
  if (offset) *offset = h;
  return kOk;
}

// Holds lock_ throughout, and std::mutex is not recursive: a hook must not call back into anything
// that takes lock_, such as SetBuffer or LoadModel. The parameter setters use the other lock and
// may be called.
std::int32_t SvcKernel::Infer(float* out, const float* in, std::size_t n) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto start = Clock::now();
  // Refused before the window moves, so a wrong count does not disturb the stream.
  if (n != sizes_.block) return kInferFailed;
  const Params p = params();
  if (p.preprocess_fn) p.preprocess_fn(in, n, this);
  SlideIn(in, n);
  const std::vector<float> y = Convert(p);
  const std::int32_t result = Stitch(out, n, y, p);
  if (result != kOk) return result;
  if (p.refresh_fn) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    p.refresh_fn(static_cast<std::int32_t>(std::min<long long>(ms, std::numeric_limits<std::int32_t>::max())));
  }
  return kOk;
}

std::int32_t SvcKernel::LoadModel(const std::u16string& model_path, const std::u16string& hubert_path,
                                  const std::u16string& f0_path, std::int32_t model_samplerate,
                                  std::int32_t hop, std::int32_t hidden, std::int32_t speakers,
                                  std::int32_t provider, std::int32_t threads, std::int32_t device) {
  try {
    // Built before the lock is taken, so blocks keep running on the old model during a slow load.
    // If it throws, the old model stays. Note that the constructor takes device before threads.
    auto fresh = std::make_unique<RVCModel>(model_path, hubert_path, model_samplerate, hop, hidden, speakers,
                                            provider, device, threads);
    std::unique_ptr<RVCModel> old;  // deleted after the lock is released
    std::lock_guard<std::mutex> lock(lock_);
    old = std::exchange(model_, std::move(fresh));
    InferParams warm;
    warm.samplerate = 48000;
    warm.window_length = 0;
    warm.noise_scale = 0.3f;
    warm.seed = 52468;
    warm.speaker = 0;
    warm.pitch = 0.0f;
    // Two runs whose results are dropped. The lock is still held, so no real block reaches the new
    // model before them.
    model_->Infer(input_window_, warm);
    model_->Infer(input_window_, warm);
    model_path_ = model_path;
    hubert_path_ = hubert_path;
    f0_path_ = f0_path;
    const RVCModel::SizeArgs& a = model_->size_args();
    // Read back from the model rather than from the arguments, so a reload by SetBuffer repeats
    // what the model reports.
    load_args_ = {a.model_samplerate, a.hop,         a.hidden,       a.speakers,
                  model_->provider(), model_->threads_arg(), model_->device()};
    return kOk;
  } catch (const std::exception& e) {
    Log(e.what());
    return kLoadFailed;
  }
}

// Changes the sizes and reloads the model from the stored paths and arguments. Until the reload is
// done, blocks pass through unconverted.
std::int32_t SvcKernel::SetBuffer(const Sizes& s) {
  std::unique_ptr<RVCModel> old;
  std::u16string model_path, hubert_path, f0_path;
  LoadArgs args;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Runs before the model is taken out, so sizes that Configure rejects leave the kernel as it
    // was.
    Configure(s);
    old = std::move(model_);
    model_path = model_path_;
    hubert_path = hubert_path_;
    f0_path = f0_path_;
    args = load_args_;
  }
  const bool had_model = old != nullptr;
  // The old model goes before the cache is cleared and the new one is built. The lock is already
  // released here, as LoadModel takes it itself.
  old.reset();
  ModelCacheClear();
  if (!had_model) return kOk;
  return LoadModel(model_path, hubert_path, f0_path, args.model_samplerate, args.hop, args.hidden,
                   args.speakers, args.provider, args.threads, args.device);
}

}  // namespace SvcVoiceChanger
