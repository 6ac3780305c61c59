/*
 * Expands printf formats into UTF-16 or 8-bit strings with one shared parser, FormatImpl, written
 * against a small output adapter for each target type. For each conversion it reads flags, width,
 * precision and length, fetches the argument, appends the text and then pads it to the width.
 * Integers are rendered by IntegerText, floating-point values by snprintf. The public functions
 * copy the argument list, run the parser and empty the output if it fails.
 */
#include "Format.h"

#include "platform/Text.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

enum class Len { None, hh, h, l, ll, j, z, t, L, I64, I32 };

struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  // -1 means no precision was given, which differs from 0: %d prints 0 for a zero value, while
  // %.0d prints nothing.
  int precision = -1;
  Len len = Len::None;
  char conv = 0;
};

// Output adapter that hides the target's encoding from FormatImpl. It holds a reference, so a copy
// passed by value still appends to the caller's string.
template <typename Ch>
struct Out;

template <>
struct Out<char16_t> {
  std::u16string& s;
  void Narrow(std::string_view t) { s += qm::platform::WideFromUtf8(t); }
  void Wide(std::u16string_view t) { s.append(t); }
  // Widens one char to one unit without transcoding, which suits the ASCII text of formatted
  // numbers.
  void Ascii(std::string_view t) {
    for (char c : t) s.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  void Unit(char32_t c) { s.push_back(static_cast<char16_t>(c)); }
  std::size_t Size() const { return s.size(); }
  void Pad(std::size_t at, std::size_t n) { s.insert(at, n, u' '); }
};

template <>
struct Out<char> {
  std::string& s;
  void Narrow(std::string_view t) { s.append(t); }
  void Wide(std::u16string_view t) { s += qm::platform::WideToUtf8(t); }
  void Ascii(std::string_view t) { s.append(t); }
  void Unit(char32_t c) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      std::u16string one(1, static_cast<char16_t>(c));
      s += qm::platform::WideToUtf8(one);
    }
  }
  std::size_t Size() const { return s.size(); }
  void Pad(std::size_t at, std::size_t n) { s.insert(at, n, ' '); }
};

// Reads decimal digits and leaves p on the first other character. Once v reaches 100000 further
// digits are skipped but still consumed, so v stays below 1000000 and cannot overflow: 1234567
// yields 123456. No digits at all yield 0, so "%.d" means precision 0.
template <typename Ch>
int ReadNumber(const Ch*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000) v = v * 10 + (*p - '0');
    ++p;
  }
  return v;
}

// Renders sign or base prefix, zeros and digits. Digits are produced lowest first into rev, zeros
// are added at its end, and the whole is read backwards. Padding with spaces is left to
// FormatImpl.
std::string IntegerText(const Conversion& sp, std::uint64_t magnitude, bool negative) {
  unsigned base = 10;
  const char* digits = "0123456789abcdef";
  if (sp.conv == 'x') base = 16;
  if (sp.conv == 'X' || sp.conv == 'p') {
    base = 16;
    digits = "0123456789ABCDEF";
  }
  if (sp.conv == 'o') base = 8;
  char rev[160];  // digits in reverse order
  std::size_t n = 0;
  for (std::uint64_t v = magnitude; v != 0; v /= base) rev[n++] = digits[v % base];
  std::size_t min_digits = sp.precision >= 0 ? static_cast<std::size_t>(sp.precision) : 1;
  // Pointers have a fixed width of 16 digits whatever the precision: 0x1A2B becomes
  // 0000000000001A2B.
  if (sp.conv == 'p') min_digits = 16;
  // Keeps the zero fill inside rev, whose 160 places also hold the longest 64-bit number, 22 octal
  // digits.
  if (min_digits > 128) min_digits = 128;
  while (n < min_digits) rev[n++] = '0';
  const char* prefix = "";
  if (sp.conv == 'd' || sp.conv == 'i') {
    if (negative) prefix = "-";
    else if (sp.plus) prefix = "+";
    else if (sp.space) prefix = " ";
  } else if (sp.alt && magnitude != 0) {
    if (sp.conv == 'x') prefix = "0x";
    if (sp.conv == 'X') prefix = "0X";
    // Octal needs only one leading zero, so none is added when the precision already supplied it:
    // %#.4o of 8 gives 0010, %#o gives 010.
    if (sp.conv == 'o' && rev[n - 1] != '0') prefix = "0";
  }
  const std::size_t prefix_len = std::char_traits<char>::length(prefix);
  // Zeros go between prefix and digits: %05d of -42 counts one sign and two digits, then adds two
  // zeros for -0042. Left alignment or an explicit precision turns this off. Beyond 128 characters
  // FormatImpl fills the rest of the width with spaces.
  if (sp.zero && !sp.left && sp.precision < 0 && sp.width > 0) {
    const std::size_t width = sp.width > 128 ? 128 : static_cast<std::size_t>(sp.width);
    while (prefix_len + n < width) rev[n++] = '0';
  }
  std::string out(prefix);
  out.reserve(prefix_len + n);
  while (n > 0) out.push_back(rev[--n]);
  return out;
}

// Appends to out and returns false on a null format, a format that ends inside a conversion, an
// unknown conversion or an snprintf error. Text written before the failure stays in out, so the
// callers clear it. Arguments must be fetched in the order width, precision, value.
template <typename Ch>
bool FormatImpl(Out<Ch> out, const Ch* f, va_list ap) {
  if (!f) return false;
  while (*f) {
    if (*f != '%') {
      out.Unit(static_cast<char32_t>(*f++));
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Unit('%');
      ++f;
      continue;
    }
    Conversion sp;
    // A 0 here is a flag, so %08d gives zero fill with width 8.
    for (;; ++f) {
      if (*f == '-') sp.left = true;
      else if (*f == '+') sp.plus = true;
      else if (*f == ' ') sp.space = true;
      else if (*f == '#') sp.alt = true;
      else if (*f == '0') sp.zero = true;
      else break;
    }
    if (*f == '*') {
      sp.width = va_arg(ap, int);
      // A negative * width means left alignment with the absolute value, so -6 acts like the flag
      // - with width 6.
      if (sp.width < 0) {
        sp.left = true;
        sp.width = -sp.width;
      }
      ++f;
    } else if (*f >= '0' && *f <= '9') {
      sp.width = ReadNumber(f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        sp.precision = va_arg(ap, int);
        if (sp.precision < 0) sp.precision = -1;
        ++f;
      } else {
        sp.precision = ReadNumber(f);
      }
    }
    bool wide_len = false;  // l or w given
    bool narrow_len = false;  // h given
    switch (*f) {
      case 'h':
        ++f;
        narrow_len = true;
        if (*f == 'h') { sp.len = Len::hh; ++f; } else { sp.len = Len::h; }
        break;
      case 'l':
        ++f;
        wide_len = true;
        if (*f == 'l') { sp.len = Len::ll; ++f; } else { sp.len = Len::l; }
        break;
      case 'w': ++f; wide_len = true; sp.len = Len::l; break;
      case 'j': ++f; sp.len = Len::j; break;
      case 'z': ++f; sp.len = Len::z; break;
      case 't': ++f; sp.len = Len::t; break;
      case 'L': ++f; sp.len = Len::L; break;
      case 'I':
        if (f[1] == '6' && f[2] == '4') { sp.len = Len::I64; f += 3; }
        else if (f[1] == '3' && f[2] == '2') { sp.len = Len::I32; f += 3; }
        else { sp.len = Len::z; ++f; }
        break;
      default: break;
    }
    const Ch c = *f;
    if (c == 0) return false;
    ++f;
    sp.conv = static_cast<char>(c);
    // Remembers where this conversion's text begins, so that padding can be inserted before it
    // later.
    const std::size_t start = out.Size();
    constexpr bool kWideFormat = sizeof(Ch) == 2;
    switch (c) {
      case 'd': case 'i': {
        long long v;
        switch (sp.len) {
          // Variadic calls promote char and short to int, so the value is fetched as int and then
          // cut down: %hhd of 300 prints 44.
          case Len::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Len::h: v = static_cast<short>(va_arg(ap, int)); break;
          case Len::l: v = va_arg(ap, long); break;
          case Len::ll: case Len::I64: v = va_arg(ap, long long); break;
          case Len::j: v = va_arg(ap, intmax_t); break;
          case Len::z: case Len::t: v = va_arg(ap, std::ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        const bool neg = v < 0;
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude does not fit in a long long.
        const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        out.Ascii(IntegerText(sp, mag, neg));
        break;
      }
      case 'u': case 'x': case 'X': case 'o': {
        std::uint64_t v;
        switch (sp.len) {
          case Len::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Len::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Len::l: v = va_arg(ap, unsigned long); break;
          case Len::ll: case Len::I64: v = va_arg(ap, unsigned long long); break;
          case Len::j: v = va_arg(ap, uintmax_t); break;
          case Len::z: case Len::t: v = va_arg(ap, std::size_t); break;
          default: v = va_arg(ap, unsigned); break;
        }
        out.Ascii(IntegerText(sp, v, false));
        break;
      }
      case 'p':
        out.Ascii(IntegerText(sp, reinterpret_cast<std::uintptr_t>(va_arg(ap, void*)), false));
        break;
      case 'c': case 'C': {
        const int v = va_arg(ap, int);
        // Lower case follows the format's own character type and upper case the other one, unless
        // a length overrides it. In a UTF-16 format %c and %lC are wide, %hc and %C narrow;
        // strings below use the same rule.
        const bool wide_char = (c == 'c') ? (kWideFormat ? !narrow_len : wide_len)
                                          : (kWideFormat ? wide_len : !narrow_len);
        if (wide_char) {
          out.Unit(static_cast<char16_t>(v));
        } else {
          char ch = static_cast<char>(v);
          out.Narrow(std::string_view(&ch, 1));
        }
        break;
      }
      case 's': case 'S': {
        // Which kind of string the argument is.
        const bool wide_arg = (c == 's') ? (kWideFormat ? !narrow_len : wide_len)
                                         : (kWideFormat ? wide_len : !narrow_len);
        if (wide_arg) {
          const char16_t* s = va_arg(ap, const char16_t*);
          if (!s) s = u"(null)";
          std::u16string_view v(s);
          // Precision counts units of the argument before any transcoding, and it shortens the
          // null text too: %.3s of a null pointer prints "(nu".
          if (sp.precision >= 0 && v.size() > static_cast<std::size_t>(sp.precision)) v = v.substr(0, static_cast<std::size_t>(sp.precision));
          out.Wide(v);
        } else {
          const char* s = va_arg(ap, const char*);
          if (!s) s = "(null)";
          std::string_view v(s);
          if (sp.precision >= 0 && v.size() > static_cast<std::size_t>(sp.precision)) v = v.substr(0, static_cast<std::size_t>(sp.precision));
          out.Narrow(v);
        }
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
        // Rebuilds the conversion for snprintf with width and precision as plain numbers, because
        // any * arguments have already been consumed. Only the L length is carried over, as it
        // changes the argument's type.
        std::string pattern = "%";
        if (sp.left) pattern += '-';
        if (sp.plus) pattern += '+';
        if (sp.space) pattern += ' ';
        if (sp.alt) pattern += '#';
        if (sp.zero) pattern += '0';
        if (sp.width >= 0) pattern += std::to_string(sp.width);
        if (sp.precision >= 0) {
          pattern += '.';
          pattern += std::to_string(sp.precision);
        }
        char buf[512];
        int n;
        if (sp.len == Len::L) {
          pattern += 'L';
          pattern += static_cast<char>(c);
          n = std::snprintf(buf, sizeof buf, pattern.c_str(), va_arg(ap, long double));
        } else {
          pattern += static_cast<char>(c);
          n = std::snprintf(buf, sizeof buf, pattern.c_str(), va_arg(ap, double));
        }
        if (n < 0) return false;
        // snprintf returns the full length even when it had to truncate, so the count is limited
        // to what buf holds: %.600f of 1.0 returns 602, and 511 characters are kept.
        out.Ascii(std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1));
        continue;  // snprintf did the padding
      }
      default:
        return false;  // %n and unknown conversions
    }
    const std::size_t produced = out.Size() - start;
    // Width is measured in units of the output string. %5s of abc inserts two spaces at start,
    // %-5s appends them at the end.
    if (sp.width > 0 && produced < static_cast<std::size_t>(sp.width)) {
      const std::size_t pad = static_cast<std::size_t>(sp.width) - produced;
      out.Pad(sp.left ? out.Size() : start, pad);
    }
  }
  return true;
}

}  // namespace

// Works on a copy of args, so the caller's list is not advanced. The output is cleared before any
// argument is read, so no argument may point into it.
bool FormatWideV(std::u16string& out, const char16_t* format, va_list args) {
  out.clear();
  va_list ap;
  va_copy(ap, args);
  const bool ok = FormatImpl<char16_t>(Out<char16_t>{out}, format, ap);
  va_end(ap);
  if (!ok) out.clear();
  return ok;
}

bool FormatNarrowV(std::string& out, const char* format, va_list args) {
  out.clear();
  va_list ap;
  va_copy(ap, args);
  const bool ok = FormatImpl<char>(Out<char>{out}, format, ap);
  va_end(ap);
  if (!ok) out.clear();
  return ok;
}

bool FormatWide(std::u16string& out, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool ok = FormatWideV(out, format, ap);
  va_end(ap);
  return ok;
}

bool FormatNarrow(std::string& out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool ok = FormatNarrowV(out, format, ap);
  va_end(ap);
  return ok;
}
