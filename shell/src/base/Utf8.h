// UTF-8 text rules of the shell. Texts are UTF-8 std::strings; bytes that are
// not valid UTF-8 become U+FFFD (one per maximal invalid subpart, as the
// platform converters do). Nothing here throws on bad input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::shell::base {

bool IsValidUtf8(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Unicode White_Space.
bool IsUnicodeSpace(char32_t c);

// `text` without Unicode white space at both ends (valid UTF-8 expected;
// invalid bytes count as non-space).
std::string_view TrimSpace(std::string_view text);
bool IsBlank(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text`.
std::size_t CountChars(std::string_view text);

// `text` itself when it has at most `n` characters, else its first `n`
// characters followed by "...".
std::string TruncateChars(std::string_view text, std::size_t n);

// ASCII-only case folding, for names compared "ignoring ASCII case".
std::string AsciiLower(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace qm::shell::base
