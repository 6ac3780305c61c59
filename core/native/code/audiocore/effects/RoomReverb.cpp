// Room reverb (type 19): pre-delayed early reflections and a late tail from an
// eight-line feedback delay network with frequency-dependent decay.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::DelayLine;
using dsp::Smoother;

// These indices follow the order of kReverbParams one for one, because value() picks a parameter
// by position. An entry added to one list needs its counterpart at the same place in the other.
enum : int {
  kDecayTime, kEarlyDelay, kLateDelay, kHfReference, kHfDecayRatio, kDiffusion, kDensity,
  kLowShelfFreq, kLowShelfGain, kHighCut, kEarlyLateMix, kWetLevel, kDryLevel
};

constexpr ParameterDesc kReverbParams[] = {
    {"Decay time", "ms", ParameterType::Float, 100.0f, 20000.0f, 1500.0f, "Time the late tail takes to fall 60 dB"},
    {"Early delay", "ms", ParameterType::Float, 0.0f, 300.0f, 20.0f, "Delay of the first reflection"},
    {"Late delay", "ms", ParameterType::Float, 0.0f, 100.0f, 40.0f, "Delay of the late tail after the first reflection"},
    {"HF reference", "Hz", ParameterType::Float, 20.0f, 20000.0f, 5000.0f, "Frequency the HF decay ratio refers to"},
    {"HF decay ratio", "%", ParameterType::Float, 10.0f, 100.0f, 50.0f, "Decay time at the HF reference, in % of the decay time"},
    {"Diffusion", "%", ParameterType::Float, 10.0f, 100.0f, 100.0f, "Echo smearing of the late tail"},
    {"Density", "%", ParameterType::Float, 0.0f, 100.0f, 100.0f, "Echo density of the late tail"},
    {"Low shelf frequency", "Hz", ParameterType::Float, 20.0f, 1000.0f, 250.0f, "Corner of the low shelf on the reverb"},
    {"Low shelf gain", "dB", ParameterType::Float, -36.0f, 12.0f, 0.0f, "Gain of the low shelf on the reverb"},
    {"High cut", "Hz", ParameterType::Float, 20.0f, 20000.0f, 20000.0f, "Low-pass corner of the reverb"},
    {"Early/late mix", "%", ParameterType::Float, 0.0f, 100.0f, 50.0f, "0 only early reflections, 100 only the late tail"},
    {"Wet level", "dB", ParameterType::Float, -80.0f, 20.0f, -6.0f, "Level of the reverb"},
    {"Dry level", "dB", ParameterType::Float, -80.0f, 20.0f, 0.0f, "Level of the direct signal"},
};

constexpr int kLines = 8;
// Delays in milliseconds at full density. lengthScale() stretches them by up to 1.5, and the
// 0.0015 factor in onPrepare reserves exactly that range.
constexpr float kLineMs[kLines] = {37.9f, 43.1f, 49.3f, 55.7f, 61.1f, 67.9f, 73.3f, 79.7f};
constexpr int kDiffusers = 4;
constexpr float kDiffuserMs[kDiffusers] = {4.77f, 3.59f, 12.73f, 9.31f};
constexpr int kTaps = 8;
constexpr float kTapMs[kTaps] = {0.0f, 3.1f, 7.2f, 11.5f, 17.3f, 23.9f, 31.2f, 39.7f};
// From the second tap on, left and right carry opposite signs, so the reflections spread out. The
// first tap is positive on both sides and stays near the centre.
constexpr float kTapGainL[kTaps] = {0.85f, -0.62f, 0.55f, -0.44f, 0.40f, -0.31f, 0.27f, -0.20f};
constexpr float kTapGainR[kTaps] = {0.80f, 0.66f, -0.52f, 0.47f, -0.37f, 0.33f, -0.25f, 0.22f};

// In-place 8-point Hadamard transform, scaled to stay energy-preserving.
inline void hadamard8(float* v) noexcept {
  // Butterfly passes at distances 1, 2 and 4 replace each pair by its sum and difference, which is
  // why the count must be a power of two. The passes multiply the energy by 8, so s has to change
  // along with kLines. An input of {1, 0, ...} ends as eight values of about 0.354, whose squares
  // again add up to 1.
  for (int h = 1; h < kLines; h <<= 1)
    for (int i = 0; i < kLines; i += h << 1)
      for (int j = i; j < i + h; ++j) {
        const float a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
  constexpr float s = 0.35355339f;  // 1 / sqrt(8)
  for (int i = 0; i < kLines; ++i) v[i] *= s;
}

// Sums the input to mono and feeds one pre-delay, from which both the early taps and the late tail
// are read. The late part passes four all-pass diffusers into eight recirculating lines, then
// joins the taps in a left/right pair that is filtered and mixed with the untouched input.
// onPrepare must size the buffers for the sample rate before clearState and render use them.
class RoomReverb final : public EffectBase {
 public:
  RoomReverb() : EffectBase(kTypeRoomReverb, kReverbParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // The deepest read is 300 ms early delay plus 100 ms late delay, so 460 ms leaves headroom.
    // The last early tap reaches only 339.7 ms.
    pre_.allocate(static_cast<int>(sr * 0.46f));
    for (int i = 0; i < kLines; ++i) lines_[i].allocate(static_cast<int>(sr * kLineMs[i] * 0.0015f) + 4);
    for (int i = 0; i < kDiffusers; ++i) diff_[i].allocate(static_cast<int>(sr * kDiffuserMs[i] * 0.001f) + 4);
    wet_.setup(sr, 20.0f); dry_.setup(sr, 20.0f); early_.setup(sr, 20.0f); late_.setup(sr, 20.0f);
    scale_.setup(sr, 50.0f);
    for (auto* s : {&earlyDelay_, &lateDelay_}) s->setup(sr, 50.0f);
  }

  void clearState() noexcept override {
    pre_.clear();
    for (auto& l : lines_) l.clear();
    for (auto& d : diff_) d.clear();
    for (auto& z : damp_) z = 0.0f;
    for (auto& s : shelf_) s.clear();
    for (auto& s : cut_) s.clear();
    // Snapping puts the smoothers on the current settings, so the first block after a clear does
    // not glide in from old values.
    wet_.snap(level(kWetLevel)); dry_.snap(level(kDryLevel));
    early_.snap(earlyGain()); late_.snap(lateGain());
    scale_.snap(lengthScale());
    earlyDelay_.snap(ms(kEarlyDelay)); lateDelay_.snap(ms(kLateDelay));
  }

  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const float sr = static_cast<float>(sampleRate_);
    wet_.setTarget(level(kWetLevel)); dry_.setTarget(level(kDryLevel));
    early_.setTarget(earlyGain()); late_.setTarget(lateGain());
    scale_.setTarget(lengthScale());
    earlyDelay_.setTarget(ms(kEarlyDelay)); lateDelay_.setTarget(ms(kLateDelay));

    // Per-block loop gains and damping, from the decay times at DC and at
    // the HF reference.
    const float scale = scale_.advance(frames);
    // Decay time in samples: 1500 ms at 48000 Hz gives 72000.
    const float t60 = value(kDecayTime) * 0.001f * sr;
    const float t60hf = t60 * value(kHfDecayRatio) * 0.01f;
    const float cw = std::cos(dsp::kTwoPi * std::min(value(kHfReference), 0.45f * sr) / sr);
    float len[kLines], g[kLines], b[kLines];
    for (int i = 0; i < kLines; ++i) {
      len[i] = kLineMs[i] * 0.001f * sr * scale;
      // A signal circulates t60 / len times during the decay time, so this gain per pass adds up
      // to -60 dB. Longer lines get a lower gain, which makes the eight fade at the same rate. The
      // 37.9 ms line with a 1500 ms decay gets 10^(-0.0758), about 0.84.
      g[i] = std::pow(10.0f, -3.0f * len[i] / t60);
      const float rho = std::pow(10.0f, -3.0f * len[i] / t60hf) / g[i];  // wanted |H(f_ref)|
      const float r2 = rho * rho;
      // With an HF ratio of 100 % the target is 1 and q below would be zero, so the filter is
      // switched off instead of dividing by it.
      if (r2 >= 0.9999f) {
        b[i] = 0.0f;
      } else {
        const float p = 1.0f - r2 * cw, q = 1.0f - r2;
        // Solves |H|^2 = r2 for the one-pole (1 - b) / (1 - b z^-1) at the reference frequency.
        // The two roots multiply to 1, and the smaller one keeps the filter stable. With r2 =
        // 0.705 and cw = 0.793 (5000 Hz at 48000), b is about 0.38. The max() absorbs a slightly
        // negative rounding result.
        b[i] = (p - std::sqrt(std::max(p * p - q * q, 0.0f))) / q;
      }
    }
    // The all-pass coefficient tops out at 0.7, staying below 1 so that the diffusers' own
    // feedback dies away.
    const float diffusion = 0.7f * value(kDiffusion) * 0.01f;
    int diffLen[kDiffusers];
    for (int i = 0; i < kDiffusers; ++i) diffLen[i] = std::max(1, static_cast<int>(kDiffuserMs[i] * 0.001f * sr));
    const dsp::SvfCoefs shelf = dsp::makeSvf(dsp::SvfType::LowShelf, value(kLowShelfFreq), 0.7071f, value(kLowShelfGain), sr);
    const dsp::SvfCoefs cut = dsp::makeSvf(dsp::SvfType::Lowpass, value(kHighCut), 0.7071f, 0.0f, sr);
    // A corner at or above 0.45 of the sample rate skips the low-pass. At 44100 Hz the limit is
    // 19845, so the default of 20000 bypasses it; at 48000 Hz the limit is 21600 and the same
    // setting filters.
    const bool cutOn = value(kHighCut) < 0.45f * sr;
    const float msToS = 0.001f * sr;
    const float inv = 1.0f / static_cast<float>(channels);

    for (int i = 0; i < frames; ++i) {
      const size_t base = static_cast<size_t>(i * channels);
      float x = 0.0f;
      for (int c = 0; c < channels; ++c) x += in[base + static_cast<size_t>(c)];
      pre_.push(x * inv);

      // The extra sample keeps the read position at 1 or more when the early delay is zero.
      const float ed = 1.0f + earlyDelay_.next() * msToS;
      float el = 0.0f, er = 0.0f;
      for (int t = 0; t < kTaps; ++t) {
        const float v = pre_.readFrac(ed + kTapMs[t] * msToS);
        el += kTapGainL[t] * v;
        er += kTapGainR[t] * v;
      }

      // Late input: after the late delay, through the diffusers.
      float li = pre_.readFrac(ed + lateDelay_.next() * msToS);
      for (int d = 0; d < kDiffusers; ++d) {
        // Schroeder all-pass: the old sample is read before the new one is pushed, and the same
        // coefficient with opposite signs feeds forward and back. This smears echoes in time while
        // leaving the magnitude response flat.
        const float dv = diff_[d].read(diffLen[d]);
        const float v = li + diffusion * dv;
        li = dv - diffusion * v;
        diff_[d].push(v);
      }

      float v[kLines];
      float ll = 0.0f, lr = 0.0f;
      for (int k = 0; k < kLines; ++k) {
        float y = lines_[k].readFrac(len[k]);
        // The damping filter has unity gain at DC, so g alone sets the low-frequency decay. damp_
        // holds the value before g is applied.
        damp_[k] = (1.0f - b[k]) * y + b[k] * damp_[k];
        y = damp_[k] * g[k];
        v[k] = y;
        // The sign patterns +-+- and ++-- are orthogonal over the eight lines, which keeps the
        // left and right tails different although they share one network.
        ll += (k & 1) ? -y : y;
        lr += (k & 2) ? -y : y;
      }
      hadamard8(v);
      // Pushing waits until every line has been read and mixed. The transform adds no energy, so
      // the gains in g, all below 1, make the loop decay.
      for (int k = 0; k < kLines; ++k) lines_[k].push(v[k] + li * 0.5f);

      const float eg = early_.next(), lg = late_.next();
      float wl = eg * el + lg * ll * 0.5f;
      float wr = eg * er + lg * lr * 0.5f;
      wl = shelf_[0].tick(shelf, wl);
      wr = shelf_[1].tick(shelf, wr);
      if (cutOn) { wl = cut_[0].tick(cut, wl); wr = cut_[1].tick(cut, wr); }
      const float wet = wet_.next(), dry = dry_.next();
      for (int c = 0; c < channels; ++c) {
        // Mono output takes the average of both sides; otherwise even channels get the left signal
        // and odd ones the right.
        const float w = channels == 1 ? 0.5f * (wl + wr) : ((c & 1) ? wr : wl);
        out[base + static_cast<size_t>(c)] = dry * in[base + static_cast<size_t>(c)] + wet * w;
      }
    }
  }

 private:
  float level(int i) const noexcept { return value(i) <= -80.0f ? 0.0f : dsp::dbToGain(value(i)); }
  float ms(int i) const noexcept { return value(i); }
  // Together with lateGain this is a crossfade with both parts at full level in the middle: a mix
  // of 50 gives 1 and 1, 75 gives 0.5 early and 1 late, 100 gives 0 and 1.
  float earlyGain() const noexcept { return std::min(1.0f, 2.0f * (1.0f - value(kEarlyLateMix) * 0.01f)); }
  float lateGain() const noexcept { return std::min(1.0f, 2.0f * value(kEarlyLateMix) * 0.01f); }
  // Lower density: longer lines, sparser echoes.
  float lengthScale() const noexcept { return 1.5f - 0.5f * value(kDensity) * 0.01f; }

  DelayLine pre_, lines_[kLines], diff_[kDiffusers];
  float damp_[kLines] = {};
  dsp::SvfState shelf_[2], cut_[2];
  Smoother wet_, dry_, early_, late_, scale_, earlyDelay_, lateDelay_;
};

}  // namespace

std::unique_ptr<Processor> makeRoomReverb() { return std::make_unique<RoomReverb>(); }

}  // namespace qmaudio::fx
