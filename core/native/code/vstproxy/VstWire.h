// The bridge's wire form, client side: control requests (command, payload
// length, payload) answered by one i32, audio requests (byte count, mono
// float samples) answered by the processed bytes. Little-endian throughout.
#pragma once

#include "interfaces/VstProxy.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qm::vstproxy {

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

inline constexpr std::size_t kCtrlHeaderBytes = 8;
inline constexpr std::size_t kCtrlReplyBytes = 4;
// One 960-sample block of the service; an audio request is a whole number of
// them, at most kMaxAudioBytes.
inline constexpr std::uint32_t kAudioBlockBytes = 3840;
inline constexpr std::uint32_t kMaxAudioBytes = 0x100000;
// The soft-reboot payload: the text and its NUL.
inline constexpr char kSoftRebootPayload[] = "softreboot";
static_assert(sizeof kSoftRebootPayload == 11);

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v);
void PutI32(std::vector<std::uint8_t>& out, std::int32_t v);
void PutF32(std::vector<std::uint8_t>& out, float v);
std::int32_t GetI32(const std::uint8_t* p);

// The 8-byte control header.
void EncodeCtrlHeader(std::uint8_t (&out)[kCtrlHeaderBytes], std::uint32_t command, std::uint32_t length);

// VST_PT_ADD: type, name length and bytes (no NUL), count, 12 bytes per parameter.
std::vector<std::uint8_t> EncodeEffect(std::uint32_t type, std::string_view name, const std::vector<VstParam>& params);
// VST_PT_REMOVE, VST_PT_MOVE_TO_HEAD: the type.
std::vector<std::uint8_t> EncodeType(std::uint32_t type);
// VST_PT_ENABLE: type and one byte.
std::vector<std::uint8_t> EncodeEnable(std::uint32_t type, bool enabled);
// VST_PT_SET_PARAM: type, index, value.
std::vector<std::uint8_t> EncodeSetParam(std::uint32_t type, std::int32_t index, float value);

}  // namespace qm::vstproxy
