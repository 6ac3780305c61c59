// Oscillator (type 2): replaces the input with a tone on every channel (sine,
// band-limited square and saws, triangle, or noise).
#include <cmath>
#include <cstdint>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Generates one value per frame from a phase counted in cycles, 0 to 1, and writes it to all
// channels; the input is not read. The phase carries over between blocks, so a new rate changes
// the pitch without restarting the wave.
constexpr ParameterDesc kOscillatorParams[] = {
    {"Type", "", ParameterType::Int, 0.0f, 5.0f, 0.0f, "0 sine, 1 square, 2 rising saw, 3 falling saw, 4 triangle, 5 noise"},
    {"Rate", "Hz", ParameterType::Float, 1.0f, 22000.0f, 220.0f, "Frequency"},
};

// Band-limited step correction for the square and saw shapes.
inline float polyBlep(float t, float dt) noexcept {
  // Rounds off a jump at the wrap within one sample on either side. The value climbs from 0 to 1
  // just before the wrap and goes from -1 back to 0 just after it; halfway through the second part
  // it is -0.25.
  if (t < dt) { t /= dt; return t + t - t * t - 1.0f; }
  if (t > 1.0f - dt) { t = (t - 1.0f) / dt; return t * t + t + t + 1.0f; }
  return 0.0f;
}

// Replaces the input with a tone on every channel.
class Oscillator final : public EffectBase {
 public:
  Oscillator() : EffectBase(kTypeOscillator, kOscillatorParams) {}

 protected:
  void clearState() noexcept override { phase_ = 0.0f; noise_ = 0x12345678u; }
  void render(const float*, float* out, int frames, int channels) noexcept override {
    const int shape = intValue(0);
    // The cap at half a cycle per sample keeps polyBlep's two zones from overlapping and lets a
    // single subtraction wrap the phase.
    const float dt = std::min(value(1) / static_cast<float>(sampleRate_), 0.5f);
    for (int i = 0; i < frames; ++i) {
      float v;
      const float t = phase_;
      switch (shape) {
        // The square jumps up at 0 and down at 0.5, so the second correction uses the phase
        // shifted by half a cycle.
        case 1: v = (t < 0.5f ? 1.0f : -1.0f) + polyBlep(t, dt) - polyBlep(std::fmod(t + 0.5f, 1.0f), dt); break;
        case 2: v = 2.0f * t - 1.0f - polyBlep(t, dt); break;
        case 3: v = 1.0f - 2.0f * t + polyBlep(t, dt); break;
        case 4: v = 1.0f - 4.0f * std::fabs(t - 0.5f); break;
        case 5:
          // A xorshift generator: a state of zero would stay zero forever, so the seed must not be
          // zero.
          noise_ ^= noise_ << 13; noise_ ^= noise_ >> 17; noise_ ^= noise_ << 5;
          v = static_cast<float>(noise_) * (2.0f / 4294967296.0f) - 1.0f;
          break;
        default: v = std::sin(dsp::kTwoPi * t); break;
      }
      phase_ += dt;
      if (phase_ >= 1.0f) phase_ -= 1.0f;
      for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = v;
    }
  }

 private:
  float phase_ = 0.0f;
  uint32_t noise_ = 0x12345678u;
};

}  // namespace

std::unique_ptr<Processor> makeOscillator() { return std::make_unique<Oscillator>(); }

}  // namespace qmaudio::fx
