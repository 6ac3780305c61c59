// The operating-system error of the calling thread (errno), as the 32-bit
// value that result codes carry in their upper half.
//
// Safe on any thread, including audio threads.
#pragma once

#include <cerrno>
#include <cstdint>

namespace qm::platform {

inline std::uint32_t LastError() noexcept { return static_cast<std::uint32_t>(errno); }
inline void SetLastError(std::uint32_t value) noexcept { errno = static_cast<int>(value); }

}  // namespace qm::platform
