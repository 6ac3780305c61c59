// The table of built-in effect types: number, name, constructor.
#include <array>

#include "Dsp.h"
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

// ---------------------------------------------------------------- pass-through tables
constexpr ParamInfo kSendParams[] = {
    {"Return id", "", ParamKind::Int, -1.0f, 1023.0f, -1.0f, "Return the signal is sent to (-1 none)"},
    {"Level", "", ParamKind::Float, 0.0f, 1.0f, 1.0f, "Send level"},
};
constexpr ParamInfo kReturnParams[] = {
    {"Return id", "", ParamKind::Int, -1.0f, 1023.0f, -1.0f, "Id sends address this return by"},
    {"Input channels", "", ParamKind::Int, 0.0f, 8.0f, 0.0f, "Channel count of the returned mix (0 follows the input)"},
};
constexpr ParamInfo kFftParams[] = {
    {"Window size", "", ParamKind::Int, 128.0f, 16384.0f, 2048.0f, "Analysis length in samples"},
    {"Window type", "", ParamKind::Int, 0.0f, 5.0f, 0.0f, "0 Hann, 1 Hamming, 2 Blackman, 3 Blackman-Harris, 4 triangle, 5 rectangle"},
    {"Spectrum", "", ParamKind::Data, 0.0f, 0.0f, 0.0f, "Magnitude spectrum of the last window"},
};
constexpr ParamInfo kLoudnessParams[] = {
    {"State", "", ParamKind::Int, 0.0f, 2.0f, 0.0f, "0 measure, 1 pause, 2 restart the measurement"},
    {"Weighting", "", ParamKind::Float, 0.0f, 1.0f, 1.0f, "Share of the frequency weighting"},
    {"Info", "", ParamKind::Data, 0.0f, 0.0f, 0.0f, "Loudness figures"},
};
constexpr ParamInfo kTransceiverParams[] = {
    {"Transmit", "", ParamKind::Bool, 0.0f, 1.0f, 0.0f, "Send to the channel instead of receiving from it"},
    {"Gain", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Level of the transmitted or received signal"},
    {"Channel", "", ParamKind::Int, 0.0f, 31.0f, 0.0f, "Transceiver channel"},
    {"Speaker mode", "", ParamKind::Int, 0.0f, 2.0f, 0.0f, "0 automatic, 1 mono, 2 stereo"},
};
constexpr ParamInfo kObjectPanParams[] = {
    {"3D position", "", ParamKind::Data, 0.0f, 0.0f, 0.0f, "Position of the source relative to the listener"},
    {"Min distance", "m", ParamKind::Float, 0.0f, 10000.0f, 1.0f, "Distance below which the level stays full"},
    {"Max distance", "m", ParamKind::Float, 0.0f, 10000.0f, 20.0f, "Distance beyond which the level stops falling"},
    {"Output gain", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Level after panning"},
};

// ---------------------------------------------------------------- convolution reverb
enum : int { kImpulse, kConvWet, kConvDry, kConvLinked };
constexpr ParamInfo kConvolutionParams[] = {
    {"Impulse response", "", ParamKind::Data, 0.0f, 0.0f, 0.0f, "Impulse response to convolve with"},
    {"Wet level", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Level of the convolved signal"},
    {"Dry level", "dB", ParamKind::Float, -80.0f, 10.0f, 0.0f, "Level of the direct signal"},
    {"Linked", "", ParamKind::Bool, 0.0f, 1.0f, 1.0f, "One impulse response for all channels"},
};

// With no impulse response loaded the wet path is silent: only the dry level
// applies.
class ConvolutionReverb final : public EffectBase {
 public:
  ConvolutionReverb() : EffectBase(kTypeConvolutionReverb, kConvolutionParams) {}

 protected:
  void onPrepare() override { dry_.setup(static_cast<float>(sampleRate_), 20.0f); }
  void clearState() noexcept override { dry_.snap(gain()); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    dry_.setTarget(gain());
    for (int i = 0; i < frames; ++i) {
      const float g = dry_.next();
      for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = in[static_cast<size_t>(i * channels + c)] * g;
    }
  }

 private:
  float gain() const noexcept { return value(kConvDry) <= -80.0f ? 0.0f : dsp::dbToGain(value(kConvDry)); }
  dsp::Smoother dry_;
};

struct TypeEntry {
  const char* name;
  std::unique_ptr<Effect> (*make)();
  bool processes;
};

template <int Type, const auto& Table>
std::unique_ptr<Effect> passThrough() {
  return std::make_unique<PassThroughEffect>(Type, std::span<const ParamInfo>(Table));
}
template <int Type>
std::unique_ptr<Effect> passThroughNoParams() {
  return std::make_unique<PassThroughEffect>(Type, std::span<const ParamInfo>());
}

// Index = type number; entry 0 is unused.
const std::array<TypeEntry, kTypeCount> kTypes = {{
    {nullptr, nullptr, false},
    {"Mixer", passThroughNoParams<kTypeMixer>, false},
    {"Oscillator", makeOscillator, true},
    {"Lowpass", makeLowpass, true},
    {"Classic Lowpass", makeClassicLowpass, true},
    {"Highpass", makeHighpass, true},
    {"Echo", makeEcho, true},
    {"Fader", makeFader, true},
    {"Flange", makeFlange, true},
    {"Distortion", makeDistortion, true},
    {"Normalize", makeNormalize, true},
    {"Limiter", makeLimiter, true},
    {"Parametric EQ", makeParamEq, true},
    {"Pitch Shift", makePitchShift, true},
    {"Chorus", makeChorus, true},
    {"VST Plug-in", passThroughNoParams<kTypeVstPlugin>, false},
    {"Legacy Plug-in", passThroughNoParams<kTypeLegacyPlugin>, false},
    {"Classic Echo", makeClassicEcho, true},
    {"Compressor", makeCompressor, true},
    {"Room Reverb", makeRoomReverb, true},
    {"Simple Lowpass", makeSimpleLowpass, true},
    {"Delay", makeDelay, true},
    {"Tremolo", makeTremolo, true},
    {"LADSPA Plug-in", passThroughNoParams<kTypeLadspaPlugin>, false},
    {"Send", passThrough<kTypeSend, kSendParams>, false},
    {"Return", passThrough<kTypeReturn, kReturnParams>, false},
    {"Simple Highpass", makeSimpleHighpass, true},
    {"Pan", makePan, true},
    {"Three-Band EQ", makeThreeEq, true},
    {"FFT", passThrough<kTypeFft, kFftParams>, false},
    {"Loudness Meter", passThrough<kTypeLoudnessMeter, kLoudnessParams>, false},
    {"Envelope Follower", makeEnvelopeFollower, true},
    {"Convolution Reverb", makeConvolutionReverb, false},
    {"Channel Mix", makeChannelMix, true},
    {"Transceiver", passThrough<kTypeTransceiver, kTransceiverParams>, false},
    {"Object Pan", passThrough<kTypeObjectPan, kObjectPanParams>, false},
    {"Multiband EQ", makeMultibandEq, true},
}};

bool valid(int type) { return type >= 1 && type < kTypeCount; }

}  // namespace

std::unique_ptr<Effect> makeConvolutionReverb() { return std::make_unique<ConvolutionReverb>(); }

std::unique_ptr<Effect> createEffect(int type) {
  if (!valid(type)) return nullptr;
  auto fx = kTypes[static_cast<size_t>(type)].make();
  fx->prepare(48000, 960, 2);
  return fx;
}

const char* effectTypeName(int type) { return valid(type) ? kTypes[static_cast<size_t>(type)].name : nullptr; }

bool effectTypeProcesses(int type) { return valid(type) && kTypes[static_cast<size_t>(type)].processes; }

}  // namespace qmaudio::fx
