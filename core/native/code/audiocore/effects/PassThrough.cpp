// The types kept for their parameter tables only: their signal passes
// unchanged. Unknown (0, a preset's placeholder), mixer (1), VST, legacy and LADSPA plug-in (15, 16, 23: plug-ins
// are loaded through System::loadPlugin instead), send (24), return (25),
// FFT (29), loudness meter (30), transceiver (34) and object pan (35).
#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

// Builds the effect types that offer parameters, or none, without altering the signal. Two
// templates do the work: one ties a type number to a parameter table, the other gives an effect an
// empty table, and both return a PassThroughEffect. The registry marks the types built here as not
// processing, so one that gains real processing needs its registry row changed as well.
constexpr ParameterDesc kSendParams[] = {
    {"Return id", "", ParameterType::Int, -1.0f, 1023.0f, -1.0f, "Return the signal is sent to (-1 none)"},
    {"Level", "", ParameterType::Float, 0.0f, 1.0f, 1.0f, "Send level"},
};
// The id has the same range as the send's, -1 to 1023, so any id a send can name is one a return
// can hold.
constexpr ParameterDesc kReturnParams[] = {
    {"Return id", "", ParameterType::Int, -1.0f, 1023.0f, -1.0f, "Id sends address this return by"},
    {"Input channels", "", ParameterType::Int, 0.0f, 8.0f, 0.0f, "Channel count of the returned mix (0 follows the input)"},
};
// A row's position is the parameter's index, so Spectrum is parameter 2. New rows belong at the
// end, or the existing indices shift.
constexpr ParameterDesc kFftParams[] = {
    {"Window size", "", ParameterType::Int, 128.0f, 16384.0f, 2048.0f, "Analysis length in samples"},
    {"Window type", "", ParameterType::Int, 0.0f, 5.0f, 0.0f, "0 Hann, 1 Hamming, 2 Blackman, 3 Blackman-Harris, 4 triangle, 5 rectangle"},
    {"Spectrum", "", ParameterType::Data, 0.0f, 0.0f, 0.0f, "Magnitude spectrum of the last window"},
};
constexpr ParameterDesc kLoudnessParams[] = {
    {"State", "", ParameterType::Int, 0.0f, 2.0f, 0.0f, "0 measure, 1 pause, 2 restart the measurement"},
    {"Weighting", "", ParameterType::Float, 0.0f, 1.0f, 1.0f, "Share of the frequency weighting"},
    {"Info", "", ParameterType::Data, 0.0f, 0.0f, 0.0f, "Loudness figures"},
};
constexpr ParameterDesc kTransceiverParams[] = {
    {"Transmit", "", ParameterType::Bool, 0.0f, 1.0f, 0.0f, "Send to the channel instead of receiving from it"},
    {"Gain", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Level of the transmitted or received signal"},
    {"Channel", "", ParameterType::Int, 0.0f, 31.0f, 0.0f, "Transceiver channel"},
    {"Speaker mode", "", ParameterType::Int, 0.0f, 2.0f, 0.0f, "0 automatic, 1 mono, 2 stereo"},
};
// The position comes first, as index 0, followed by the two distances and the gain as 1 to 3.
constexpr ParameterDesc kObjectPanParams[] = {
    {"3D position", "", ParameterType::Data, 0.0f, 0.0f, 0.0f, "Position of the source relative to the listener"},
    {"Min distance", "m", ParameterType::Float, 0.0f, 10000.0f, 1.0f, "Distance below which the level stays full"},
    {"Max distance", "m", ParameterType::Float, 0.0f, 10000.0f, 20.0f, "Distance beyond which the level stops falling"},
    {"Output gain", "dB", ParameterType::Float, -80.0f, 10.0f, 0.0f, "Level after panning"},
};

// Table is a reference to one of the arrays above, bound at compile time; those arrays have static
// storage, which a reference template argument requires.
template <int Type, const auto& Table>
std::unique_ptr<Processor> passThrough() {
  // The span points at the table without copying it, and the table outlives every effect. Its
  // length comes from the array type, so adding a row needs no change here.
  return std::make_unique<PassThroughEffect>(Type, std::span<const ParameterDesc>(Table));
}
// Kept apart from passThrough because C++ has no arrays of length zero to pass as Table.
template <int Type>
std::unique_ptr<Processor> passThroughNoParams() {
  return std::make_unique<PassThroughEffect>(Type, std::span<const ParameterDesc>());
}

}  // namespace

// The way to get a type 0 effect: createEffect(0) returns null, because the registry's rows start
// at 1.
std::unique_ptr<Processor> createUnknownEffect() { return passThroughNoParams<kTypeUnknown>(); }
std::unique_ptr<Processor> makeMixer() { return passThroughNoParams<kTypeMixer>(); }
std::unique_ptr<Processor> makeVstPlugin() { return passThroughNoParams<kTypeVstPlugin>(); }
std::unique_ptr<Processor> makeLegacyPlugin() { return passThroughNoParams<kTypeLegacyPlugin>(); }
std::unique_ptr<Processor> makeLadspaPlugin() { return passThroughNoParams<kTypeLadspaPlugin>(); }
// The type number and the table are paired by hand here. A wrong pair still compiles, and would
// give the effect another type's parameters.
std::unique_ptr<Processor> makeSend() { return passThrough<kTypeSend, kSendParams>(); }
std::unique_ptr<Processor> makeReturn() { return passThrough<kTypeReturn, kReturnParams>(); }
std::unique_ptr<Processor> makeFft() { return passThrough<kTypeFft, kFftParams>(); }
std::unique_ptr<Processor> makeLoudnessMeter() { return passThrough<kTypeLoudnessMeter, kLoudnessParams>(); }
std::unique_ptr<Processor> makeTransceiver() { return passThrough<kTypeTransceiver, kTransceiverParams>(); }
std::unique_ptr<Processor> makeObjectPan() { return passThrough<kTypeObjectPan, kObjectPanParams>(); }

}  // namespace qmaudio::fx
