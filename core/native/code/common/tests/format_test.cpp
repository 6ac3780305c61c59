/*
 * Checks the printf-like formatter in its UTF-16 and UTF-8 forms. The helpers W and N pass their
 * variable arguments on and turn a refusal into the text "<error>", so results and failures are
 * compared the same way.
 */
#include "Format.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

std::u16string W(const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::u16string out;
  const bool ok = FormatWideV(out, fmt, ap);
  va_end(ap);
  return ok ? out : u"<error>";
}

std::string N(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out;
  const bool ok = FormatNarrowV(out, fmt, ap);
  va_end(ap);
  return ok ? out : "<error>";
}

}  // namespace

TEST(Format, WideFormatStringKinds) {
  // In a wide format %s and %ls take UTF-16, while %S and %hs take UTF-8. In a narrow format plain
  // %s takes UTF-8 and %S takes UTF-16.
  EXPECT_EQ(W(u"%s|%ls|%S|%hs", u"w\u00e9", u"x", "n\xC3\xA9", "h"), u"w\u00e9|x|n\u00e9|h");
  EXPECT_EQ(W(u"[%5s][%-4S][%.2s]", u"ab", "cd", u"xyz"), u"[   ab][cd  ][xy]");
  EXPECT_EQ(W(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(W(u"%c%C", u'\u20ac', 'A'), u"\u20acA");
}

TEST(Format, NarrowFormatStringKinds) {
  EXPECT_EQ(N("%s|%S|%ls|%hs", "n", u"w\u00e9", u"x", "h"), "n|w\xC3\xA9|x|h");
}

TEST(Format, Integers) {
  struct Case { const char16_t* expect; std::u16string got; };
  // The h and hh sizes cut the value first: 0xFFFFF becomes 65535, 0x1FF becomes 255, and 0xFFFF
  // read as a signed short is -1.
  const Case cases[] = {
      {u"B(c=0x1, e=0, l=18) var=0x120001",
       W(u"B(c=0x%X, e=%d, l=%d) var=0x%X", 1u, 0, 18, 0x120001u)},
      {u"-42 42 +7 ' 7'", W(u"%d %u %+d '% d'", -42, 42u, 7, 7)},
      {u"00042|   42|42   |0x2a|0X2A|017", W(u"%05d|%5d|%-5d|%#x|%#X|%#o", 42, 42, 42, 42, 42, 15)},
      {u"18446744073709551615 -9223372036854775808",
       W(u"%llu %lld", ULLONG_MAX, LLONG_MIN)},
      {u"ffffffffff 4294967296", W(u"%I64x %lu", 0xFFFFFFFFFFull, 4294967296ul)},
      {u"65535 255 -1", W(u"%hu %hhu %hd", 0xFFFFFu, 0x1FFu, 0xFFFF)},
      {u"00012|  -12", W(u"%.5d|%5.2d", 12, -12)},
      {u"100%", W(u"%d%%", 100)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expect);
}

TEST(Format, FloatsAndErrors) {
  EXPECT_EQ(W(u"%.2f|%8.3f|%g", 3.14159, -2.5, 0.5), u"3.14|  -2.500|0.5");
  EXPECT_EQ(N("%e", 1000.0), "1.000000e+03");
  EXPECT_EQ(W(u"%n", nullptr), u"<error>");
  EXPECT_EQ(W(u"%q"), u"<error>");
  // A lone percent sign at the end fails the whole call; the text before it is not returned.
  EXPECT_EQ(W(u"trailing %"), u"<error>");
  EXPECT_EQ(W(u""), u"");
}
