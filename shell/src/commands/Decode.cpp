/*
 * Turns the JSON arguments of a call into typed values and words the failures. DecodeArgs walks
 * the entry's specs in order and hands each value found to DecodeValue, which picks the decoder by
 * kind. A decoder returns only the bare reason, and DecodeArgs puts the frame with key and command
 * in front of it. The wording helpers are shared by the decoders and exported through the header.
 * Nothing here keeps state between calls; the one outside object used is the page, asked for a
 * channel once its marker has parsed.
 */
#include "shell/commands/Decode.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "shell/base/Utf8.h"

namespace qm::shell::commands {
namespace {

using base::Json;
using services::ArgKind;
using services::ArgValue;

// A reason without its frame, or a value.
using Decoded = base::Result<ArgValue>;

// For a value of the wrong JSON type. InvalidValue is for the right type with content that does
// not fit: for a u32, "1" in quotes is an invalid type and -1 an invalid value.
Decoded InvalidType(const Json& found, std::string_view expected) {
  return base::Fail("invalid type: " + DescribeFound(found) + ", expected " + std::string(expected));
}

Decoded InvalidValue(const Json& found, std::string_view expected) {
  return base::Fail("invalid value: " + DescribeFound(found) + ", expected " + std::string(expected));
}

// The text of `value` with quotes, backslashes and control characters
// escaped, as the reader quotes a found string.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // After the repair the loop can go byte by byte: the bytes of a longer character are all 0x80 or
  // above and match none of the cases.
  const std::string valid = base::ToValidUtf8(text);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      // The continue belongs to the for loop, so it skips the append after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // Tests single bytes, so a C1 control such as U+0085, two bytes in UTF-8, is copied as it
    // stands; EscapeControls works on whole characters and escapes it.
    if (c < 0x20 || c == 0x7f) {
      out += UnicodeEscape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Whole numbers of either integer kind as one signed-or-unsigned pair.
struct Whole {
  // Two number fields, because no single 64-bit type holds both the lowest signed and the highest
  // unsigned value. Only the one that matches this flag counts; the other stays 0.
  bool negative = false;
  std::uint64_t magnitude = 0;  // the value when not negative
  std::int64_t value = 0;       // the value when negative
};

std::optional<Whole> WholeOf(const Json& v) {
  // Asked first because is_number_integer is true for unsigned numbers as well, and reading those
  // as signed would spoil values above the signed maximum.
  if (v.is_number_unsigned()) return Whole{false, v.get<std::uint64_t>(), 0};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A non-negative number stored as signed is turned into the unsigned form, so 5 decodes alike
    // however the JSON value holds it.
    if (i >= 0) return Whole{false, static_cast<std::uint64_t>(i), 0};
    return Whole{true, 0, i};
  }
  return std::nullopt;
}

// `narrow` picks the stored type, 32 or 64 bits, and must go with a `max` that fits it, or the
// cast would cut the number. A floating point number is an invalid type even without a fraction,
// such as 3.0.
Decoded DecodeUnsigned(const Json& v, std::uint64_t max, std::string_view expected, bool narrow) {
  const auto whole = WholeOf(v);
  if (!whole) return InvalidType(v, expected);
  if (whole->negative || whole->magnitude > max) return InvalidValue(v, expected);
  if (narrow) return ArgValue(static_cast<std::uint32_t>(whole->magnitude));
  return ArgValue(whole->magnitude);
}

Decoded DecodeI32(const Json& v) {
  const auto whole = WholeOf(v);
  if (!whole) return InvalidType(v, "i32");
  if (whole->negative) {
    // -2147483648 still passes and -2147483649 does not; on the positive side the last accepted
    // number is 2147483647.
    if (whole->value < std::numeric_limits<std::int32_t>::min()) return InvalidValue(v, "i32");
    return ArgValue(static_cast<std::int32_t>(whole->value));
  }
  if (whole->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return InvalidValue(v, "i32");
  }
  return ArgValue(static_cast<std::int32_t>(whole->magnitude));
}

Decoded DecodeFloat(const Json& v) {
  // Whole numbers are accepted and rounded to a near float where needed: 16777217 becomes
  // 16777216.
  if (v.is_number_unsigned()) return ArgValue(static_cast<float>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return ArgValue(static_cast<float>(v.get<std::int64_t>()));
  if (v.is_number_float()) {
    // Beyond the float range the conversion is undefined. A value still
    // rounds to the largest float below half a step past it (0x1.ffffffp127);
    // from there on it is an infinity of its sign.
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    const double d = v.get<double>();
    // A number too large is therefore not refused: 1e39 decodes as infinity. NaN fails all four
    // comparisons and goes through the last cast.
    if (d >= kRoundsToInfinity) return ArgValue(std::numeric_limits<float>::infinity());
    if (d <= -kRoundsToInfinity) return ArgValue(-std::numeric_limits<float>::infinity());
    if (d > std::numeric_limits<float>::max()) return ArgValue(std::numeric_limits<float>::max());
    if (d < std::numeric_limits<float>::lowest()) return ArgValue(std::numeric_limits<float>::lowest());
    return ArgValue(static_cast<float>(d));
  }
  return InvalidType(v, "f32");
}

// Two names are joined by "or"; three or more are only separated by commas: "expected one of `a`,
// `b`, `c`".
std::string OneOf(const std::vector<std::string>& choices) {
  if (choices.empty()) return "there are no variants";
  if (choices.size() == 1) return "expected `" + choices[0] + "`";
  if (choices.size() == 2) return "expected `" + choices[0] + "` or `" + choices[1] + "`";
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ", ";
    out += "`" + choices[i] + "`";
  }
  return out;
}

Decoded DecodeChoice(const Json& v, const std::vector<std::string>& choices) {
  // A string names the member; so does the one key of an object whose value
  // is null (the reader's externally tagged form).
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // Refuses the empty object too, so begin() below has an entry to point at.
    if (v.size() != 1) return base::Fail("invalid value: map, expected map with a single key");
    name = v.begin().key();
    if (!v.begin().value().is_null()) return InvalidType(v.begin().value(), "unit");
  } else {
    return InvalidType(v, "string or map");
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The result is the position in the spec's list, not the name, so reordering the choices
    // changes what a body receives. Names are compared exactly.
    if (choices[i] == name) return ArgValue(services::ArgChoice{i});
  }
  return base::Fail("unknown variant `" + base::ToValidUtf8(name) + "`, " + OneOf(choices));
}

Decoded DecodeValue(const services::ArgSpec& spec, const Json& v, services::Page& page) {
  switch (spec.kind) {
    case ArgKind::Text:
      if (!v.is_string()) return InvalidType(v, Expected(spec.kind));
      return ArgValue(v.get<std::string>());
    case ArgKind::Flag:
      if (!v.is_boolean()) return InvalidType(v, Expected(spec.kind));
      return ArgValue(v.get<bool>());
    case ArgKind::Float:
      return DecodeFloat(v);
    case ArgKind::U32:
      return DecodeUnsigned(v, std::numeric_limits<std::uint32_t>::max(), Expected(spec.kind), true);
    case ArgKind::I32:
      return DecodeI32(v);
    case ArgKind::U64:
    // Decoded just like U64; only the expectation in the failure text differs.
    case ArgKind::Count:
      return DecodeUnsigned(v, std::numeric_limits<std::uint64_t>::max(), Expected(spec.kind), false);
    case ArgKind::Choice:
      return DecodeChoice(v, spec.choices);
    case ArgKind::Object:
      if (!v.is_object()) return InvalidType(v, Expected(spec.kind));
      return ArgValue(v);
    case ArgKind::Value:
      // Takes anything, even null when the argument is required.
      return ArgValue(v);
    case ArgKind::Channel: {
      // Tested before parsing so that a number is reported as an invalid type and a malformed
      // marker text as an invalid value.
      if (!v.is_string()) return InvalidType(v, Expected(spec.kind));
      const auto id = ParseChannelMarker(v);
      if (!id) return InvalidValue(v, Expected(spec.kind));
      // The channel is requested at once, so it has already been asked for if a later argument
      // then fails.
      return ArgValue(page.Channel(*id));
    }
  }
  return InvalidType(v, Expected(spec.kind));
}

}  // namespace

std::string QuotedText(std::string_view text) { return Quoted(text); }

std::string UnicodeEscape(char32_t c) {
  // Eight digits hold any 32-bit number. to_chars writes no terminator, hence the string is built
  // from two pointers.
  char hex[8];
  char* end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16).ptr;
  return "\\u{" + std::string(hex, end) + "}";
}

std::optional<std::uint32_t> ParseChannelMarker(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // The <= also refuses a bare prefix, which leaves at least one character for *first to read.
  if (text.size() <= kChannelMarkerPrefix.size() || text.compare(0, kChannelMarkerPrefix.size(), kChannelMarkerPrefix) != 0) {
    return std::nullopt;
  }
  const char* first = text.data() + kChannelMarkerPrefix.size();
  const char* last = text.data() + text.size();
  if (*first < '0' || *first > '9') return std::nullopt;  // no sign, no space
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(first, last, id);
  // Both tests are needed: "qm-channel:4294967296" overflows and sets the error, while
  // "qm-channel:7x" parses 7 and stops short of the end. Leading zeros pass, so "007" is 7.
  if (error != std::errc() || end != last) return std::nullopt;
  return id;
}

base::Result<services::CommandArgs> DecodeArgs(const services::CommandEntry& entry, const Json& args,
                                               services::Page& page) {
  std::vector<ArgValue> values;
  values.reserve(entry.args.size());
  for (const auto& spec : entry.args) {
    const std::string frame = "invalid args `" + spec.key + "` for command `" + entry.name + "`: ";
    // Raw bytes instead of a JSON object hold no keys at all.
    if (args.is_binary()) {
      // Sits inside the loop, so an entry without arguments accepts raw bytes. It also comes
      // before the optional test, so an optional argument fails here as well.
      return base::Fail(frame + "command " + entry.name + " expected a value for key " + spec.key +
                        " but the IPC call used a bytes payload");
    }
    // Stays null when the key is absent or when the arguments are no object at all; both then
    // count as a missing key.
    const Json* found = nullptr;
    if (args.is_object()) {
      const auto it = args.find(spec.key);
      if (it != args.end()) found = &*it;
    }
    if (spec.optional && (!found || found->is_null())) {
      // An empty slot keeps the later values at their declared positions, by which the bodies read
      // them.
      values.emplace_back(std::monostate{});
      continue;
    }
    // Only an absent key fails here; a required argument given as null goes on to its decoder.
    if (!found) return base::Fail(frame + "command " + entry.name + " missing required key " + spec.key);
    Decoded value = DecodeValue(spec, *found, page);
    if (!value) return base::Fail(frame + value.error());
    values.push_back(std::move(value.value()));
  }
  return services::CommandArgs(std::move(values));
}

std::string DescribeFound(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Read as unsigned because a number above the signed maximum would come out wrong through the
    // signed case below.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + FloatText(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + Quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string FloatText(double value) {
  // Handled first because the text of NaN and infinity has no exponent for the code below to split
  // at.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits in scientific form: [-]d[.ddd]e[+-]x.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 24 characters in this form, so the buffer suffices.
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // The decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 0.05 is 5e-02: point is -1, giving "0.", one zero and "5". 1.5 has digits "15" and point 1,
  // giving "1.5". 1e21 has one digit and point 22, so 21 zeros and ".0" follow it. Zero takes the
  // middle branch as "0.0".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// DecodeFloat, DecodeI32 and DecodeChoice spell their expectation out themselves, so a change to
// those words must be made there too.
std::string_view Expected(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::Flag: return "a boolean";
    case ArgKind::Float: return "f32";
    case ArgKind::U32: return "u32";
    case ArgKind::I32: return "i32";
    case ArgKind::U64: return "u64";
    case ArgKind::Count: return "usize";
    case ArgKind::Choice: return "string or map";
    case ArgKind::Object: return "a map";
    case ArgKind::Value: return "any value";
    case ArgKind::Channel: return "a channel marker";
  }
  return "a value";
}

// Separate from Expected: the names differ for several kinds, such as "count" against "usize", and
// the failure texts here do not use them.
std::string_view KindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Flag: return "flag";
    case ArgKind::Float: return "float";
    case ArgKind::U32: return "u32";
    case ArgKind::I32: return "i32";
    case ArgKind::U64: return "u64";
    case ArgKind::Count: return "count";
    case ArgKind::Choice: return "choice";
    case ArgKind::Object: return "object";
    case ArgKind::Value: return "json";
    case ArgKind::Channel: return "channel";
  }
  return "unknown";
}

}  // namespace qm::shell::commands
