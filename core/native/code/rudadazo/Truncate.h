// Floats taken from requests as integers: toward zero, NaN as 0, a value
// past the range as its nearest end (never an out-of-range conversion).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace engine {

inline std::int64_t Truncate(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18f) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

inline std::int32_t TruncateI32(float value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      Truncate(value), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

inline std::uint32_t TruncateU32(float value) { return static_cast<std::uint32_t>(TruncateI32(value)); }

}  // namespace engine
