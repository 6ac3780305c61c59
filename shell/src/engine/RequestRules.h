// Value rules the engine commands share, and the calls several commands
// make: the soundboard id, the volume clamp, the noise-reduction level, the
// engine modes (SetMode2) and the parameter adjustments (AdjustParamValue2),
// each one standard unary call over the shared client (Client.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "rudadazo.grpc.pb.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/engine/Client.h"

namespace qm::shell::engine {

// A soundboard id: an optional "+" and decimal digits up to 2^64-1, exactly
// as received. Errors: "Invalid soundboard id <text>: <reason>", the reason
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type", whichever fault comes first
// from the left. Checked before connecting.
base::Result<std::uint64_t> ParseSoundId(std::string_view text);

// A volume for the engine: clamped to 0..100, not rescaled; -0.0 becomes
// +0.0 so that the field is left out like 0 (a NaN stays NaN).
float EngineVolume(float volume);

// NoiseReductionRequest2's level: 2 when enabled, 4 when disabled.
std::uint32_t NoiseReductionLevel(bool enabled);

// The modes the shell sends with SetMode2.
inline constexpr std::int32_t kRealtimeMode = 0;
inline constexpr std::int32_t kFileMode = 1;
inline constexpr std::int32_t kAiMode = 5;

// SetMode2 {mode}: the reply (its code checked), or the error sentence.
base::Result<EngineReply<rudadazo::CommandReply2>> SetMode(std::int32_t mode);
// SetMode as the command's answer (EngineResult).
base::Result<base::Json> SetModeResult(std::int32_t mode);

// The effect entry the pitch and timbre parameters address.
inline constexpr std::uint32_t kMutatorVst = 911;

// AdjustParamValue2 {vst, key, value}: the reply (its code checked), or the
// error sentence.
base::Result<EngineReply<rudadazo::CommandReply2>> AdjustParamValue(std::uint32_t vst, std::uint32_t key,
                                                                    float value);
// The two timbre calls for the mapped value t: key 2 = t, then, when the
// first reply's code is 0, key 3 = 1 - t (in floats). The EngineResult of
// the last call made.
base::Result<base::Json> SendTimbre(float t);

}  // namespace qm::shell::engine
