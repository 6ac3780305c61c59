// Argument decoding: each argument of an entry, in declared order, against
// its kind; the first failure is the call's answer
// ("invalid args `K` for command `N`: <reason>"), the reason worded as the
// JSON reader words it ("invalid type: floating point `1.5`, expected u32").
// Arguments given as raw bytes (a binary JSON value) fail at the first key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Commands.h"

namespace qm::shell::commands {

// The channel marker the page's client sends for a channel:
// "qm-channel:<id>", the id a decimal unsigned 32-bit number.
inline constexpr std::string_view kChannelMarkerPrefix = "qm-channel:";
std::optional<std::uint32_t> ParseChannelMarker(const base::Json& value);

base::Result<services::CommandArgs> DecodeArgs(const services::CommandEntry& entry, const base::Json& args,
                                               services::Page& page);

// How the reader names a found value: "null", "boolean `true`",
// "integer `-1`", "floating point `3.0`", "string \"a\"", "sequence", "map".
std::string DescribeFound(const base::Json& value);

// A finite double as the reader prints it: shortest round-trip digits, never
// an exponent, and ".0" when there is no fraction ("3.0", "1e21" is
// "1000000000000000000000.0"); "NaN", "inf", "-inf" otherwise.
std::string FloatText(double value);

// A text as the reader quotes a found string: in double quotes, with quotes,
// backslashes and control characters escaped (NUL as \0).
std::string QuotedText(std::string_view text);

// "\u{1b}": a character as a visible escape, in lower-case hexadecimal.
std::string UnicodeEscape(char32_t c);

// The kind's expectation in the reader's words ("u32", "a string", ...).
std::string_view Expected(services::ArgKind kind);
std::string_view KindName(services::ArgKind kind);  // "text", "flag", "u32", ...

}  // namespace qm::shell::commands
