// Device GUIDs and device ids shared by the audio core and the shell.
//
// A sound-server device's GUID is the first 16 bytes of SHA-1 over
// "pulse:" + the device's server name (the sink or source name), read as the
// GUID's text order (data1 is digest bytes 0..3, most significant first) and
// held in the GUID's binary layout (data1..data3 little-endian in memory).
// The device id is Crc64Guid over those 16 bytes in memory order, so the
// engine and the shell derive the same id from the same name.
//
// Pure functions, no allocation except the text helpers; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "Guid must be 16 bytes");

inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// SHA-1 of `size` bytes.
void Sha1(const void* data, std::size_t size, std::uint8_t digest[20]);

// The GUID of `key`: first 16 digest bytes of SHA-1 over `key`.
Guid GuidFromKey(std::string_view key);

// The GUID of a sound-server device: GuidFromKey("pulse:" + serverName).
Guid DeviceGuidFromName(std::string_view serverName);

// CRC-64 (reflected, polynomial 0x95AC9329AC4BC9B5, initial all ones, no final
// XOR) over the 16 bytes of `guid` in memory order. Null gives all ones.
// 16 zero bytes give 0xB98E8816BF632C01.
std::uint64_t Crc64Guid(const Guid* guid);

// The same CRC over any bytes.
std::uint64_t Crc64(const void* data, std::size_t size);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidToString(const Guid& guid);

// Parses the 36-character form, with or without braces, digits in either
// case. Returns false for anything else.
bool GuidFromString(std::string_view text, Guid* guid);

}  // namespace qm::platform
