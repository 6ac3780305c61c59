// The built-in effect types of the audio core: their numbers (the DSP type
// numbers voice presets carry) and the registry that makes them. kTypeCount
// is the first number that is not a built-in type.
//
// Each type is a Processor (audiocore/Processor.h) with a fixed parameter
// table, the preset contract. Threads: createEffect on a control thread (it
// allocates; the effect is not prepared yet); the name calls on any thread.
#pragma once

#include <memory>

#include "audiocore/Processor.h"

namespace qmaudio::fx {

// Type 0: a placeholder unit without parameters whose signal passes.
inline constexpr int kTypeUnknown = 0;
inline constexpr int kTypeMixer = 1;
inline constexpr int kTypeOscillator = 2;
inline constexpr int kTypeLowpass = 3;
inline constexpr int kTypeClassicLowpass = 4;
inline constexpr int kTypeHighpass = 5;
inline constexpr int kTypeEcho = 6;
inline constexpr int kTypeFader = 7;
inline constexpr int kTypeFlange = 8;
inline constexpr int kTypeDistortion = 9;
inline constexpr int kTypeNormalize = 10;
inline constexpr int kTypeLimiter = 11;
inline constexpr int kTypeParamEq = 12;
inline constexpr int kTypePitchShift = 13;
inline constexpr int kTypeChorus = 14;
inline constexpr int kTypeVstPlugin = 15;
inline constexpr int kTypeLegacyPlugin = 16;
inline constexpr int kTypeClassicEcho = 17;
inline constexpr int kTypeCompressor = 18;
inline constexpr int kTypeRoomReverb = 19;
inline constexpr int kTypeSimpleLowpass = 20;
inline constexpr int kTypeDelay = 21;
inline constexpr int kTypeTremolo = 22;
inline constexpr int kTypeLadspaPlugin = 23;
inline constexpr int kTypeSend = 24;
inline constexpr int kTypeReturn = 25;
inline constexpr int kTypeSimpleHighpass = 26;
inline constexpr int kTypePan = 27;
inline constexpr int kTypeThreeEq = 28;
inline constexpr int kTypeFft = 29;
inline constexpr int kTypeLoudnessMeter = 30;
inline constexpr int kTypeEnvelopeFollower = 31;
inline constexpr int kTypeConvolutionReverb = 32;
inline constexpr int kTypeChannelMix = 33;
inline constexpr int kTypeTransceiver = 34;
inline constexpr int kTypeObjectPan = 35;
inline constexpr int kTypeMultibandEq = 36;
inline constexpr int kTypeCount = 37;

// A new, unprepared effect of type 1..36, or nullptr for any other type.
std::unique_ptr<Processor> createEffect(int type);
// A new type-0 unit: no parameters, its signal passes.
std::unique_ptr<Processor> createUnknownEffect();

// Display name of a type ("Lowpass", "Echo", ...), or nullptr.
const char* effectTypeName(int type);

// True when the type does real signal processing (false: its signal passes
// unchanged and only its parameter table is kept).
bool effectTypeProcesses(int type);

}  // namespace qmaudio::fx
