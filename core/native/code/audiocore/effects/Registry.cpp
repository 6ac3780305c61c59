// The registry of built-in effect types: one row per type (number, name,
// constructor, whether it processes the signal), in number order.
#include <array>
#include <iterator>

#include "EffectTypes.h"
#include "Factories.h"

namespace qmaudio::fx {
namespace {

// Maps a type number to its name, its constructor and a flag for whether it changes the signal.
// The three public functions look the number up through row, which turns it into an array index
// without searching. That works only while the rows run from 1 without gaps, so a compile-time
// check guards the order. All three accept any number and have an answer for unknown ones.
struct TypeRow {
  int type;
  const char* name;
  std::unique_ptr<Processor> (*make)();
  // Only reported through effectTypeProcesses; createEffect builds the type whatever the flag
  // says.
  bool processes;
};

constexpr TypeRow kTypes[] = {
    {kTypeMixer, "Mixer", makeMixer, false},
    {kTypeOscillator, "Oscillator", makeOscillator, true},
    {kTypeLowpass, "Lowpass", makeLowpass, true},
    {kTypeClassicLowpass, "Classic Lowpass", makeClassicLowpass, true},
    {kTypeHighpass, "Highpass", makeHighpass, true},
    {kTypeEcho, "Echo", makeEcho, true},
    {kTypeFader, "Fader", makeFader, true},
    {kTypeFlange, "Flange", makeFlange, true},
    {kTypeDistortion, "Distortion", makeDistortion, true},
    {kTypeNormalize, "Normalize", makeNormalize, true},
    {kTypeLimiter, "Limiter", makeLimiter, true},
    {kTypeParamEq, "Parametric EQ", makeParamEq, true},
    {kTypePitchShift, "Pitch Shift", makePitchShift, true},
    {kTypeChorus, "Chorus", makeChorus, true},
    {kTypeVstPlugin, "VST Plug-in", makeVstPlugin, false},
    {kTypeLegacyPlugin, "Legacy Plug-in", makeLegacyPlugin, false},
    {kTypeClassicEcho, "Classic Echo", makeClassicEcho, true},
    {kTypeCompressor, "Compressor", makeCompressor, true},
    {kTypeRoomReverb, "Room Reverb", makeRoomReverb, true},
    {kTypeSimpleLowpass, "Simple Lowpass", makeSimpleLowpass, true},
    {kTypeDelay, "Delay", makeDelay, true},
    {kTypeTremolo, "Tremolo", makeTremolo, true},
    {kTypeLadspaPlugin, "LADSPA Plug-in", makeLadspaPlugin, false},
    {kTypeSend, "Send", makeSend, false},
    {kTypeReturn, "Return", makeReturn, false},
    {kTypeSimpleHighpass, "Simple Highpass", makeSimpleHighpass, true},
    {kTypePan, "Pan", makePan, true},
    {kTypeThreeEq, "Three-Band EQ", makeThreeEq, true},
    {kTypeFft, "FFT", makeFft, false},
    {kTypeLoudnessMeter, "Loudness Meter", makeLoudnessMeter, false},
    {kTypeEnvelopeFollower, "Envelope Follower", makeEnvelopeFollower, true},
    {kTypeConvolutionReverb, "Convolution Reverb", makeConvolutionReverb, false},
    {kTypeChannelMix, "Channel Mix", makeChannelMix, true},
    {kTypeTransceiver, "Transceiver", makeTransceiver, false},
    {kTypeObjectPan, "Object Pan", makeObjectPan, false},
    {kTypeMultibandEq, "Multiband EQ", makeMultibandEq, true},
};

// Row i must hold type i + 1: the Echo row, at index 5, must be type 6. Swapping two rows stops
// the build instead of making row return the wrong effect.
constexpr bool RowsInNumberOrder() {
  for (std::size_t i = 0; i < std::size(kTypes); ++i)
    if (kTypes[i].type != static_cast<int>(i) + 1) return false;
  // kTypeCount includes type 0, hence the minus one. This catches a missing row at the end, which
  // the loop cannot see.
  return std::size(kTypes) == kTypeCount - 1;
}
static_assert(RowsInNumberOrder(), "one row per type number, from 1, in order");

// Null for 0, for negative numbers and from kTypeCount on. Type 12 becomes index 11, the
// parametric EQ.
const TypeRow* row(int type) {
  return type >= 1 && type < kTypeCount ? &kTypes[static_cast<std::size_t>(type - 1)] : nullptr;
}

}  // namespace

// Returns a new effect on each call, owned by the caller, or null for an unknown number.
std::unique_ptr<Processor> createEffect(int type) {
  const TypeRow* r = row(type);
  return r ? r->make() : nullptr;
}

// The name is a string literal, so it stays valid for the whole run and must not be freed.
const char* effectTypeName(int type) {
  const TypeRow* r = row(type);
  return r ? r->name : nullptr;
}

// False covers unknown numbers as well as types that leave the signal alone; effectTypeName
// returning null tells them apart.
bool effectTypeProcesses(int type) {
  const TypeRow* r = row(type);
  return r && r->processes;
}

}  // namespace qmaudio::fx
