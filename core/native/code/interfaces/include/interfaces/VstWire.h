// The VST bridge's wire form, one definition for both ends (the proxy is the
// client, the host service the server). Two loopback TCP connections, each
// strictly request and reply; integers little-endian, samples f32.
//
//   control request:  u32 command, u32 payload length L, L payload bytes
//   control reply:    i32 result, then (queries only, on success) the answer
//   audio request:    u32 byte count N (1..kMaxAudioBytes, a multiple of
//                     kAudioBlockBytes), N bytes of mono samples
//   audio reply:      the N processed bytes, no header
//
// Effect description (VST_PT_ADD's payload, VST_PT_GET_INFO's answer):
//   u32 type, u32 name length n (< kMaxNameBytes), n bytes of UTF-8 name
//   (no NUL), u32 count c (<= kMaxEffectParams), c x {i32 index, i32 kind,
//   4-byte value}.
//
// Header-only; the helpers allocate (control code).
#pragma once

#include "interfaces/VstProxy.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace qm::vstwire {

enum VstCommand : std::uint32_t {
  VST_PT_ADD = 0,
  VST_PT_REMOVE = 1,
  VST_PT_ENABLE = 2,
  VST_PT_SET_PARAM = 3,
  VST_PT_MOVE_TO_HEAD = 4,
  VST_PT_SET_VOICE = 5,
  VST_PT_CLEAR_VOICE = 6,
  VST_PT_GET_INFO = 7,
  VST_PT_GET_PARAM = 8,
  VST_PT_PING = 9,
  VST_PT_SOFT_REBOOT = 10,
  VST_PT_CLEAR_BUFFERS = 11,
};
inline constexpr std::uint32_t kCommandCount = 12;

// Control replies.
inline constexpr std::int32_t kReplyOk = 0;
inline constexpr std::int32_t kReplyFailed = -1;      // failed, not there, unknown command
inline constexpr std::int32_t kReplyBadPayload = -2;  // short or out of bounds, or no memory
inline constexpr std::int32_t kReplyBadName = -3;     // the effect's file name does not convert

inline constexpr std::size_t kCtrlHeaderBytes = 8;
inline constexpr std::size_t kCtrlReplyBytes = 4;
inline constexpr std::size_t kAudioCountBytes = 4;
// One 960-sample block of the service; an audio request is a whole number of
// them, at most kMaxAudioBytes.
inline constexpr std::uint32_t kAudioBlockBytes = 3840;
inline constexpr std::uint32_t kMaxAudioBytes = 0x100000;
// Payload bytes the commands read at least (shorter: kReplyBadPayload).
inline constexpr std::uint32_t kTypeBytes = 4;          // REMOVE, MOVE_TO_HEAD, GET_INFO
inline constexpr std::uint32_t kEnableBytes = 5;        // type, u8 enabled
inline constexpr std::uint32_t kSetParamBytes = 12;     // type, i32 index, f32 value
inline constexpr std::uint32_t kGetParamBytes = 8;      // type, i32 index
// The effect description.
inline constexpr std::uint32_t kMaxNameBytes = VstInfo::kNameBytes;  // a name length stays below
inline constexpr std::uint32_t kMaxEffectParams = VstInfo::kMaxParams;
inline constexpr std::uint32_t kEffectParamBytes = 12;
// A query's whole reply (result and answer) stays within this.
inline constexpr std::size_t kMaxQueryReplyBytes = 4096;
// The soft-reboot payload: the text and its NUL.
inline constexpr char kSoftRebootPayload[] = "softreboot";
static_assert(sizeof kSoftRebootPayload == 11);

inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::int32_t GetI32(const std::uint8_t* p) { return static_cast<std::int32_t>(GetU32(p)); }
inline float GetF32(const std::uint8_t* p) {
  const std::uint32_t bits = GetU32(p);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
inline void SetU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutI32(std::vector<std::uint8_t>& out, std::int32_t v) { PutU32(out, static_cast<std::uint32_t>(v)); }
inline void PutF32(std::vector<std::uint8_t>& out, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU32(out, bits);
}

// The 8-byte control header.
inline void EncodeCtrlHeader(std::uint8_t (&out)[kCtrlHeaderBytes], std::uint32_t command, std::uint32_t length) {
  SetU32(out, command);
  SetU32(out + 4, length);
}

// Appends an effect description.
inline void AppendEffect(std::vector<std::uint8_t>& out, std::uint32_t type, std::string_view name,
                         const VstParam* params, std::size_t count) {
  PutU32(out, type);
  PutU32(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  PutU32(out, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    PutI32(out, params[i].index);
    PutI32(out, params[i].kind);
    out.insert(out.end(), params[i].value.bytes, params[i].value.bytes + 4);
  }
}

// Reads an effect description of `length` bytes into `out` (zeroed first;
// the name NUL-terminated). False when it does not fit its length: fewer
// than 8 bytes, a name length of kMaxNameBytes or more, a count above
// kMaxEffectParams, or any field past the end. Bytes after it are ignored.
inline bool DecodeEffect(const std::uint8_t* bytes, std::uint32_t length, VstInfo& out) {
  std::memset(&out, 0, sizeof out);
  if (!bytes || length < 8) return false;
  out.type = GetI32(bytes);
  const std::uint32_t n = GetU32(bytes + 4);
  if (n >= kMaxNameBytes) return false;
  std::uint64_t at = 8;
  if (at + n + 4 > length) return false;
  std::memcpy(out.name, bytes + at, n);
  at += n;
  const std::uint32_t count = GetU32(bytes + at);
  at += 4;
  if (count > kMaxEffectParams || at + std::uint64_t(count) * kEffectParamBytes > length) return false;
  out.count = count;
  for (std::uint32_t i = 0; i < count; ++i, at += kEffectParamBytes) {
    out.params[i].index = GetI32(bytes + at);
    out.params[i].kind = GetI32(bytes + at + 4);
    std::memcpy(out.params[i].value.bytes, bytes + at + 8, 4);
  }
  return true;
}

}  // namespace qm::vstwire
