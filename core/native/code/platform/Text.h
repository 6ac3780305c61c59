// UTF-8 <-> UTF-16 conversion for the engine's "wide" texts (std::u16string;
// wchar_t is 32-bit here) and helpers for fixed-size UTF-16 fields.
//
// Pure functions. The std::string/u16string overloads allocate; the fixed
// field helpers do not and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD. Empty in, empty out.
std::string WideToUtf8(std::u16string_view text);
inline std::string WideToUtf8(const std::u16string& text) {
  return WideToUtf8(std::u16string_view(text));
}
inline std::string WideToUtf8(const char16_t* text) {
  return text ? WideToUtf8(std::u16string_view(text)) : std::string();
}

// UTF-8 -> UTF-16. Each invalid sequence (bad lead or continuation byte,
// overlong form, surrogate code point, value past U+10FFFF, truncated tail)
// becomes one U+FFFD per maximal invalid subpart.
std::u16string WideFromUtf8(std::string_view text);
inline std::u16string WideFromUtf8(const std::string& text) {
  return WideFromUtf8(std::string_view(text));
}
inline std::u16string WideFromUtf8(const char* text) {
  return text ? WideFromUtf8(std::string_view(text)) : std::u16string();
}

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Every byte becomes one UTF-16 unit of the same value.
std::u16string WideFromBytes(std::string_view bytes);

// Length of a zero-terminated UTF-16 text inside a field of `units` units
// (the field's size when it holds no terminator).
std::size_t FixedLength(const char16_t* field, std::size_t units) noexcept;

// Copies `text` into a field of `units` units: at most units - 1 units, then a
// terminator, the rest zero. units 0 writes nothing.
void CopyToFixed(char16_t* field, std::size_t units, std::u16string_view text) noexcept;

template <std::size_t N>
inline void CopyToFixed(char16_t (&field)[N], std::u16string_view text) noexcept {
  CopyToFixed(field, N, text);
}
template <std::size_t N>
inline std::u16string_view FixedView(const char16_t (&field)[N]) noexcept {
  return std::u16string_view(field, FixedLength(field, N));
}

}  // namespace qm::platform
