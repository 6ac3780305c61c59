// Classic echo (type 17): stereo echo with its own left and right times and
// optional ping-pong.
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

// Mixes the input with repeating echoes, using one delay line and one crossfading tap per channel.
// For each frame, render reads the echoes, pushes input plus feedback into the lines and writes
// the mix. With ping-pong on, the feedback crosses between the first two channels while the output
// still takes each channel's own echo.
constexpr ParameterDesc kClassicEchoParams[] = {
    {"Wet/dry mix", "%", ParameterType::Float, 0.0f, 100.0f, 50.0f, "Share of echoes in the output"},
    {"Feedback", "%", ParameterType::Float, 0.0f, 100.0f, 50.0f, "Share of each echo fed back"},
    {"Left delay", "ms", ParameterType::Float, 1.0f, 2000.0f, 500.0f, "Echo time of the left channel"},
    {"Right delay", "ms", ParameterType::Float, 1.0f, 2000.0f, 500.0f, "Echo time of the right channel"},
    {"Ping-pong", "", ParameterType::Bool, 0.0f, 1.0f, 0.0f, "Echoes alternate between left and right"},
};

class ClassicEcho final : public EffectBase {
 public:
  ClassicEcho() : EffectBase(kTypeClassicEcho, kClassicEchoParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    // 2000 ms is the upper limit of both delay parameters, so a longer limit in the table needs a
    // longer line here.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(2000.0f, sampleRate_) + 2);
    for (auto& t : taps_) t.setup(msToSamples(20.0f, sampleRate_));
    mix_.setup(sr, 20.0f); fb_.setup(sr, 20.0f);
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) { lines_[c].clear(); taps_[c].snap(delayOf(c)); }
    mix_.snap(value(0) * 0.01f); fb_.snap(value(1) * 0.01f);
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    // The tap ignores a new length while it is fading, so repeating the call in each render lets a
    // late change through afterwards.
    for (int c = 0; c < channels; ++c) taps_[c].setTarget(delayOf(c));
    mix_.setTarget(value(0) * 0.01f); fb_.setTarget(value(1) * 0.01f);
    const bool pingPong = boolValue(4) && channels >= 2;
    float e[kMaxChannels];
    for (int i = 0; i < frames; ++i) {
      const float m = mix_.next(), fb = fb_.next();
      const size_t base = static_cast<size_t>(i * channels);
      // Channel 0 may feed back e[1], so the echoes of the whole frame must be read before the
      // first push.
      for (int c = 0; c < channels; ++c) e[c] = taps_[c].read(lines_[c]);
      for (int c = 0; c < channels; ++c) {
        const float x = in[base + static_cast<size_t>(c)];
        // At 50 % feedback and 500 ms, a click on the left sounds left at 500 ms, right at 1000 ms
        // at half level, and left again at 1500 ms at a quarter.
        const int from = pingPong && c < 2 ? 1 - c : c;
        lines_[c].push(x + fb * e[from]);
        out[base + static_cast<size_t>(c)] = (1.0f - m) * x + m * e[c];
      }
    }
  }

 private:
  // Channel 1 takes the right time and the others the left.
  int delayOf(int c) const noexcept { return std::max(1, msToSamples(value(c == 1 ? 3 : 2), sampleRate_)); }
  DelayLine lines_[kMaxChannels];
  CrossfadeTap taps_[kMaxChannels];
  Smoother mix_, fb_;
};

}  // namespace

std::unique_ptr<Processor> makeClassicEcho() { return std::make_unique<ClassicEcho>(); }

}  // namespace qmaudio::fx
