/*
 * Pins down the UTF-8 and UTF-16 conversions and the helpers for fixed-size char16_t fields.
 * Malformed input must turn into U+FFFD rather than fail or vanish. The field helpers are checked
 * for truncation, zero termination and zero fill.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

using namespace qm::platform;

TEST(Text, RoundTripsAllPlanes) {
  // Holds one character for each UTF-8 length from one to four bytes; the last needs a surrogate
  // pair in UTF-16.
  const std::u16string wide = u"a\u00e9\u20ac\U0001F600z";
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(WideFromUtf8(utf8), wide);
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(WideFromUtf8(std::string()), u"");
}

TEST(Text, UnpairedSurrogatesBecomeReplacement) {
  const std::u16string lone_high{u'x', char16_t(0xD800), u'y'};
  const std::u16string lone_low{char16_t(0xDC00)};
  const std::u16string high_at_end{u'q', char16_t(0xDBFF)};
  EXPECT_EQ(WideToUtf8(lone_high), "x\xEF\xBF\xBDy");
  EXPECT_EQ(WideToUtf8(lone_low), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(high_at_end), "q\xEF\xBF\xBD");
}

// E2 82 is a valid start cut short, so it gives one U+FFFD; 80 can never follow E0, so each byte
// of E0 80 80 gives its own.
TEST(Text, InvalidUtf8BecomesReplacementPerSubpart) {
  struct Case { std::string in; std::u16string out; };
  const Case cases[] = {
      {"\x80", u"\uFFFD"},                        // stray continuation
      {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong lead
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},    // overlong 3-byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // surrogate code point
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"a\xE2\x82", u"a\uFFFD"},                  // truncated tail: one subpart
      {"\xE2\x82z", u"\uFFFDz"},
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideFromUtf8(c.in), c.out) << "input bytes: " << c.in.size();
    EXPECT_FALSE(IsValidUtf8(c.in));
  }
  EXPECT_TRUE(IsValidUtf8("plain \xC3\xA9"));
}

TEST(Text, BytesAndFixedFields) {
  // Each byte becomes one unit of equal value, so FF gives U+00FF where a UTF-8 decode would give
  // U+FFFD.
  EXPECT_EQ(WideFromBytes("\xFF\x41"), (std::u16string{char16_t(0xFF), u'A'}));

  char16_t field[5];
  for (auto& u : field) u = u'#';
  // Five units hold four characters and the zero, so the seven are cut to abcd.
  CopyToFixed(field, u"abcdefg");
  EXPECT_EQ(FixedView(field), u"abcd");
  EXPECT_EQ(field[4], 0);
  CopyToFixed(field, u"x");
  EXPECT_EQ(FixedView(field), u"x");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(field[i], 0);
  const char16_t full[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(FixedLength(full, 3), 3u);
}
