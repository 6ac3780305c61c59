// Echo (type 6): one delay line per channel with feedback, dry and wet levels.
#include <cmath>

#include "DelayTap.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::DelayLine;
using dsp::Smoother;

constexpr ParameterDesc kEchoParams[] = {
    {"Delay", "ms", ParameterType::Float, 1.0f, 5000.0f, 500.0f, "Time between echoes"},
    {"Feedback", "%", ParameterType::Float, 0.0f, 100.0f, 50.0f, "Share of each echo fed back"},
    {"Dry level", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Level of the direct signal"},
    {"Wet level", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Level of the echoes"},
};

class Echo final : public EffectBase {
 public:
  Echo() : EffectBase(kTypeEcho, kEchoParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // The line is sized for 5000 ms, the top of the Delay range, so a later delay change needs no
    // allocation on the mixer thread. At 48000 Hz that is 240000 samples plus 2.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(5000.0f, sampleRate_) + 2);
    for (auto& t : taps_) t.setup(msToSamples(20.0f, sampleRate_));
    fb_.setup(sr, 20.0f); dry_.setup(sr, 20.0f); wet_.setup(sr, 20.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) { lines_[c].clear(); taps_[c].snap(delay()); }
    // Snapping skips the glide, so the first block after a clear starts at the current levels.
    fb_.snap(value(1) * 0.01f); dry_.snap(dsp::dbToGain(value(2))); wet_.snap(dsp::dbToGain(value(3)));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const int d = delay();
    for (int c = 0; c < channels; ++c) taps_[c].setTarget(d);
    fb_.setTarget(value(1) * 0.01f); dry_.setTarget(dsp::dbToGain(value(2))); wet_.setTarget(dsp::dbToGain(value(3)));
    for (int i = 0; i < frames; ++i) {
      // The smoothers step once per frame, outside the channel loop. All channels thus share one
      // gain, and a glide lasts equally long for mono and stereo.
      const float fb = fb_.next(), dry = dry_.next(), wet = wet_.next();
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        const float x = in[k];
        const float e = taps_[c].read(lines_[c]);
        // The tap is read before the push, so the echo comes from earlier input alone. With
        // feedback 50 %, a single input of 1 returns as 1, 0.5, 0.25 and so on; at 100 % the
        // feedback no longer shrinks it.
        lines_[c].push(x + fb * e);
        out[k] = dry * x + wet * e;
      }
    }
  }

 private:
  // At least one sample, because render() reads the line before it pushes the current sample.
  int delay() const noexcept { return std::max(1, msToSamples(value(0), sampleRate_)); }
  DelayLine lines_[kMaxChannels];
  CrossfadeTap taps_[kMaxChannels];
  Smoother fb_, dry_, wet_;
};

}  // namespace

std::unique_ptr<Processor> makeEcho() { return std::make_unique<Echo>(); }

}  // namespace qmaudio::fx
