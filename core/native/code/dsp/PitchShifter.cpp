#include "dsp/PitchShifter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "dsp/FftwPlanner.h"
#include "dsp/Finite.h"
#include "dsp/Filters.h"

namespace qm::dsp {
namespace {

inline float princarg(float x) noexcept { return x - kTwoPi * std::nearbyint(x / kTwoPi); }

template <typename T>
struct FftwArray {
  T* p = nullptr;
  FftwArray() = default;
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;
  ~FftwArray() { if (p) fftwf_free(p); }
  void alloc(size_t n) {
    if (p) fftwf_free(p);
    p = static_cast<T*>(fftwf_malloc(sizeof(T) * n));
    std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
  }
};

struct Plan {
  fftwf_plan p = nullptr;
  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() { destroy(); }
  void destroy() {
    if (p) {
      fftwf_destroy_plan(p);
      p = nullptr;
    }
  }
};

constexpr int kMaxChannels = 8;
// Analysis frame length (1792 samples at 48 kHz): low male voices need the
// resolution; it is also the latency, kept under 40 ms.
constexpr double kFrameSeconds = 0.0373;
// Shifting down, neighbouring moved regions overlap; each fades out over
// this many bins at the midpoint between its new peak and its neighbour's.
constexpr float kFadeBins = 3.0f;
// Shifting up, the dip (power ratio, about -5 dB) that separates two peaks
// closer than 3 bins.
constexpr float kPeakDip = 0.3f;
// Shifting up, a bin under the lowest peak whose phase step differs from
// the peak's partial's by more than this many bins' worth holds something else.
constexpr float kOwnBins = 1.0f;

}  // namespace

struct PitchShifter::Impl {
  struct Channel {
    std::vector<float> inFifo, outFifo, accum;
    std::vector<std::complex<float>> prevSpec;
    std::vector<float> theta;  // phase rotation each analysis bin got last frame
    float prevEnergy = 0.0f;   // spectral energy of the last frame
    DelayLine dry;        // input delayed by the latency, for the mix
  };

  int sampleRate = kSampleRate;
  int n = 2048;    // frame length
  int hop = 512;   // analysis = synthesis hop
  int bins = 1025;
  int latency = 0;    // frames; 0 until prepared (then process copies)
  int lifter = 58; // cepstral coefficients kept for the envelope
  int rover = 0;     // write position in inFifo; a frame runs when it reaches n
  int channels = 0;
  float norm = 1.0f;
  float binW = 0.0f;

  std::vector<float> window;
  FftwArray<float> time, cepTime;
  FftwArray<fftwf_complex> spec, outSpec, cepSpec;
  Plan fwd, inv, cepFwd, cepInv;

  std::vector<float> mag2, envLog, newTheta, omegas;
  std::vector<unsigned char> stays;  // bins under the lowest peak that keep their place
  std::vector<int> peaks, bounds;
  std::vector<Channel> ch;

  float ratio = 1.0f, formant = 1.0f, mix = 1.0f;
  float frameCoef = 1.0f, mixCoef = 1.0f;
  bool preserve = false;

  void setup(int rate, int nch) {
    sampleRate = rate;
    // The latency is one frame: a multiple of 64 samples near kFrameSeconds.
    n = std::max(256, 64 * static_cast<int>(std::lround(rate * kFrameSeconds / 64.0)));
    hop = n / 4;
    bins = n / 2 + 1;
    latency = n;
    lifter = std::max(8, static_cast<int>(std::lround(rate * 0.0012)));
    binW = kTwoPi / static_cast<float>(n);
    // Hann analysis and synthesis windows at 75 % overlap sum to 1.5.
    norm = 1.0f / (1.5f * static_cast<float>(n));
    window.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / static_cast<float>(n));

    fwd.destroy(); inv.destroy(); cepFwd.destroy(); cepInv.destroy();
    time.alloc(static_cast<size_t>(n));
    cepTime.alloc(static_cast<size_t>(n));
    spec.alloc(static_cast<size_t>(bins));
    outSpec.alloc(static_cast<size_t>(bins));
    cepSpec.alloc(static_cast<size_t>(bins));
    {
      EnableThreadSafeFftwPlanner();
      fwd.p = fftwf_plan_dft_r2c_1d(n, time.p, spec.p, FFTW_ESTIMATE);
      inv.p = fftwf_plan_dft_c2r_1d(n, outSpec.p, time.p, FFTW_ESTIMATE);
      cepFwd.p = fftwf_plan_dft_r2c_1d(n, cepTime.p, cepSpec.p, FFTW_ESTIMATE);
      cepInv.p = fftwf_plan_dft_c2r_1d(n, cepSpec.p, cepTime.p, FFTW_ESTIMATE);
    }
    mag2.assign(static_cast<size_t>(bins), 0.0f);
    envLog.assign(static_cast<size_t>(bins), 0.0f);
    newTheta.assign(static_cast<size_t>(bins), 0.0f);
    omegas.assign(static_cast<size_t>(bins), 0.0f);
    stays.assign(static_cast<size_t>(bins), 0);
    peaks.reserve(static_cast<size_t>(bins));
    bounds.reserve(static_cast<size_t>(bins) + 1);
    channels = std::clamp(nch, 1, kMaxChannels);
    ch.resize(static_cast<size_t>(channels));
    for (auto& c : ch) {
      c.inFifo.assign(static_cast<size_t>(n), 0.0f);
      c.outFifo.assign(static_cast<size_t>(hop), 0.0f);
      c.accum.assign(static_cast<size_t>(n), 0.0f);
      c.prevSpec.assign(static_cast<size_t>(bins), {0.0f, 0.0f});
      c.theta.assign(static_cast<size_t>(bins), 0.0f);
      c.dry.allocate(latency + 2);
    }
    frameCoef = 1.0f - std::exp(-static_cast<float>(hop) / (static_cast<float>(rate) * 0.03f));
    mixCoef = onePoleCoef(static_cast<float>(rate), 20.0f);
    clear();
  }

  void clear() noexcept {
    for (auto& c : ch) {
      std::fill(c.inFifo.begin(), c.inFifo.end(), 0.0f);
      std::fill(c.outFifo.begin(), c.outFifo.end(), 0.0f);
      std::fill(c.accum.begin(), c.accum.end(), 0.0f);
      std::fill(c.prevSpec.begin(), c.prevSpec.end(), std::complex<float>{});
      std::fill(c.theta.begin(), c.theta.end(), 0.0f);
      c.prevEnergy = 0.0f;
      c.dry.clear();
    }
    rover = n - hop;
  }

  // Smoothed log-magnitude envelope of mag2 into envLog (natural log of |X|).
  void envelope(float maxMag2) noexcept {
    // Bins far below the frame's strongest are floored (-80 dB): near-silent
    // bins would otherwise pull deep dips into the smoothed envelope.
    const float floor2 = maxMag2 * 1e-8f + 1e-30f;
    for (int k = 0; k < bins; ++k) {
      cepSpec.p[k][0] = 0.5f * std::log(std::max(mag2[static_cast<size_t>(k)], floor2));
      cepSpec.p[k][1] = 0.0f;
    }
    fftwf_execute(cepInv.p);  // real cepstrum, scaled by n
    const float s = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
      const int q = std::min(i, n - i);
      float w = 0.0f;
      if (q < lifter) w = s;
      else if (q < lifter + 4) w = s * 0.5f * (1.0f + std::cos(kPi * static_cast<float>(q - lifter + 1) / 5.0f));
      cepTime.p[i] *= w;
    }
    fftwf_execute(cepFwd.p);
    for (int k = 0; k < bins; ++k) envLog[static_cast<size_t>(k)] = cepSpec.p[k][0];
  }

  float envAt(float bin) const noexcept {
    bin = std::clamp(bin, 0.0f, static_cast<float>(bins - 1));
    const int k = std::min(static_cast<int>(bin), bins - 2);
    const float f = bin - static_cast<float>(k);
    return envLog[static_cast<size_t>(k)] + (envLog[static_cast<size_t>(k) + 1] - envLog[static_cast<size_t>(k)]) * f;
  }

  void processFrame(Channel& c) noexcept {
    const int half = n / 2;
    for (int i = 0; i < n; ++i) {
      const int m = i + half < n ? i + half : i + half - n;
      time.p[i] = c.inFifo[static_cast<size_t>(m)] * window[static_cast<size_t>(m)];
    }
    fftwf_execute(fwd.p);
    auto* X = reinterpret_cast<std::complex<float>*>(spec.p);
    auto* Y = reinterpret_cast<std::complex<float>*>(outSpec.p);

    float maxMag2 = 0.0f, energy = 0.0f;
    for (int k = 0; k < bins; ++k) {
      const float m2 = std::norm(X[k]);
      mag2[static_cast<size_t>(k)] = m2;
      maxMag2 = std::max(maxMag2, m2);
      energy += m2;
    }
    // An onset (the frame 6 dB above the last): the phase step from the last
    // frame says nothing about the new partials' frequencies, so each peak's
    // frequency comes from its shape instead.
    const bool onsetFrame = energy > 4.0f * c.prevEnergy;
    c.prevEnergy = energy;
    std::fill(Y, Y + bins, std::complex<float>{});

    // Spectral peaks (local maxima over +-2 bins, above -70 dB of the frame).
    // Shifting up, a bin 2 away does not hide a peak that a dip of kPeakDip
    // separates from it: a low voice's harmonics lie under 3 bins apart, and
    // one the wider rule missed would move with its neighbour, landing where
    // the old pitch's harmonics were. Shifting down the wider rule stays:
    // weak peaks between harmonics moved on their own put more frames off
    // pitch.
    peaks.clear();
    const float floor2 = maxMag2 * 1e-7f;
    const bool narrowPeaks = ratio > 1.0f;
    for (int k = 2; k < bins - 2; ++k) {
      const float m = mag2[static_cast<size_t>(k)];
      if (m > floor2 && m > mag2[static_cast<size_t>(k - 1)] && m >= mag2[static_cast<size_t>(k + 1)] &&
          (m > mag2[static_cast<size_t>(k - 2)] || (narrowPeaks && mag2[static_cast<size_t>(k - 1)] < kPeakDip * m)) &&
          (m >= mag2[static_cast<size_t>(k + 2)] || (narrowPeaks && mag2[static_cast<size_t>(k + 1)] < kPeakDip * m)))
        peaks.push_back(k);
    }
    if (peaks.empty() || maxMag2 <= 0.0f) {
      std::copy(X, X + bins, Y);
      std::fill(c.theta.begin(), c.theta.end(), 0.0f);
    } else {
      // Each peak owns the bins up to the lowest bin between it and its neighbours.
      bounds.clear();
      bounds.push_back(0);
      for (size_t r = 0; r + 1 < peaks.size(); ++r) {
        int lo = peaks[r], best = lo + 1;
        for (int k = lo + 1; k < peaks[r + 1]; ++k)
          if (mag2[static_cast<size_t>(k)] < mag2[static_cast<size_t>(best)]) best = k;
        bounds.push_back(best);
      }
      bounds.push_back(bins);

      if (preserve) envelope(maxMag2);
      const float alpha = ratio;
      const float invFormant = 1.0f / formant;
      const float fh = static_cast<float>(hop);
      for (size_t r = 0; r < peaks.size(); ++r) {
        const int p = peaks[r];
        const size_t pu = static_cast<size_t>(p);
        float omega;
        if (onsetFrame) {
          // Frequency from the peak's shape (parabola through the log magnitudes).
          const float a = std::log(mag2[pu - 1] + 1e-30f), b = std::log(mag2[pu] + 1e-30f), cc = std::log(mag2[pu + 1] + 1e-30f);
          const float den = a - 2.0f * b + cc;
          const float off = den < 0.0f ? std::clamp(0.5f * (a - cc) / den, -0.5f, 0.5f) : 0.0f;
          omega = binW * (static_cast<float>(p) + off);
        } else {
          const std::complex<float> cross = X[p] * std::conj(c.prevSpec[pu]);
          const float dphi = std::atan2(cross.imag(), cross.real());
          const float expected = binW * static_cast<float>(p) * fh;
          omega = binW * static_cast<float>(p) + princarg(dphi - expected) / fh;
        }
        omegas[r] = omega;
      }
      for (size_t r = 0; r < peaks.size(); ++r) {
        const int p = peaks[r];
        const size_t pu = static_cast<size_t>(p);
        const float omega = omegas[r];
        // Move the region by the exact (fractional) bin distance; the zero-phase
        // frame keeps a peak's neighbours in phase, so the split is benign.
        const float shift = std::clamp((alpha - 1.0f) * omega / binW, -static_cast<float>(bins), static_cast<float>(bins));
        const int d0 = static_cast<int>(std::floor(shift));
        const float fr = shift - static_cast<float>(d0);
        const float th = princarg(c.theta[pu] + (alpha - 1.0f) * omega * fh);
        const std::complex<float> rot(std::cos(th), std::sin(th));
        const int lo = bounds[r], hi = bounds[r + 1];
        // Downwards the moved regions would overlap their neighbours (each
        // moves less than the one above it): each keeps to its own share of
        // the output, cross-faded at the midpoints between the new peaks.
        const float toBin = alpha / binW;
        const bool down = alpha < 1.0f;
        const float mLo = down && r > 0 ? 0.5f * (omegas[r - 1] + omega) * toBin : -1e9f;
        const float mHi = down && r + 1 < peaks.size() ? 0.5f * (omega + omegas[r + 1]) * toBin : 1e9f;
        auto share = [&](int j) {
          const float fj = static_cast<float>(j);
          return std::clamp(0.5f + (fj - mLo) / kFadeBins, 0.0f, 1.0f) * std::clamp(0.5f - (fj - mHi) / kFadeBins, 0.0f, 1.0f);
        };
        // Shifting up, the bins under the lowest peak that hold another
        // frequency than its partial (the DC, rumble: their phase does not
        // advance as the partial's does) stay where they are; moved by the
        // partial's distance, they would land under the new fundamental,
        // where the old pitch was.
        int checked = lo;
        if (r == 0 && alpha > 1.0f && !onsetFrame)
          for (; checked < std::min(p, hi); ++checked) {
            const std::complex<float> cross = X[checked] * std::conj(c.prevSpec[static_cast<size_t>(checked)]);
            stays[static_cast<size_t>(checked)] = std::fabs(princarg(std::atan2(cross.imag(), cross.real()) - omega * fh)) > kOwnBins * binW * fh;
          }
        for (int k = lo; k < hi; ++k) {
          if (k < checked && stays[static_cast<size_t>(k)]) {
            newTheta[static_cast<size_t>(k)] = 0.0f;
            Y[k] += X[k];
            continue;
          }
          newTheta[static_cast<size_t>(k)] = th;
          const int j = k + d0;
          if (j < -1 || j >= bins) continue;
          std::complex<float> v = X[k] * rot;
          if (preserve) {
            const float lg = envAt((static_cast<float>(k) + shift) * invFormant) - envLog[static_cast<size_t>(k)];
            v *= std::exp(std::min(lg, 4.6f));
          }
          if (j >= 0) Y[j] += (1.0f - fr) * share(j) * v;
          if (j + 1 < bins) Y[j + 1] += fr * share(j + 1) * v;
        }
      }
      c.theta.swap(newTheta);
    }
    if (preserve) {
      // The envelope correction moves energy between bands; it never adds
      // any to the frame. Where the source envelope is no level reference
      // (onsets, noise, bins in its dips) the per-bin ratios would lift the
      // frame above the input.
      float outE = 0.0f;
      for (int k = 0; k < bins; ++k) outE += std::norm(Y[k]);
      if (outE > energy) {
        const float g = std::sqrt(energy / outE);
        for (int k = 0; k < bins; ++k) Y[k] *= g;
      }
    }
    std::copy(X, X + bins, c.prevSpec.begin());
    Y[0] = {Y[0].real(), 0.0f};
    Y[bins - 1] = {Y[bins - 1].real(), 0.0f};

    fftwf_execute(inv.p);
    for (int i = 0; i < n; ++i) {
      const int t = i + half < n ? i + half : i + half - n;
      c.accum[static_cast<size_t>(i)] += time.p[t] * window[static_cast<size_t>(i)] * norm;
    }
    std::copy(c.accum.begin(), c.accum.begin() + hop, c.outFifo.begin());
    std::memmove(c.accum.data(), c.accum.data() + hop, sizeof(float) * static_cast<size_t>(n - hop));
    std::fill(c.accum.begin() + (n - hop), c.accum.end(), 0.0f);
    std::memmove(c.inFifo.data(), c.inFifo.data() + hop, sizeof(float) * static_cast<size_t>(n - hop));
  }
};

PitchShifter::PitchShifter() : impl_(std::make_unique<Impl>()) {}
PitchShifter::~PitchShifter() = default;

void PitchShifter::prepare(const StreamFormat& format) {
  impl_->setup(format.sampleRate > 0 ? format.sampleRate : kSampleRate, format.channels);
  impl_->ratio = ratio_.load();
  impl_->formant = formant_.load();
  impl_->preserve = preserve_.load();
  impl_->mix = mix_.load();
}

void PitchShifter::reset() noexcept {
  impl_->clear();
  impl_->ratio = ratio_.load(std::memory_order_relaxed);
  impl_->formant = formant_.load(std::memory_order_relaxed);
  impl_->preserve = preserve_.load(std::memory_order_relaxed);
  impl_->mix = mix_.load(std::memory_order_relaxed);
}

void PitchShifter::process(const float* in, float* out, int frames, int channels) noexcept {
  if (in == nullptr || out == nullptr || frames <= 0 || channels <= 0) return;
  Impl& s = *impl_;
  const int used = std::min(channels, s.channels);
  if (used <= 0) {
    if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(channels));
    return;
  }
  DenormalGuard guard;
  const float ratioTarget = ratio_.load(std::memory_order_relaxed);
  const float formantTarget = formant_.load(std::memory_order_relaxed);
  const float mixTarget = mix_.load(std::memory_order_relaxed);
  s.preserve = preserve_.load(std::memory_order_relaxed);
  const int lat = s.latency;
  const int fill = s.n - s.hop;
  for (int i = 0; i < frames; ++i) {
    s.mix += (mixTarget - s.mix) * s.mixCoef;
    const float wet = s.mix, dry = 1.0f - s.mix;
    float* o = out + static_cast<size_t>(i) * static_cast<size_t>(channels);
    const float* x = in + static_cast<size_t>(i) * static_cast<size_t>(channels);
    for (int c = 0; c < used; ++c) {
      Impl::Channel& st = s.ch[static_cast<size_t>(c)];
      const float v = finiteOrZero(x[c]);
      st.inFifo[static_cast<size_t>(s.rover)] = v;
      st.dry.push(v);
      const float y = st.outFifo[static_cast<size_t>(s.rover - fill)];
      const float d = st.dry.read(lat + 1);
      o[c] = wet * y + dry * d;
    }
    if (in != out)
      for (int c = used; c < channels; ++c) o[c] = x[c];
    if (++s.rover >= s.n) {
      s.rover = fill;
      s.ratio += (ratioTarget - s.ratio) * s.frameCoef;
      s.formant += (formantTarget - s.formant) * s.frameCoef;
      if (std::fabs(ratioTarget - s.ratio) < 1e-6f) s.ratio = ratioTarget;
      if (std::fabs(formantTarget - s.formant) < 1e-6f) s.formant = formantTarget;
      for (int c = 0; c < used; ++c) s.processFrame(s.ch[static_cast<size_t>(c)]);
    }
  }
}

void PitchShifter::setPitchSemitones(float semitones) noexcept {
  if (std::isnan(semitones)) return;
  semitones = std::clamp(semitones, kMinSemitones, kMaxSemitones);
  ratio_.store(std::exp2(semitones / 12.0f), std::memory_order_relaxed);
}

void PitchShifter::setPitchRatio(float ratio) noexcept {
  if (std::isnan(ratio)) return;
  ratio_.store(std::clamp(ratio, 0.25f, 4.0f), std::memory_order_relaxed);
}

void PitchShifter::setFormantFactor(float factor) noexcept {
  if (std::isnan(factor)) return;
  formant_.store(std::clamp(factor, kMinFormantFactor, kMaxFormantFactor), std::memory_order_relaxed);
}

void PitchShifter::setPreserveFormants(bool on) noexcept { preserve_.store(on, std::memory_order_relaxed); }

void PitchShifter::setMix(float wet) noexcept {
  if (std::isnan(wet)) return;
  mix_.store(std::clamp(wet, 0.0f, 1.0f), std::memory_order_relaxed);
}

float PitchShifter::pitchSemitones() const noexcept { return 12.0f * std::log2(ratio_.load(std::memory_order_relaxed)); }
float PitchShifter::formantFactor() const noexcept { return formant_.load(std::memory_order_relaxed); }
bool PitchShifter::preserveFormants() const noexcept { return preserve_.load(std::memory_order_relaxed); }
float PitchShifter::mix() const noexcept { return mix_.load(std::memory_order_relaxed); }
int PitchShifter::latencyFrames() const noexcept { return impl_->latency; }

}  // namespace qm::dsp
