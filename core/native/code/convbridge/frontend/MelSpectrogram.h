// Log-mel spectrogram of mono float samples: a short-time Fourier transform
// with a periodic Hann window (Eigen's FFT module), magnitudes, a Slaney mel
// filter bank with Slaney area normalisation, and ln(max(x, 1e-6)). Single
// precision, row-major Eigen matrices.
//
// Control code: every call allocates (the filter bank is built once per
// parameter set and shared process-wide, read-only afterwards); any thread
// may compute. Not for an audio callback; the content model runner calls it
// once per chunk on the engine's processing thread.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace qm::convbridge {

using MelMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using StftMatrix =
    Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Frame-major: n_frames vectors of n_mels values.
using MelFrames = std::vector<std::vector<float>>;

inline constexpr float kMelFloor = 1e-6f;

class MelSpectrogram {
 public:
  MelSpectrogram(int n_fft, int n_mels, int sample_rate, int hop_length, int win_length, int fmin,
                 int fmax) noexcept
      : n_fft_(n_fft),
        n_mels_(n_mels),
        sample_rate_(sample_rate),
        hop_length_(hop_length),
        win_length_(win_length),
        fmin_(fmin),
        fmax_(fmax) {}

  // Hann window, no centring, "reflect", power 1. The int is not used.
  MelFrames Compute(std::vector<float> signal, int unused = 0) const;

  int n_fft() const noexcept { return n_fft_; }
  int n_mels() const noexcept { return n_mels_; }
  int sample_rate() const noexcept { return sample_rate_; }
  int hop_length() const noexcept { return hop_length_; }
  // Stored only: the window always spans n_fft samples.
  int win_length() const noexcept { return win_length_; }
  int fmin() const noexcept { return fmin_; }
  int fmax() const noexcept { return fmax_; }

 private:
  int n_fft_;
  int n_mels_;
  int sample_rate_;
  int hop_length_;
  int win_length_;
  int fmin_;
  int fmax_;
};

// The log-mel spectrogram, frame-major. Throws std::invalid_argument when the
// (padded) signal is shorter than n_fft, or for a hop or n_fft below 1.
MelFrames ComputeMelSpectrogram(const std::vector<float>& signal, int sample_rate, int n_fft,
                                int hop, const std::string& window, bool center,
                                const std::string& pad_mode, float power, int n_mels, int fmin,
                                int fmax);

// n_frames x (n_fft/2 + 1) unscaled DFT bins of Hann-windowed frames at
// 0, hop, 2*hop, ...; samples after the last whole frame are unused. The
// window name is not consulted. Throws as ComputeMelSpectrogram.
StftMatrix ShortTimeFourierTransform(const std::vector<float>& signal, int n_fft, int hop,
                                     const std::string& window, bool center,
                                     const std::string& pad_mode);

// left + n + right samples: the signal, with the padding mirrored
// ("reflect", edge not repeated; "symmetric", edge repeated), held ("edge")
// or left at `fill` (any other name; names compared exactly). Throws
// std::invalid_argument for negative counts or a padding the signal cannot
// supply ("reflect" needs counts below n, "symmetric" and "edge" up to n and
// at least one sample).
std::vector<float> PadSignal(const std::vector<float>& signal, int left, int right,
                             const std::string& mode, float fill);

// n_mels x (n_fft/2 + 1) Slaney filter bank (single precision, integer band
// limits). Throws std::invalid_argument for n_fft, n_mels or the rate below 1.
MelMatrix BuildMelFilterBank(int sample_rate, int n_fft, int n_mels, int fmin, int fmax);

// The process-wide filter bank of these parameters, built on first use
// (thread-safe) and kept until the process ends.
const MelMatrix& SharedMelFilterBank(int sample_rate, int n_fft, int n_mels, int fmin, int fmax);

}  // namespace qm::convbridge
