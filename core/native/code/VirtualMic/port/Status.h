// Status codes of the driver and its port layer. The numbers are the
// documented NTSTATUS values, so status tables and client checks agree with
// the driver interface as it is described everywhere else.
//
// Pure constants; safe on every thread.
#pragma once

#include <cstdint>

namespace qm::vmic::port {

using NTSTATUS = std::int32_t;

constexpr NTSTATUS MakeStatus(std::uint32_t value) { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005u);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeStatus(0x80000011u);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = MakeStatus(0x8000001Au);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009Au);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184u);
inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225u);
inline constexpr NTSTATUS STATUS_NO_MATCH = MakeStatus(0xC0000272u);

// Success and informational codes are >= 0; warnings and errors are negative.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

}  // namespace qm::vmic::port
