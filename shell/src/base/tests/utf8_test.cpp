/*
 * Checks the UTF-8 helpers (repair, trimming, counting, truncation) and the mapping from POSIX
 * locale names to language tags. The repair test runs each input through both the text rule and
 * the JSON writer and requires the same result from the two. The last test sets environment
 * variables step by step, each step building on the values left by the one before, so its order
 * matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/base/Json.h"
#include "shell/base/Locale.h"
#include "shell/base/Utf8.h"
#include "shell/testing/Env.h"

using namespace qm::shell::base;

namespace {
const std::string kFffd = "\xef\xbf\xbd";
}

// Every invalid sequence becomes U+FFFD, one per maximal invalid subpart;
// valid text passes unchanged. Neither the text rule nor the JSON writer
// throws on such input, and both agree.
TEST(Utf8, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\xffb" would be one escape, not the byte 0xff and a "b".
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xa4", "caf\xc3\xa9 \xf0\x9f\x8e\xa4"},
      {"a\xff" "b", "a" + kFffd + "b"},
      {"\xe2\x82", kFffd},                                // truncated three-byte form
      {"\xe2\x82x", kFffd + "x"},
      {"\xc0\xaf", kFffd + kFffd},                        // overlong
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},            // surrogate
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"\x80\x80", kFffd + kFffd},                        // lone continuation bytes
      {"end\xf0\x9f\x8e", "end" + kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
    const Json raw = c.in;  // unchecked text straight into a JSON value
    std::string written;
    ASSERT_NO_THROW(written = CompactJson(raw)) << c.in;
    EXPECT_EQ(written, CompactJson(JsonText(c.in))) << c.in;
    // Plain quotes around the text are enough here because no case holds a quote, a backslash or a
    // control character, which JSON would escape.
    EXPECT_EQ(written, "\"" + c.out + "\"") << c.in;
  }
}

TEST(Utf8, TrimAndCountCharacters) {
  EXPECT_EQ(TrimSpace(" \t\xe3\x80\x80" "a b\xc2\xa0\n"), "a b");  // U+3000 and U+00A0 are space
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");     // U+200B is not
  EXPECT_TRUE(IsBlank("  \r\n"));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_FALSE(IsBlank(" x "));
  // Seven bytes, three characters: one, two and four bytes long.
  EXPECT_EQ(CountChars("a\xc3\xa9\xf0\x9f\x8e\xa4"), 3u);

  const std::string e600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
    return s;
  }();
  // Each character takes two bytes, so 500 characters are the first 1000 bytes. The next check
  // sits exactly on the limit and gets no dots.
  EXPECT_EQ(TruncateChars(e600, 500), e600.substr(0, 1000) + "...");
  EXPECT_EQ(TruncateChars(e600.substr(0, 1000), 500), e600.substr(0, 1000));
  EXPECT_EQ(TruncateChars("abc", 0), "...");
  EXPECT_EQ(TruncateChars("", 0), "");
}

TEST(Locale, PosixNamesBecomeLanguageTags) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"}, {"sr_RS.UTF-8@latin", "sr-RS"}, {"pt", "pt"},
      {"C", std::nullopt},      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},      {"", std::nullopt},
      {".UTF-8", std::nullopt}, {"f\xff_FR", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LocaleNameToString(c.in), c.out) << c.in;
}

TEST(Locale, UserLocaleFollowsPosixPrecedence) {
  qm::shell::testing::EnvGuard env;
  // An empty LC_ALL counts as unset, so LC_MESSAGES decides.
  env.Set("LC_ALL", "");
  env.Set("LC_MESSAGES", "fr_CA.UTF-8");
  env.Set("LANG", "en_GB.UTF-8");
  EXPECT_EQ(UserLocaleName(), "fr-CA");
  env.Set("LC_ALL", "ja_JP.UTF-8");
  EXPECT_EQ(UserLocaleName(), "ja-JP");
  // "C" ends the search: the other two variables still name locales, yet there is no result.
  env.Set("LC_ALL", "C");
  EXPECT_EQ(UserLocaleName(), std::nullopt);
  env.Set("LC_ALL", std::nullopt);
  env.Set("LC_MESSAGES", std::nullopt);
  EXPECT_EQ(UserLocaleName(), "en-GB");
}
