/*
 * Converts between UTF-8 and UTF-16 one code point at a time and fills or measures fixed-size
 * UTF-16 fields. DecodeUtf8 is the single place that judges UTF-8: WideFromUtf8 turns its failures
 * into U+FFFD, while IsValidUtf8 stops at the first one. Both advance by the length it reports,
 * which is at least 1, so the loops end on any input.
 */
#include "Text.h"

#include <cstdint>

namespace qm::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Expects a code point up to U+10FFFF that is not a surrogate; WideToUtf8 sees to that before the
// call. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[i]. Returns the code point, or -1 for an
// invalid maximal subpart; `len` receives the bytes consumed (at least 1).
long DecodeUtf8(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    // After E0 a second byte below A0 would encode a value under U+0800, which is an overlong
    // form; the F0 bound does the same for values under U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return -1;
    cp = (cp << 6) | (b & 0x3F);
    // Grows only after a byte is accepted, so a bad byte is not consumed. E2 82 41 fails with len
    // 2, and the 41 is then decoded afresh as 'A'.
    len = k + 1;
  }
  return static_cast<long>(cp);
}

}  // namespace

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::u16string WideFromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    const long cp = DecodeUtf8(text, i, len);
    i += len;
    if (cp < 0) {
      out.push_back(kReplacement);
    } else if (cp >= 0x10000) {
      const auto v = static_cast<std::uint32_t>(cp) - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    if (DecodeUtf8(text, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::u16string WideFromBytes(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast prevents sign extension where char is signed: byte E9 becomes 00E9, not FFE9.
    out[i] = static_cast<unsigned char>(bytes[i]);
  }
  return out;
}

std::size_t FixedLength(const char16_t* field, std::size_t units) noexcept {
  std::size_t n = 0;
  while (n < units && field[n] != 0) ++n;
  return n;
}

void CopyToFixed(char16_t* field, std::size_t units, std::u16string_view text) noexcept {
  // Must come first, since units - 1 would wrap around for 0.
  if (units == 0) return;
  std::size_t n = text.size() < units - 1 ? text.size() : units - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = text[i];
  // Writes at least one zero because n is at most units - 1, and clears what an earlier, longer
  // text left behind.
  for (std::size_t i = n; i < units; ++i) field[i] = 0;
}

}  // namespace qm::platform
