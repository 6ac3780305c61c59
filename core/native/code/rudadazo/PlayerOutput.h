// What the file player and the audition player share about their output:
// opening the system on the default output, with "no sound" when the device
// cannot be had, and choosing the stored speaker.
//
// Control code (RPC and the root's start-up): reads settings.json, logs.
#pragma once

#include "audiocore/AudioCore.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/Resource.h"

#include <string_view>

namespace engine {

// System::init with `channels`; when the output cannot be opened (no server,
// no device, the device refused) the failure is logged with `tag` and the
// system opens on "no sound", so the player still works (silently).
qmaudio::Result InitPlayerOutput(qmaudio::System* system, int channels, std::string_view tag);

// Selects the output driver whose id (Crc64Guid of its GUID) is the speaker
// stored in settings.json, else driver 0. Kind 0x30 for a failed call.
EngineResultCode SelectStoredSpeaker(qmaudio::System* system, const eu_ptr<ResourceTools>& tools);

}  // namespace engine
