// Delay (type 21): a fixed delay for each of up to eight channels.
#include <cmath>

#include "DelayTap.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::DelayLine;

// Holds back each channel by a time of its own, with no feedback and no dry signal mixed in.
// render pushes a sample into the channel's line and reads it back through a crossfading tap, so a
// changed time fades over in 20 ms. Row c of the table belongs to channel c.
constexpr ParameterDesc kDelayParams[] = {
    {"Channel 1 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 1"},
    {"Channel 2 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 2"},
    {"Channel 3 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 3"},
    {"Channel 4 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 4"},
    {"Channel 5 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 5"},
    {"Channel 6 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 6"},
    {"Channel 7 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 7"},
    {"Channel 8 delay", "ms", ParameterType::Float, 0.0f, 10000.0f, 0.0f, "Delay of channel 8"},
};

class Delay final : public EffectBase {
 public:
  Delay() : EffectBase(kTypeDelay, kDelayParams) {}

 protected:
  void onPrepare() override {
    // Sized for the longest setting whatever the current one is, so render can change the delay
    // without allocating. At 48000 Hz this is 480002 samples per channel.
    for (int c = 0; c < channels_; ++c) lines_[c].allocate(msToSamples(10000.0f, sampleRate_) + 2);
    for (auto& t : taps_) t.setup(msToSamples(20.0f, sampleRate_));
  }
  void clearState() noexcept override {
    for (int c = 0; c < channels_; ++c) { lines_[c].clear(); taps_[c].snap(delayOf(c)); }
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    // A change that arrives during a fade is ignored by the tap and gets through in a later render
    // call.
    for (int c = 0; c < channels; ++c) taps_[c].setTarget(delayOf(c));
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        // The push has to come first: a setting of 5 ms at 48000 Hz reads at 241, which is 240
        // samples back from the one just pushed.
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

}  // namespace

std::unique_ptr<Processor> makeDelay() { return std::make_unique<Delay>(); }

}  // namespace qmaudio::fx
