// EngineResultCode: the 64-bit result of every engine operation that can
// fail. Bits 0-15 kind, 16-31 the source line of the failing check, 32-63
// the thread's OS error (errno) at the failing site. 0 is success.
//
// Pure constexpr helpers: safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

using EngineResultCode = std::uint64_t;

enum class EngineResultKind : std::uint16_t {
  OK = 0x00,
  FAIL = 0x01,
  INVALID_PARAMS = 0x02,
  NOT_SUPPORT = 0x03,
  NO_MEMORY = 0x04,
  NOT_INIT = 0x05,
  PATH_INVALID = 0x06,
  EXPORT_CANCELLED = 0x07,
  EXPORT_FINISHED = 0x08,
  NEED_MORE_MEMORY = 0x09,
  WRITE_FAILED = 0x0C,
  WITHOUT_FREE_SPACE = 0x10,
  DEVICE_NOT_FOUND = 0x1A,
  // The virtual-microphone client's own kinds.
  VMIC_FAILED = 0x2D,     // no device, no format, a write not made or refused
  VMIC_NO_OUTPUT = 0x2E,  // the block converted to nothing
  VMIC_BUSY = 0x2F,       // the device is in use
  FMOD_FAILED = 0x30,
  RECORD_ABORTED = 0x31,
};

constexpr EngineResultCode MakeEngineResult(EngineResultKind kind, std::uint32_t line,
                                            std::uint32_t os_error) noexcept {
  return (static_cast<EngineResultCode>(os_error) << 32) |
         (static_cast<EngineResultCode>(line & 0xFFFFu) << 16) |
         static_cast<EngineResultCode>(kind);
}

constexpr EngineResultKind ResultKind(EngineResultCode code) noexcept {
  return static_cast<EngineResultKind>(code & 0xFFFFu);
}
constexpr std::uint32_t ResultLine(EngineResultCode code) noexcept {
  return static_cast<std::uint32_t>((code >> 16) & 0xFFFFu);
}
constexpr std::uint32_t ResultOsError(EngineResultCode code) noexcept {
  return static_cast<std::uint32_t>(code >> 32);
}
// The low 32 bits ((line << 16) | kind), as failure lines print them.
constexpr std::uint32_t ResultLow(EngineResultCode code) noexcept {
  return static_cast<std::uint32_t>(code & 0xFFFFFFFFu);
}

// The shell's name of a kind: OK, FAIL, INVALID_PARAMS, NOT_SUPPORT,
// NO_MEMORY, NOT_INIT, PATH_INVALID, NEED_MORE_MEMORY, WITHOUT_FREE_SPACE;
// every other kind is UNKNOWN.
constexpr std::string_view EngineResultKindName(EngineResultKind kind) noexcept {
  switch (kind) {
    case EngineResultKind::OK: return "OK";
    case EngineResultKind::FAIL: return "FAIL";
    case EngineResultKind::INVALID_PARAMS: return "INVALID_PARAMS";
    case EngineResultKind::NOT_SUPPORT: return "NOT_SUPPORT";
    case EngineResultKind::NO_MEMORY: return "NO_MEMORY";
    case EngineResultKind::NOT_INIT: return "NOT_INIT";
    case EngineResultKind::PATH_INVALID: return "PATH_INVALID";
    case EngineResultKind::NEED_MORE_MEMORY: return "NEED_MORE_MEMORY";
    case EngineResultKind::WITHOUT_FREE_SPACE: return "WITHOUT_FREE_SPACE";
    default: return "UNKNOWN";
  }
}
