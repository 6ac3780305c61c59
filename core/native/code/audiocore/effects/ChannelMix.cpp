// Channel mix (type 33): per-channel gains, a mono sum on every channel, or
// left and right swapped.
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Scales interleaved samples by one smoothed gain per channel, then writes them straight, averages
// them or exchanges the first two, as the mode says. Each frame takes two passes through a small
// buffer, so an output can draw on another channel's scaled sample. The macro builds the gain rows
// of the table, which differ only in the channel number.
#define QM_CH(n) {"Gain channel " #n, "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Gain of channel " #n}
constexpr ParameterDesc kChannelMixParams[] = {
    {"Mode", "", ParameterType::Int, 0.0f, 2.0f, 0.0f, "0 per-channel gains, 1 mono sum on every channel, 2 swap left and right"},
    QM_CH(1), QM_CH(2), QM_CH(3), QM_CH(4), QM_CH(5), QM_CH(6), QM_CH(7), QM_CH(8),
};
#undef QM_CH

class ChannelMix final : public EffectBase {
 public:
  ChannelMix() : EffectBase(kTypeChannelMix, kChannelMixParams) {}

 protected:
  void onPrepare() override {
    for (auto& g : gains_) g.setup(static_cast<float>(sampleRate_), 20.0f);
  }
  void clearState() noexcept override {
    // Row 0 is the mode, so the gain of channel c is parameter 1 + c; new rows must not go in
    // between.
    for (int c = 0; c < kMaxChannels; ++c) gains_[c].snap(levelGain(value(1 + c)));
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    const int mode = intValue(0);
    for (int c = 0; c < channels; ++c) gains_[c].setTarget(levelGain(value(1 + c)));
    float x[kMaxChannels];
    for (int i = 0; i < frames; ++i) {
      const size_t base = static_cast<size_t>(i * channels);
      float sum = 0.0f;
      // The whole frame is scaled before any of it is written, so swap and sum still hold if in
      // and out are one buffer.
      for (int c = 0; c < channels; ++c) {
        x[c] = in[base + static_cast<size_t>(c)] * gains_[c].next();
        sum += x[c];
      }
      for (int c = 0; c < channels; ++c) {
        float v = x[c];
        // Dividing by the channel count keeps the level: scaled samples 0.5 and 0.3 give 0.4 on
        // both sides.
        if (mode == 1) v = sum / static_cast<float>(channels);
        else if (mode == 2 && channels >= 2 && c < 2) v = x[1 - c];
        out[base + static_cast<size_t>(c)] = v;
      }
    }
  }

 private:
  Smoother gains_[kMaxChannels];
};

}  // namespace

std::unique_ptr<Processor> makeChannelMix() { return std::make_unique<ChannelMix>(); }

}  // namespace qmaudio::fx
