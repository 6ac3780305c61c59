// The four volume commands of the front end: "set_device_volume" (kind,
// volume), "bind_device_volume" (kind, deviceId), "subscribe_device_levels"
// (token, channel), "unsubscribe_device_levels" (token). The dispatcher
// decodes their arguments by the kinds of their table entries; the bodies
// add the kind and device-id rules and the volume clamp, and answer a JSON
// value or an error sentence. The waiting on the worker runs on the
// blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/devices/VolumeWorker.h"
#include "shell/services/Commands.h"

namespace qm::shell::devices {

// Gives the four entries of `table` their bodies, sending to `worker`; false
// when the table lacks one of them.
bool BindVolumeCommands(services::CommandTable& table, WorkerHandle& worker = VolumeWorkerHandle());

// The page's channel as a level channel: each frame is one message; a frame
// the page's end no longer takes is refused.
std::unique_ptr<LevelChannel> PageLevelChannel(std::shared_ptr<services::ChannelSender> channel);

// The volume clamped to 0..100 (an infinite value ends at a bound; not made
// whole).
float ClampVolume(float volume);

// The device-id text: trimmed of Unicode white space, an optional single "+"
// and decimal digits that fit 64 bits; otherwise "invalid device id: "
// followed by the text as sent.
base::Result<std::uint64_t> ParseDeviceId(std::string_view text);

// The bodies over decoded arguments.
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
