// One entry of the real-time chain's device lists, shared by reference count
// between the lists and the RPC handlers that copy them. Its bytes, in this
// order, are what the legacy device payloads carry (560 bytes).
//
// Plain data: safe to copy on any thread once built.
#pragma once

#include "platform/DeviceGuid.h"

#include <cstddef>
#include <cstdint>

struct AudioDeviceInfo {
  static constexpr std::size_t kNameUnits = 260;

  std::uint64_t id = 0;               // Crc64Guid of the driver GUID; 0 for "no device"
  char16_t name[kNameUnits] = {};     // zero-terminated
  qm::platform::Guid guid = {};       // as the audio core reports it
  std::int32_t speaker_mode = 0;
  std::int32_t system_rate = 0;
  std::int32_t channels = 0;
  std::int32_t driver_index = -1;     // -1 for "no device"
};
static_assert(sizeof(AudioDeviceInfo) == 560, "the legacy payloads carry the entry byte for byte");
static_assert(offsetof(AudioDeviceInfo, guid) == 528 && offsetof(AudioDeviceInfo, driver_index) == 556);
