// Driver versions: the packaged descriptor's DriverVer line, the version
// rule and the drift test.
#include <charconv>
#include <string>

#include "platform/Text.h"
#include "shell/base/Utf8.h"
#include "shell/virtual_mic/Internal.h"

namespace qm::shell::virtual_mic {
namespace {

std::string_view Trim(std::string_view text) { return base::TrimSpace(text); }

// One plus sign is dropped by hand because from_chars accepts none: "+5" gives 5, while "++5",
// "-1" and a blank piece are refused. A number above 4294967295 is refused too, as from_chars
// reports it out of range.
std::optional<std::uint32_t> ParsePiece(std::string_view piece) {
  piece = Trim(piece);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::string DecodeDescriptor(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    // Pairs start after the two mark bytes, low byte first, so 0x44 0x00 becomes 'D'. An odd byte
    // at the end is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return platform::WideToUtf8(units);
  }
  return base::ToValidUtf8(bytes);
}

}  // namespace

// Splits at the dots and fills from the left: "10.2" gives {10, 2, 0, 0}. One bad piece spoils the
// whole version, so "1..2" and "1." give nothing.
std::optional<DriverVersion> ParseDriverVersion(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = Trim(*text);
  DriverVersion version{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // Tested before the write below, so a fifth piece, as in "1.2.3.4.5", is refused rather than
    // stored past the array's end.
    if (count == version.size()) return std::nullopt;
    const auto piece = ParsePiece(rest.substr(0, dot));
    if (!piece) return std::nullopt;
    version[count++] = *piece;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

std::optional<std::string> DescriptorDriverVer(std::string_view bytes) {
  const std::string text = DecodeDescriptor(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!base::EqualsIgnoringAsciiCase(Trim(line.substr(0, equals)), "DriverVer")) continue;
    std::string_view value = line.substr(equals + 1);
    // The trailing comment goes first, so that a comma inside it is not taken for the one between
    // date and version.
    value = value.substr(0, value.find(';'));
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) continue;
    value.remove_prefix(comma + 1);
    const std::string_view version = Trim(value.substr(0, value.find(',')));
    if (!version.empty()) return std::string(version);
  }
  return std::nullopt;
}

std::optional<services::PendingReason> DriftOf(const services::VirtualMicState& state) {
  if (!state.device_present) return services::PendingReason::Missing;
  const auto installed = ParseDriverVersion(state.installed_version);
  const auto packaged = ParseDriverVersion(state.shipped_version);
  // A version that is absent or unreadable on either side cannot be compared, and counts as no
  // drift rather than as outdated.
  if (!installed || !packaged) return std::nullopt;
  // Arrays compare number by number, so 1.9 is older than 1.10, which a text comparison would get
  // wrong. An equal or newer installed version is no drift.
  if (*installed < *packaged) return services::PendingReason::Outdated;
  return std::nullopt;
}

}  // namespace qm::shell::virtual_mic
