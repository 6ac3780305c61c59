// Test signals and measurements for the plug-in tests: espeak-ng speech at
// 48 kHz, running a plug-in in 960-frame blocks, median F0, spectral-
// envelope shift, level, and clicks at block joins.
#pragma once

#include <fftw3.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "testkit/Signals.h"
#include "vst/VstPlugin.h"

// Speech() passes this on, so espeak-ng runs with the test's own environment.
extern char** environ;

namespace vsttest {

constexpr int kRate = qm::dsp::kSampleRate;
constexpr int kBlock = qm::dsp::kBlockFrames;
constexpr double kPi = std::numbers::pi;

inline double Db(double v) { return qm::testkit::AmplitudeDb(v); }
using qm::testkit::Rms;

inline std::vector<float> Resample(const std::vector<float>& x, double from, double to) {
  // The 64 spare samples leave room for rounding in the output length; the resize below trims to
  // what soxr really wrote. One second at 22050 Hz gets 48064 slots.
  std::vector<float> y(static_cast<std::size_t>(static_cast<double>(x.size()) * to / from) + 64);
  std::size_t done = 0;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(from, to, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, nullptr, &q,
               nullptr);
  y.resize(done);
  return y;
}

// 16-bit PCM WAV as espeak-ng writes it.
inline bool ReadWav16(const std::string& path, std::vector<float>* out, int* rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), {});
  if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) != 0) return false;
  // Chunks start after the 12 bytes of RIFF tag, size and form type. Each has a 4-byte tag and a
  // 4-byte length, then its body at p + 8.
  std::size_t p = 12;
  int channels = 1;
  while (p + 8 <= d.size()) {
    std::uint32_t len;
    std::memcpy(&len, &d[p + 4], 4);
    if (std::memcmp(&d[p], "fmt ", 4) == 0 && p + 16 <= d.size()) {
      std::uint16_t ch;
      // The body of the format chunk holds the sample format in its first two bytes, then the
      // channel count at p + 10 and the rate at p + 12. The sample format and bit depth are not
      // checked. If no format chunk comes before the data, the caller's rate stays and one channel
      // is assumed.
      std::memcpy(&ch, &d[p + 10], 2);
      std::memcpy(rate, &d[p + 12], 4);
      channels = std::max<int>(1, ch);
    } else if (std::memcmp(&d[p], "data", 4) == 0) {
      // A stated length that runs past the end of the file is cut to the bytes present.
      len = static_cast<std::uint32_t>(std::min<std::size_t>(len, d.size() - p - 8));
      const std::size_t n = len / 2 / static_cast<std::size_t>(channels);
      out->resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        // Steps over whole frames, so only the first channel of a multichannel file is read.
        std::memcpy(&s, &d[p + 8 + i * 2 * static_cast<std::size_t>(channels)], 2);
        (*out)[i] = static_cast<float>(s) / 32768.0f;
      }
      return true;
    }
    // Chunk bodies are padded to an even length, and the pad byte is not counted in len: a 5-byte
    // body moves p by 14.
    p += 8 + len + (len & 1);
  }
  return false;
}

// espeak-ng speech resampled to 48 kHz and looped to `seconds`; empty when
// espeak-ng cannot run.
inline std::vector<float> Speech(const char* voice, double seconds) {
  static const char* kText =
      "The quick brown fox jumps over the lazy dog. A voice changer must keep speech clear and "
      "natural, whether the speaker talks slowly or quickly. We measured how every voice behaves "
      "on ordinary sentences, on long vowels such as aaah and oooh, and on sounds like sss and "
      "shh. One, two, three, four, five, six, seven, eight, nine, ten. How are you today?";
  char dir[] = "/tmp/qm-vst-speech-XXXXXX";
  // A fresh folder for each call keeps tests that run at the same time from sharing a WAV file.
  if (!mkdtemp(dir)) return {};
  const std::string wav = std::string(dir) + "/speech.wav";
  std::vector<std::string> args = {"espeak-ng", "-v", voice, "-s", "160", "-w", wav, kText};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<float> x;
  int rate = 22050;
  pid_t pid;
  if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ReadWav16(wav, &x, &rate);
  }
  // Runs after a failed synthesis too. The file has to go first, since rmdir removes only empty
  // folders.
  unlink(wav.c_str());
  rmdir(dir);
  if (x.empty()) return {};
  const auto y = Resample(x, rate, kRate);
  std::vector<float> out;
  while (out.size() < static_cast<std::size_t>(seconds * kRate)) out.insert(out.end(), y.begin(), y.end());
  // Cuts the last repeat in mid-speech to get the exact length.
  out.resize(static_cast<std::size_t>(seconds * kRate));
  // Peak at -6 dBFS.
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0f)
    for (float& v : out) v *= 0.5f / peak;
  return out;
}

inline std::vector<float> Sine(double freq, double seconds, double amp = 0.25) {
  return qm::testkit::Sine(freq, seconds, amp, kRate);
}

// Runs a mono signal through the plug-in as the mixer would: stereo
// interleaved, 960-frame blocks. Returns the left channel. `each` is called
// before every block with the block's index.
template <typename F>
std::vector<float> RunBlocks(qm::vst::VstPlugin& p, const std::vector<float>& mono, F each,
                             std::vector<float>* right = nullptr) {
  std::vector<float> out(mono.size(), 0.0f);
  if (right) right->assign(mono.size(), 0.0f);
  std::vector<float> block(2 * kBlock);
  for (std::size_t at = 0, b = 0; at < mono.size(); at += kBlock, ++b) {
    // The last block may be shorter than the others: 2000 samples run as 960, 960 and 80.
    const std::size_t n = std::min<std::size_t>(kBlock, mono.size() - at);
    each(b);
    for (std::size_t i = 0; i < n; ++i) block[2 * i] = block[2 * i + 1] = mono[at + i];
    // Works in place: input and output are the same interleaved buffer, refilled for each block.
    p.process(block.data(), block.data(), static_cast<int>(n), 2);
    for (std::size_t i = 0; i < n; ++i) {
      out[at + i] = block[2 * i];
      if (right) (*right)[at + i] = block[2 * i + 1];
    }
  }
  return out;
}
// A vector pointer as third argument would also fit the template's `each`; on an equal match this
// non-template overload wins, so the pointer is taken as `right`.
inline std::vector<float> RunBlocks(qm::vst::VstPlugin& p, const std::vector<float>& mono,
                                    std::vector<float>* right = nullptr) {
  return RunBlocks(p, mono, [](std::size_t) {}, right);
}

// Per-frame F0 (Hz, 0 when unvoiced) by normalised autocorrelation on a
// 12 kHz copy: 40 ms frames every 10 ms. The shortest lag whose
// correlation comes within 7 % of the best is taken (no octave-low picks).
inline std::vector<double> F0Track(const std::vector<float>& x48, double fmin = 60.0,
                                   double fmax = 700.0) {
  const double rate = 12000.0;
  const std::vector<float> x = Resample(x48, kRate, rate);
  const int frame = 480, hop = 120;
  // With the default limits the lags run from 17 samples (700 Hz) to 200 samples (60 Hz).
  const int lagMin = static_cast<int>(rate / fmax), lagMax = static_cast<int>(rate / fmin);
  double maxEnergy = 0;
  std::vector<double> energy;
  // The strict bound also covers the one lag beyond lagMax read below: the highest index used is
  // at + frame + lagMax.
  for (std::size_t at = 0; at + frame + lagMax < x.size(); at += hop) {
    energy.push_back(Rms(x.data() + at, frame));
    maxEnergy = std::max(maxEnergy, energy.back());
  }
  std::vector<double> f0(energy.size(), 0.0);
  std::vector<double> r(static_cast<std::size_t>(lagMax + 2), 0.0);
  for (std::size_t k = 0; k < energy.size(); ++k) {
    if (energy[k] < maxEnergy * 0.03) continue;  // -30 dB: silence
    const float* a = x.data() + k * hop;
    double e0 = 0;
    for (int i = 0; i < frame; ++i) e0 += static_cast<double>(a[i]) * a[i];
    double best = 0;
    // One lag more than the search range, so that a peak at lagMax has a right neighbour to
    // compare with.
    for (int lag = lagMin; lag <= lagMax + 1; ++lag) {
      double c = 0, e1 = 0;
      for (int i = 0; i < frame; ++i) {
        c += static_cast<double>(a[i]) * a[i + lag];
        e1 += static_cast<double>(a[i + lag]) * a[i + lag];
      }
      // Dividing by the energy of both windows keeps the value near 1 for a periodic voice even
      // while its level changes. The small term avoids 0 / 0.
      r[static_cast<std::size_t>(lag)] = c / std::sqrt(e0 * e1 + 1e-20);
      best = std::max(best, r[static_cast<std::size_t>(lag)]);
    }
    if (best < 0.75) continue;  // unvoiced
    // A periodic signal also peaks at multiples of its period. A 200 Hz tone peaks at lags 60, 120
    // and 180 with nearly equal height; going upwards and stopping at the first gives 60, so 200
    // Hz and not 100. If no local peak qualifies, the frame stays 0.
    for (int lag = lagMin + 1; lag <= lagMax; ++lag) {
      const double v = r[static_cast<std::size_t>(lag)];
      if (v >= 0.93 * best && v >= r[static_cast<std::size_t>(lag - 1)] &&
          v >= r[static_cast<std::size_t>(lag + 1)]) {
        const double ym = r[static_cast<std::size_t>(lag - 1)], yp = r[static_cast<std::size_t>(lag + 1)];
        // Puts a parabola through the peak and its neighbours to find the lag between samples.
        // With 0.90, 0.98 and 0.94 at lag 60, den is -0.12 and d is 0.17, which gives 199.4 Hz
        // instead of 200. A flat top has den 0 and keeps the whole lag.
        const double den = ym - 2 * v + yp;
        const double d = den < 0 ? 0.5 * (ym - yp) / den : 0.0;
        f0[k] = rate / (lag + d);
        break;
      }
    }
  }
  return f0;
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 3 for {1, 2, 3, 4}.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Unvoiced frames are dropped first, as their zeros would pull the median down. Returns 0 when no
// frame is voiced.
inline double MedianF0(const std::vector<float>& x) {
  std::vector<double> voiced;
  for (double f : F0Track(x))
    if (f > 0) voiced.push_back(f);
  return Median(voiced);
}

inline double Semitones(double ratio) { return 12.0 * std::log2(ratio); }

// Cepstrally smoothed log-magnitude envelope (dB) of one 2048-sample frame.
class Envelope {
 public:
  static constexpr int kN = 2048;
  static constexpr int kBins = kN / 2 + 1;
  Envelope() {
    t_ = fftw_alloc_real(kN);
    s_ = fftw_alloc_complex(kBins);
    // Both plans are tied to the same two buffers, so each step in operator() overwrites the
    // result of the one before.
    fwd_ = fftw_plan_dft_r2c_1d(kN, t_, s_, FFTW_ESTIMATE);
    inv_ = fftw_plan_dft_c2r_1d(kN, s_, t_, FFTW_ESTIMATE);
  }
  ~Envelope() {
    fftw_destroy_plan(fwd_);
    fftw_destroy_plan(inv_);
    fftw_free(t_);
    fftw_free(s_);
  }
  // The object owns raw FFTW buffers and plans; a copy would free them twice.
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // `lifter`: cepstral coefficients kept (48 at 48 kHz: 1 ms).
  std::vector<double> operator()(const float* x, int lifter = 48) {
    // Needs kN readable samples at x. The Hann window keeps the cut edges of the frame from
    // smearing the spectrum.
    for (int i = 0; i < kN; ++i) t_[i] = x[i] * (0.5 - 0.5 * std::cos(2 * kPi * i / kN));
    fftw_execute(fwd_);
    for (int k = 0; k < kBins; ++k) {
      // Natural log of the power. The small term keeps it finite for empty bins, and the zero
      // imaginary part makes the inverse transform a real, symmetric cepstrum.
      s_[k][0] = std::log(s_[k][0] * s_[k][0] + s_[k][1] * s_[k][1] + 1e-12);
      s_[k][1] = 0;
    }
    fftw_execute(inv_);
    for (int i = 0; i < kN; ++i) {
      // The cepstrum is mirrored, so index 2047 counts as 1 and both halves are kept alike. With
      // lifter 48 the harmonics of a 200 Hz voice, at index 240, are removed and only the smooth
      // envelope stays. The 1 / kN makes up for FFTW's unscaled round trip.
      const int q = std::min(i, kN - i);
      t_[i] *= q < lifter ? 1.0 / kN : 0.0;
    }
    fftw_execute(fwd_);
    std::vector<double> env(kBins);
    // Turns the natural log of power into dB: a power of 100 has the log 4.605 and gives 20 dB.
    for (int k = 0; k < kBins; ++k) env[static_cast<std::size_t>(k)] = 10.0 / std::log(10.0) * s_[k][0];
    return env;
  }

 private:
  double* t_;
  fftw_complex* s_;
  fftw_plan fwd_, inv_;
};

// Factor by which the output's spectral envelope is stretched against the
// input's: frames of the input and of the output `delay` frames later are
// compared; the factor a minimising the squared difference between
// out(f) and in(f / a) over 350..4500 Hz (levels removed) is returned.
inline double EnvelopeShift(const std::vector<float>& in, const std::vector<float>& out, int delay,
                            double lo = 0.80, double hi = 1.60) {
  Envelope env;
  const double binHz = static_cast<double>(kRate) / Envelope::kN;
  const int k0 = static_cast<int>(350 / binHz), k1 = static_cast<int>(4500 / binHz);
  std::vector<double> factors;
  // The defaults give 401 candidates, 0.002 apart; the small margin keeps rounding from losing the
  // last one.
  for (double a = lo; a <= hi + 1e-9; a += 0.002) factors.push_back(a);
  std::vector<double> cost(factors.size(), 0.0);
  const double inPeak = Rms(in);
  // Bounds only the reads from out, so in must reach at least to out.size() - delay. The delay
  // must not be negative.
  for (std::size_t at = 0; at + Envelope::kN + static_cast<std::size_t>(delay) < out.size();
       at += 960) {
    // inPeak holds the RMS of the whole input, not its peak, so frames more than about 10 dB below
    // that are skipped.
    if (Rms(in.data() + at, Envelope::kN) < 0.3 * inPeak) continue;  // loud frames only
    const auto ei = env(in.data() + at);
    const auto eo = env(out.data() + at + static_cast<std::size_t>(delay));
    for (std::size_t j = 0; j < factors.size(); ++j) {
      std::vector<double> d;
      d.reserve(static_cast<std::size_t>(k1 - k0));
      double mean = 0;
      for (int k = k0; k < k1; ++k) {
        // Looks up where output bin k came from, between two input bins. For a = 1.25, bin 75 is
        // compared with input bin 60. A small lo reads further up: at 0.80 the last bin, 191,
        // reaches input bins 238 and 239.
        const double src = k / factors[j];
        const int s = static_cast<int>(src);
        const double f = src - s;
        const double v = ei[static_cast<std::size_t>(s)] * (1 - f) + ei[static_cast<std::size_t>(s) + 1] * f;
        d.push_back(eo[static_cast<std::size_t>(k)] - v);
        mean += d.back();
      }
      // Removing the mean difference leaves only the shape, so an output that is simply louder
      // costs nothing.
      mean /= static_cast<double>(d.size());
      double c = 0;
      for (double v : d) c += (v - mean) * (v - mean);
      // Costs add up over the frames, so one factor has to fit the whole signal.
      cost[j] += c;
    }
  }
  // If no frame was loud enough, every cost is 0 and the first candidate, lo, is returned.
  return factors[static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin())];
}

// Clicks at block joins: mean |second difference| at the first two samples
// of each 960-frame block over the mean elsewhere (about 1 without clicks).
inline double JoinRoughness(const std::vector<float>& y, std::size_t from) {
  double atJoin = 0, elsewhere = 0;
  std::size_t nj = 0, ne = 0;
  // The second difference looks two samples back, hence the start at 2 or later. Index 0 of y must
  // be the start of a block, or the joins are looked for in the wrong places.
  for (std::size_t i = std::max<std::size_t>(from, 2); i < y.size(); ++i) {
    const double d = std::fabs(static_cast<double>(y[i]) - 2.0 * y[i - 1] + y[i - 2]);
    // A jump shows in two second differences: 0, 0, 1, 1 gives 1 at the jump and -1 right after
    // it.
    if (i % kBlock <= 1) {
      atJoin += d;
      ++nj;
    } else {
      elsewhere += d;
      ++ne;
    }
  }
  // The lower limits on the divisors make silence or an empty range give 0 instead of a division
  // by zero.
  return (atJoin / std::max<std::size_t>(nj, 1)) / (elsewhere / std::max<std::size_t>(ne, 1) + 1e-20);
}

// Largest |second difference| in [from, to), for step responses of tones.
inline double MaxSecondDiff(const std::vector<float>& y, std::size_t from, std::size_t to) {
  // Stays 0 for an empty range. A clean 200 Hz tone of amplitude 0.25 at 48 kHz reaches only about
  // 0.00017, so even a jump of 0.01 stands out.
  double m = 0;
  for (std::size_t i = std::max<std::size_t>(from, 2); i < std::min(to, y.size()); ++i)
    m = std::max(m, std::fabs(static_cast<double>(y[i]) - 2.0 * y[i - 1] + y[i - 2]));
  return m;
}

}  // namespace vsttest
