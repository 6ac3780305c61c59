// Pitch shift (type 13): the pitch shifter of the DSP library, with formant
// control and a wet/dry mix.
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/PitchShifter.h"

namespace qmaudio::fx {
namespace {

// Hands the audio to the library's pitch shifter and keeps that shifter's settings equal to the
// effect's parameters. The enumerators are row numbers in the table below, so both must keep the
// same order. Settings are pushed before each prepare, reset and process call, so none of these
// runs with old values.
enum : int { kPitch, kPreserveFormants, kFormant, kMix };

constexpr ParameterDesc kPitchShiftParams[] = {
    {"Pitch", "x", ParameterType::Float, 0.5f, 2.0f, 1.0f, "Pitch ratio (2 = one octave up)"},
    {"Preserve formants", "", ParameterType::Bool, 0.0f, 1.0f, 0.0f, "Keep the spectral envelope where it was"},
    {"Formant", "x", ParameterType::Float, 0.5f, 2.0f, 1.0f, "Formant shift factor while formants are preserved"},
    {"Mix", "%", ParameterType::Float, 0.0f, 100.0f, 100.0f, "Share of the shifted signal"},
};

class PitchShift final : public EffectBase {
 public:
  PitchShift() : EffectBase(kTypePitchShift, kPitchShiftParams) {}
  // Passed on from the shifter, which is where the delay arises.
  int latencyFrames() const override { return shifter_.latencyFrames(); }

 protected:
  void onPrepare() override {
    push();
    shifter_.prepare({sampleRate_, maxFrames_, channels_});
  }
  void clearState() noexcept override {
    push();
    shifter_.reset();
  }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    // Parameters are read once per block, so a change takes effect at the next block.
    push();
    shifter_.process(in, out, frames, channels);
  }

 private:
  void push() noexcept {
    shifter_.setPitchRatio(value(kPitch));
    shifter_.setPreserveFormants(boolValue(kPreserveFormants));
    shifter_.setFormantFactor(value(kFormant));
    // The parameter is a percentage and the shifter gets a fraction: 25 becomes 0.25.
    shifter_.setMix(value(kMix) * 0.01f);
  }
  dsp::PitchShifter shifter_;
};

}  // namespace

std::unique_ptr<Processor> makePitchShift() { return std::make_unique<PitchShift>(); }

}  // namespace qmaudio::fx
