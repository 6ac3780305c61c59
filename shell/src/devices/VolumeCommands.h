// The bodies of the four volume commands of the front end, after the
// dispatcher decoded their arguments: "set_device_volume" (kind, volume),
// "bind_device_volume" (kind, deviceId), "subscribe_device_levels" (token,
// channel), "unsubscribe_device_levels" (token). Each answers a JSON value or
// an error sentence; the waiting on the worker runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/devices/VolumeWorker.h"

namespace qm::shell::devices {

// The volume argument clamped to 0..100 (an infinite value ends at a bound;
// not made whole).
float ClampVolume(float volume);

// The device-id text: trimmed of Unicode white space, an optional single "+"
// and decimal digits that fit 64 bits; otherwise "invalid device id: "
// followed by the text as sent.
base::Result<std::uint64_t> ParseDeviceId(std::string_view text);

// Argument decoding of these commands' numbers: a volume from any JSON
// number, narrowed to a 32-bit float (beyond its range: infinite); a token
// from a JSON integer that is not negative. The error is the reader's text.
base::Result<float> DecodeVolume(const base::Json& value);
base::Result<std::uint64_t> DecodeToken(const base::Json& value);

// null, or the error.
base::Result<base::Json> SetDeviceVolume(WorkerHandle& worker, std::string_view kind, float volume);
// The volume in percent (a JSON number) or null, or the error.
base::Result<base::Json> BindDeviceVolume(WorkerHandle& worker, std::string_view kind, std::string_view device_id);
// null, or the error; the channel is released at once when the request
// cannot be delivered.
base::Result<base::Json> SubscribeDeviceLevels(WorkerHandle& worker, std::uint64_t token,
                                               std::unique_ptr<LevelChannel> channel);
base::Result<base::Json> UnsubscribeDeviceLevels(WorkerHandle& worker, std::uint64_t token);

}  // namespace qm::shell::devices
