// A unit's parameter as a voice record carries it: a kind (kVoiceValue*)
// and four bytes (bool in the low byte, an int32, or float bits). The
// engine's players and the VST host service capture and restore defaults,
// and set a voice's values, through these two calls.
#pragma once

#include <cstdint>

#include "audiocore/AudioCore.h"
#include "common/VoiceRecord.h"

namespace qmaudio {

struct VoiceValue {
  std::uint32_t kind = kVoiceValueFloat;
  std::uint8_t value[4] = {};
};

// Reads parameter `index`. A parameter a voice does not carry (data) gives
// Ok with *carried false.
Result readVoiceValue(DSP* dsp, int index, VoiceValue* out, bool* carried);

// Sets parameter `index` from a value of `kind` (any kind other than bool
// and int is a float).
Result writeVoiceValue(DSP* dsp, int index, std::uint32_t kind, const std::uint8_t (&value)[4]);

}  // namespace qmaudio
