// Audio endpoints as the shell names them: the device kind, the device id of
// a sound-server device (the same number the engine reports), volume
// percents, meter levels and the level frame sent to the front end.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::devices {

// Capture endpoints (sound-server sources that are not monitors) and render
// endpoints (sinks).
enum class DeviceKind { Mic, Speaker };

// "mic" or "speaker".
std::string_view KindText(DeviceKind kind);

// Exact, case-sensitive, untrimmed: "mic" or "speaker"; otherwise
// "unknown device kind: " followed by the text.
base::Result<DeviceKind> ParseDeviceKind(std::string_view text);

// The device id of an endpoint GUID's text: every "{" and "}" at either end
// removed, the rest exactly 36 bytes of GUID text (either case), CRC-64 over
// the GUID's binary layout. Nothing for any other text.
std::optional<std::uint64_t> EndpointDeviceId(std::string_view guid_text);

// The device id of the sound-server device named `name` (the engine's id for
// it): EndpointDeviceId of the text of its driver GUID.
std::optional<std::uint64_t> DeviceIdOfName(std::string_view name);

// A volume scalar (0..1) as a whole percent, halves away from zero.
float VolumePercent(float scalar);

// A meter's reading as a level: absent when there is none or it is not
// finite, otherwise clamped to 0..1.
std::optional<float> MeterLevel(std::optional<float> peak);

// The level frame {"mic":...,"speaker":...}, a level (services::F32Json)
// or null each.
base::Json LevelsFrame(std::optional<float> mic, std::optional<float> speaker);

}  // namespace qm::shell::devices
