// Non-finite samples (NaN, infinities) at a processor's input are taken as
// silence, so that no filter memory, delay line or envelope can hold one.
// Real-time safe: a branch-free scan, and a copy only when something is found.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qm::dsp {

inline bool isFiniteSample(float x) noexcept {
  return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) < 0x7f800000u;
}

// A sample a processor may keep in its state: NaN and infinities become silence.
inline float finiteOrZero(float x) noexcept { return isFiniteSample(x) ? x : 0.0f; }

// True when every one of the `n` samples is finite.
inline bool allFinite(const float* x, std::size_t n) noexcept {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad |= std::uint32_t(!isFiniteSample(x[i]));
  return bad == 0;
}

// The `n` samples to process for input `in`: `in` itself when all are finite,
// otherwise `scratch` holding them with every non-finite one set to 0.
// `scratch` may be `in`.
inline const float* finiteInput(const float* in, float* scratch, std::size_t n) noexcept {
  if (allFinite(in, n)) return in;
  for (std::size_t i = 0; i < n; ++i) scratch[i] = isFiniteSample(in[i]) ? in[i] : 0.0f;
  return scratch;
}

}  // namespace qm::dsp
