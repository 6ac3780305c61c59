// Delay-line effects: echo, classic stereo echo, per-channel delay, flange
// and chorus.
#include <cmath>

#include "Dsp.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

using dsp::DelayLine;
using dsp::Smoother;

// A delay tap whose length changes by a short crossfade between the old and
// the new position (no pitch glide, no click).
class CrossfadeTap {
 public:
  // At least one sample, because read divides by this length.
  void setup(int fadeSamples) noexcept { fadeLen_ = std::max(1, fadeSamples); }
  // Jumps with no crossfade and drops one that is running. It suits a line that was just cleared,
  // where there is no old sound to fade from.
  void snap(int delay) noexcept { cur_ = next_ = delay; fade_ = 0; }
  // Accepts a new length only when no fade is running. A request made during a fade is dropped,
  // not queued, so callers repeat theirs in every render call. fade_ starts at 1 because 0 means
  // idle.
  void setTarget(int delay) noexcept {
    if (fade_ == 0 && delay != cur_) { next_ = delay; fade_ = 1; }
  }
  // Each call moves a running fade on by one step, so a tap must be read exactly once per frame.
  float read(const DelayLine& line) noexcept {
    if (fade_ == 0) return line.read(cur_);
    const float t = static_cast<float>(fade_) / static_cast<float>(fadeLen_);
    const float v = line.read(cur_) * (1.0f - t) + line.read(next_) * t;
    // At the last step t is 1 and the output comes wholly from next_, so making it the current
    // position causes no jump.
    if (++fade_ > fadeLen_) { cur_ = next_; fade_ = 0; }
    return v;
  }

 private:
  // Positions count back in samples. fade_ is 0 when idle and runs from 1 to fadeLen_ during a
  // crossfade.
  int cur_ = 1, next_ = 1, fade_ = 0, fadeLen_ = 960;
};

// Rounds to the nearest sample: 0.1 ms at 48000 Hz is 4.8 and gives 5, where a plain cast would
// give 4.
int msToSamples(float ms, int rate) { return static_cast<int>(std::lround(ms * 0.001 * rate)); }

// ---------------------------------------------------------------- Echo
constexpr ParamInfo kEchoParams[] = {
    {"Delay", "ms", ParamKind::Float, 1.0f, 5000.0f, 500.0f, "Time between echoes"},
    {"Feedback", "%", ParamKind::Float, 0.0f, 100.0f, 50.0f, "Share of each echo fed back"},
    {"Dry level", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Level of the direct signal"},
    {"Wet level", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Level of the echoes"},
};

// Feedback echo with separate dry and wet gains. Each channel has its own line and tap, but all
// follow one delay time, and the feedback stays within its channel.
class Echo final : public EffectBase {
 public:
  Echo() : EffectBase(kTypeEcho, kEchoParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // 5000 ms is the upper limit of the delay parameter; the two must change together.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(5000.0f, sampleRate_) + 2);
    for (auto& t : taps_) t.setup(msToSamples(20.0f, sampleRate_));
    fb_.setup(sr, 20.0f); dry_.setup(sr, 20.0f); wet_.setup(sr, 20.0f);
  }
  void clearState() noexcept override {
    // Lines and taps are reset together, so the first echoes after a reset come at the current
    // delay time and hold nothing from before.
    for (int c = 0; c < channels_; ++c) { lines_[c].clear(); taps_[c].snap(delay()); }
    fb_.snap(value(1) * 0.01f); dry_.snap(dsp::dbToGain(value(2))); wet_.snap(dsp::dbToGain(value(3)));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const int d = delay();
    for (int c = 0; c < channels; ++c) taps_[c].setTarget(d);
    fb_.setTarget(value(1) * 0.01f); dry_.setTarget(dsp::dbToGain(value(2))); wet_.setTarget(dsp::dbToGain(value(3)));
    for (int i = 0; i < frames; ++i) {
      const float fb = fb_.next(), dry = dry_.next(), wet = wet_.next();
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        const float x = in[k];
        // Read before the push, because the pushed sample contains this echo. The shortest length,
        // 1, is therefore the sample of the frame before.
        const float e = taps_[c].read(lines_[c]);
        // At 50 % feedback a click of 1 returns as 1, 0.5, 0.25 and so on; at 100 % the echoes do
        // not fade and new input piles onto them.
        lines_[c].push(x + fb * e);
        out[k] = dry * x + wet * e;
      }
    }
  }

 private:
  // Never below 1, since a read ahead of the push cannot reach the current sample.
  int delay() const noexcept { return std::max(1, msToSamples(value(0), sampleRate_)); }
  DelayLine lines_[kMaxChannels];
  CrossfadeTap taps_[kMaxChannels];
  Smoother fb_, dry_, wet_;
};

// ---------------------------------------------------------------- Classic echo
constexpr ParamInfo kClassicEchoParams[] = {
    {"Wet/dry mix", "%", ParamKind::Float, 0.0f, 100.0f, 50.0f, "Share of echoes in the output"},
    {"Feedback", "%", ParamKind::Float, 0.0f, 100.0f, 50.0f, "Share of each echo fed back"},
    {"Left delay", "ms", ParamKind::Float, 1.0f, 2000.0f, 500.0f, "Echo time of the left channel"},
    {"Right delay", "ms", ParamKind::Float, 1.0f, 2000.0f, 500.0f, "Echo time of the right channel"},
    {"Ping-pong", "", ParamKind::Bool, 0.0f, 1.0f, 0.0f, "Echoes alternate between left and right"},
};

// Echo with its own time for left and right and a single wet/dry mix. Ping-pong changes just which
// echo is fed back, not which one is heard on a channel.
class ClassicEcho final : public EffectBase {
 public:
  ClassicEcho() : EffectBase(kTypeClassicEcho, kClassicEchoParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // Covers the 2000 ms limit of both delay parameters.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(2000.0f, sampleRate_) + 2);
    for (auto& t : taps_) t.setup(msToSamples(20.0f, sampleRate_));
    mix_.setup(sr, 20.0f); fb_.setup(sr, 20.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) { lines_[c].clear(); taps_[c].snap(delayOf(c)); }
    mix_.snap(value(0) * 0.01f); fb_.snap(value(1) * 0.01f);
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    for (int c = 0; c < channels; ++c) taps_[c].setTarget(delayOf(c));
    mix_.setTarget(value(0) * 0.01f); fb_.setTarget(value(1) * 0.01f);
    // Needs two channels; in mono e[1] would never be filled.
    const bool pingPong = boolValue(4) && channels >= 2;
    float e[kMaxChannels];
    for (int i = 0; i < frames; ++i) {
      const float m = mix_.next(), fb = fb_.next();
      const size_t base = static_cast<size_t>(i * channels);
      // A separate pass over the channels, since with ping-pong channel 0 feeds back the echo of
      // channel 1, which must already be read.
      for (int c = 0; c < channels; ++c) e[c] = taps_[c].read(lines_[c]);
      for (int c = 0; c < channels; ++c) {
        const float x = in[base + static_cast<size_t>(c)];
        // Channels 0 and 1 trade their feedback, and any further channels keep their own.
        const int from = pingPong && c < 2 ? 1 - c : c;
        lines_[c].push(x + fb * e[from]);
        // A plain linear mix: at 50 % both input and echo are halved.
        out[base + static_cast<size_t>(c)] = (1.0f - m) * x + m * e[c];
      }
    }
  }

 private:
  // Row 3 belongs to channel 1 and row 2 serves all the others, so channels past the second echo
  // at the left time.
  int delayOf(int c) const noexcept { return std::max(1, msToSamples(value(c == 1 ? 3 : 2), sampleRate_)); }
  DelayLine lines_[kMaxChannels];
  CrossfadeTap taps_[kMaxChannels];
  Smoother mix_, fb_;
};

// ---------------------------------------------------------------- Delay
constexpr ParamInfo kDelayParams[] = {
    {"Channel 1 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 1"},
    {"Channel 2 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 2"},
    {"Channel 3 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 3"},
    {"Channel 4 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 4"},
    {"Channel 5 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 5"},
    {"Channel 6 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 6"},
    {"Channel 7 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 7"},
    {"Channel 8 delay", "ms", ParamKind::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 8"},
};

// Pure delay per channel, with neither feedback nor dry signal. Unlike the echoes it pushes before
// it reads, which is what makes a delay of zero possible.
class Delay final : public EffectBase {
 public:
  Delay() : EffectBase(kTypeDelay, kDelayParams) {}

 protected:
  void onPrepare() override {
    // Room for the full 10000 ms on each channel in use, so a longer setting needs no allocation
    // in render.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(10000.0f, sampleRate_) + 2);
    for (auto& t : taps_) t.setup(msToSamples(20.0f, sampleRate_));
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) { lines_[c].clear(); taps_[c].snap(delayOf(c)); }
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    // Set again in each call, because the tap drops a change that comes during a fade.
    for (int c = 0; c < channels; ++c) taps_[c].setTarget(delayOf(c));
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        // With the push first, 5 ms at 48000 Hz reads at position 241 and gives 240 samples of
        // delay.
        lines_[c].push(in[k]);
        out[k] = taps_[c].read(lines_[c]);
      }
  }

 private:
  // Read after the push: 1 is no delay.
  int delayOf(int c) const noexcept { return 1 + msToSamples(value(c), sampleRate_); }
  DelayLine lines_[kMaxChannels];
  CrossfadeTap taps_[kMaxChannels];
};

// ---------------------------------------------------------------- Flange
constexpr ParamInfo kFlangeParams[] = {
    {"Mix", "%", ParamKind::Float, 0.0f, 100.0f, 50.0f, "Share of the swept signal"},
    {"Depth", "", ParamKind::Float, 0.01f, 1.0f, 1.0f, "Sweep width (1 = 0.1 to 5 ms)"},
    {"Rate", "Hz", ParamKind::Float, 0.0f, 20.0f, 0.1f, "Sweep speed"},
};

// Mixes the signal with one copy whose short delay sweeps up and down. All channels share the
// sweep, so the stereo image does not move with it.
class Flange final : public EffectBase {
 public:
  Flange() : EffectBase(kTypeFlange, kFlangeParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // The sweep reaches 5 ms plus one sample; the rest is room for the fractional read.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(6.0f, sampleRate_) + 4);
    mix_.setup(sr, 20.0f); depth_.setup(sr, 50.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) lines_[c].clear();
    phase_ = 0.0f;
    mix_.snap(value(0) * 0.01f); depth_.snap(value(1));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    mix_.setTarget(value(0) * 0.01f); depth_.setTarget(value(1));
    // Phase step per frame: at 0.1 Hz a full sweep takes ten seconds, and at 0 Hz the sweep stands
    // still.
    const float inc = dsp::kTwoPi * value(2) / static_cast<float>(sampleRate_);
    const float msToS = 0.001f * static_cast<float>(sampleRate_);
    for (int i = 0; i < frames; ++i) {
      const float m = mix_.next(), depth = depth_.next();
      // The sine is shifted to run from 0 to 1, so the delay never drops under 0.1 ms. Depth 1
      // sweeps up to 5 ms and depth 0.5 up to 2.55 ms.
      const float d = (0.1f + 4.9f * depth * (0.5f + 0.5f * std::sin(phase_))) * msToS;
      phase_ += inc;
      // Keeps the phase within one cycle, where a float still resolves the small steps.
      if (phase_ >= dsp::kTwoPi) phase_ -= dsp::kTwoPi;
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        const float x = in[k];
        lines_[c].push(x);
        // The sample just pushed lies at position 1, hence the offset.
        out[k] = (1.0f - m) * x + m * lines_[c].readFrac(1.0f + d);
      }
    }
  }

 private:
  DelayLine lines_[kMaxChannels];
  Smoother mix_, depth_;
  float phase_ = 0.0f;
};

// ---------------------------------------------------------------- Chorus
constexpr ParamInfo kChorusParams[] = {
    {"Mix", "%", ParamKind::Float, 0.0f, 100.0f, 50.0f, "Share of the chorus voices"},
    {"Rate", "Hz", ParamKind::Float, 0.0f, 20.0f, 0.8f, "Modulation speed"},
    {"Depth", "ms", ParamKind::Float, 0.0f, 10.0f, 3.0f, "Modulation width"},
    {"Delay", "ms", ParamKind::Float, 5.0f, 50.0f, 20.0f, "Centre delay of the voices"},
};

// Three sine-swept voices per channel, read from one line. The voices are spread evenly over the
// cycle, so their delays do not all rise or fall together.
class Chorus final : public EffectBase {
 public:
  Chorus() : EffectBase(kTypeChorus, kChorusParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // Covers 50 ms of centre delay plus 10 ms of depth, with a margin for the fractional read.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(62.0f, sampleRate_) + 4);
    mix_.setup(sr, 20.0f); depth_.setup(sr, 50.0f); delay_.setup(sr, 50.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) lines_[c].clear();
    phase_ = 0.0f;
    mix_.snap(value(0) * 0.01f); depth_.snap(value(2)); delay_.snap(value(3));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    mix_.setTarget(value(0) * 0.01f); depth_.setTarget(value(2)); delay_.setTarget(value(3));
    const float inc = dsp::kTwoPi * value(1) / static_cast<float>(sampleRate_);
    const float msToS = 0.001f * static_cast<float>(sampleRate_);
    constexpr float kVoiceOffset = dsp::kTwoPi / 3.0f;
    for (int i = 0; i < frames; ++i) {
      // Depth and centre delay are smoothed in milliseconds and converted to samples here, once
      // per frame for all channels.
      const float m = mix_.next(), depth = depth_.next() * msToS, base = delay_.next() * msToS;
      phase_ += inc;
      if (phase_ >= dsp::kTwoPi) phase_ -= dsp::kTwoPi;
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        const float x = in[k];
        lines_[c].push(x);
        // Channels get a quarter-cycle offset for width.
        const float ph = phase_ + static_cast<float>(c) * (dsp::kPi * 0.5f);
        float wet = 0.0f;
        // At the default 20 ms centre and 3 ms depth, each voice swings between 17 and 23 ms.
        for (int v = 0; v < 3; ++v) wet += lines_[c].readFrac(1.0f + base + depth * std::sin(ph + kVoiceOffset * static_cast<float>(v)));
        // A third of the sum is the average of the voices, so the wet level matches that of a
        // single voice.
        out[k] = (1.0f - m) * x + m * wet * (1.0f / 3.0f);
      }
    }
  }

 private:
  DelayLine lines_[kMaxChannels];
  Smoother mix_, depth_, delay_;
  float phase_ = 0.0f;
};

}  // namespace

// The effect classes sit in an unnamed namespace, so code elsewhere can create them only through
// these functions; the caller owns the result.
std::unique_ptr<Effect> makeEcho() { return std::make_unique<Echo>(); }
std::unique_ptr<Effect> makeClassicEcho() { return std::make_unique<ClassicEcho>(); }
std::unique_ptr<Effect> makeDelay() { return std::make_unique<Delay>(); }
std::unique_ptr<Effect> makeFlange() { return std::make_unique<Flange>(); }
std::unique_ptr<Effect> makeChorus() { return std::make_unique<Chorus>(); }

}  // namespace qmaudio::fx
