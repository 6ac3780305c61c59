/*
 * Turns mono samples into log-mel rows by slicing the signal into overlapping windowed frames,
 * transforming each, taking magnitudes, projecting them through a triangular filter bank and
 * taking logs. ComputeMelSpectrogram drives the chain: the transform pads the signal first, and
 * its frames-by-bins result is multiplied by a bank fetched for the same n_fft, so the bin counts
 * agree. The class method only supplies its stored settings to that chain. The one piece of state
 * shared between calls is the mutex-guarded list of finished filter banks.
 */
#include "convbridge/frontend/MelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unsupported/Eigen/FFT>

namespace qm::convbridge {

namespace {

constexpr float kPi = 3.1415927f;

// Slaney mel scale in single precision.
struct SlaneyScale {
  float f_sp = 200.0f / 3.0f;
  float min_log_hz = 1000.0f;
  float min_log_mel = 1000.0f / (200.0f / 3.0f);
  float logstep = std::log(6.4f) / 27.0f;

  float HzToMel(int hz) const {
    const float h = static_cast<float>(hz);
    if (h >= min_log_hz) return min_log_mel + std::log(h / min_log_hz) / logstep;
    return h / f_sp;
  }
  float MelToHz(float mel) const {
    if (mel > min_log_mel) return min_log_hz * std::exp((mel - min_log_mel) * logstep);
    return f_sp * mel;
  }
};

}  // namespace

MelFrames MelSpectrogram::Compute(std::vector<float> signal, int /*unused*/) const {
  // Without centring the pad width is 0, so "reflect" has no effect here and a signal shorter than
  // n_fft throws.
  return ComputeMelSpectrogram(signal, sample_rate_, n_fft_, hop_length_, "hann", false,
                               "reflect", 1.0f, n_mels_, fmin_, fmax_);
}

std::vector<float> PadSignal(const std::vector<float>& signal, int left, int right,
                             const std::string& mode, float fill) {
  if (left < 0 || right < 0) throw std::invalid_argument("negative padding");
  const std::size_t n = signal.size();
  const std::size_t a = static_cast<std::size_t>(left);
  const std::size_t b = static_cast<std::size_t>(right);
  const std::size_t most = std::max(a, b);
  const bool reflect = mode == "reflect";
  const bool symmetric = mode == "symmetric";
  const bool edge = mode == "edge";
  // With nothing to add, even an empty signal passes in every mode. Otherwise these checks keep
  // the unsigned indices below from wrapping under zero.
  if (most > 0) {
    if (reflect && most >= n) {
      throw std::invalid_argument("\"reflect\" padding of " + std::to_string(most) +
                                  " needs more than " + std::to_string(n) + " samples");
    }
    if ((symmetric || edge) && (most > n || n == 0)) {
      throw std::invalid_argument("\"" + mode + "\" padding of " + std::to_string(most) +
                                  " needs at least that many samples");
    }
  }
  std::vector<float> out(a + n + b, fill);
  std::copy(signal.begin(), signal.end(), out.begin() + static_cast<std::ptrdiff_t>(a));
  if (reflect) {
    // The edge sample is the mirror and is not repeated: {1, 2, 3} padded by 2 on both sides
    // becomes 3 2 1 2 3 2 1.
    for (std::size_t i = 0; i < a; ++i) out[i] = signal[a - i];
    for (std::size_t j = 0; j < b; ++j) out[a + n + j] = signal[n - 2 - j];
  } else if (symmetric) {
    // The edge sample is repeated: {1, 2, 3} padded by 2 on both sides becomes 2 1 1 2 3 3 2.
    for (std::size_t i = 0; i < a; ++i) out[i] = signal[a - 1 - i];
    for (std::size_t j = 0; j < b; ++j) out[a + n + j] = signal[n - 1 - j];
  } else if (edge) {
    for (std::size_t i = 0; i < a; ++i) out[i] = signal[0];
    for (std::size_t j = 0; j < b; ++j) out[a + n + j] = signal[n - 1];
  }
  return out;
}

StftMatrix ShortTimeFourierTransform(const std::vector<float>& signal, int n_fft, int hop,
                                     const std::string& /*window*/, bool center,
                                     const std::string& pad_mode) {
  if (n_fft < 1) throw std::invalid_argument("n_fft must be at least 1");
  if (hop < 1) throw std::invalid_argument("hop must be at least 1");
  const std::size_t n = static_cast<std::size_t>(n_fft);

  std::vector<float> window(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing by n_fft rather than n_fft - 1 makes the window periodic: n_fft 4 gives 0, 0.5, 1,
    // 0.5.
    window[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * 2.0f * kPi / static_cast<float>(n_fft)));
  }

  // Half a frame on each side puts the middle of frame t at sample t * hop of the original signal.
  const int p = center ? n_fft / 2 : 0;
  const std::vector<float> padded = PadSignal(signal, p, p, pad_mode, 0.0f);
  if (padded.size() < n) {
    throw std::invalid_argument("signal of " + std::to_string(padded.size()) +
                                " samples is shorter than n_fft " + std::to_string(n_fft));
  }
  // The length check above must come first, as the subtraction is unsigned. 1600 samples with
  // n_fft 640 and hop 320 give 1 + 960 / 320 = 4 frames.
  const std::size_t frames = 1 + (padded.size() - n) / static_cast<std::size_t>(hop);
  const std::size_t bins = n / 2 + 1;

  StftMatrix X(static_cast<Eigen::Index>(frames), static_cast<Eigen::Index>(bins));
  Eigen::FFT<float> fft;
  // Makes fwd return just the n / 2 + 1 non-redundant bins of a real input, exactly what the copy
  // loop reads.
  fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  std::vector<float> frame(n);
  std::vector<std::complex<float>> spectrum;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = padded.data() + t * static_cast<std::size_t>(hop);
    for (std::size_t i = 0; i < n; ++i) frame[i] = src[i] * window[i];
    fft.fwd(spectrum, frame);
    for (std::size_t k = 0; k < bins; ++k) {
      X(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(k)) = spectrum[k];
    }
  }
  return X;
}

MelMatrix BuildMelFilterBank(int sample_rate, int n_fft, int n_mels, int fmin, int fmax) {
  if (sample_rate < 1 || n_fft < 1 || n_mels < 1) {
    throw std::invalid_argument("mel filter bank needs a positive rate, n_fft and n_mels");
  }
  const SlaneyScale scale;
  const int n_f = n_fft / 2 + 1;
  std::vector<float> f(static_cast<std::size_t>(n_f));
  for (int k = 0; k < n_f; ++k) {
    f[static_cast<std::size_t>(k)] =
        static_cast<float>(k) * static_cast<float>(sample_rate) / static_cast<float>(n_fft);
  }

  const float mel_lo = scale.HzToMel(fmin);
  const float mel_hi = scale.HzToMel(fmax);
  // Each triangle spans three neighbouring edges and shares two with the next, so 80 bands need 82
  // edges, evenly spaced in mel.
  const int points = n_mels + 2;
  std::vector<float> edges(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i) {
    const float mel =
        mel_lo + static_cast<float>(i) * (mel_hi - mel_lo) / static_cast<float>(points - 1);
    edges[static_cast<std::size_t>(i)] = scale.MelToHz(mel);
  }
  std::vector<float> widths(static_cast<std::size_t>(n_mels + 1));
  for (int i = 0; i <= n_mels; ++i) {
    widths[static_cast<std::size_t>(i)] =
        edges[static_cast<std::size_t>(i + 1)] - edges[static_cast<std::size_t>(i)];
  }

  MelMatrix W(n_mels, n_f);
  for (int m = 0; m < n_mels; ++m) {
    const std::size_t um = static_cast<std::size_t>(m);
    // A triangle of height 2 / base has area 1 over Hz, so wide high bands do not outweigh narrow
    // low ones.
    const float norm = 2.0f / (edges[um + 2] - edges[um]);
    for (int k = 0; k < n_f; ++k) {
      const float fk = f[static_cast<std::size_t>(k)];
      const float lower = (fk - edges[um]) / widths[um];
      const float upper = (edges[um + 2] - fk) / widths[um + 1];
      // The smaller of the rising and falling slopes forms the triangle, peaking at 1 on the
      // middle edge before scaling; outside the band one slope is negative and is cut to 0.
      W(m, k) = std::max(0.0f, std::min(lower, upper)) * norm;
    }
  }
  return W;
}

const MelMatrix& SharedMelFilterBank(int sample_rate, int n_fft, int n_mels, int fmin, int fmax) {
  struct Entry {
    int sample_rate, n_fft, n_mels, fmin, fmax;
    std::unique_ptr<const MelMatrix> bank;
  };
  // Never destroyed: a computation may run during static destruction.
  static std::mutex* mutex = new std::mutex;
  static std::vector<Entry>* banks = new std::vector<Entry>;
  // Held during the build too, so concurrent first callers cannot build the same bank twice. If
  // the build throws, nothing is added.
  std::lock_guard<std::mutex> lock(*mutex);
  for (const Entry& e : *banks) {
    if (e.sample_rate == sample_rate && e.n_fft == n_fft && e.n_mels == n_mels &&
        e.fmin == fmin && e.fmax == fmax) {
      return *e.bank;
    }
  }
  auto bank = std::make_unique<const MelMatrix>(
      BuildMelFilterBank(sample_rate, n_fft, n_mels, fmin, fmax));
  // Entries own their matrix through a pointer, so growing the vector moves the pointers but not
  // the matrices, and references returned earlier stay valid.
  banks->push_back(Entry{sample_rate, n_fft, n_mels, fmin, fmax, std::move(bank)});
  return *banks->back().bank;
}

MelFrames ComputeMelSpectrogram(const std::vector<float>& signal, int sample_rate, int n_fft,
                                int hop, const std::string& window, bool center,
                                const std::string& pad_mode, float power, int n_mels, int fmin,
                                int fmax) {
  const StftMatrix X = ShortTimeFourierTransform(signal, n_fft, hop, window, center, pad_mode);
  const MelMatrix S = X.unaryExpr([power](const std::complex<float>& z) {
    // The small term under the root keeps each magnitude at 0.001 or more, even for digital
    // silence.
    const float m = std::sqrt(z.real() * z.real() + z.imag() * z.imag() + 1e-6f);
    return std::pow(m, power);
  });
  // Fetched before n_mels is used as a size below, since building a bank rejects values under 1.
  const MelMatrix& W = SharedMelFilterBank(sample_rate, n_fft, n_mels, fmin, fmax);
  // Bands by bins times bins by frames gives one column per frame, which the loop below turns into
  // rows.
  const MelMatrix M = W * S.transpose();

  const Eigen::Index frames = M.cols();
  MelFrames out(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(n_mels)));
  for (Eigen::Index t = 0; t < frames; ++t) {
    std::vector<float>& row = out[static_cast<std::size_t>(t)];
    for (Eigen::Index m = 0; m < n_mels; ++m) {
      row[static_cast<std::size_t>(m)] = std::log(std::max(M(m, t), kMelFloor));
    }
  }
  return out;
}

}  // namespace qm::convbridge
