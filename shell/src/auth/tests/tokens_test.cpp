// The account status bytes, the events, the strict base64url decoder, the
// token reply's reading and its application, and the store entry's name.
#include <gtest/gtest.h>

#include <limits>

#include "AuthTesting.h"
#include "shell/auth/Store.h"
#include "shell/auth/Tokens.h"
#include "shell/testing/Doubles.h"

namespace qm::shell::auth {
namespace {

using testing::AccessToken;

// 18446744073709551615, the largest expiry that can be represented and the value at which the sums
// below stop.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(AuthStateText, IsCompactWithOnlyQuotesBackslashesAndControlsEscaped) {
  struct Case {
    AuthState state;
    std::string text;
  };
  // In the third case the quote, the backslash and the controls below 0x20 are escaped, while
  // 0x7f, the non-ASCII letters and "/<>&" pass through as they are. The largest expiry must keep
  // all its digits, which a detour through a double would lose.
  const Case cases[] = {
      {AuthState::SignedOut(), R"({"signedIn":false,"user":null,"accessExpiresAt":null})"},
      {AuthState{AuthUser{"u-1", "a@b.c"}, 1700003600},
       R"({"signedIn":true,"user":{"id":"u-1","email":"a@b.c"},"accessExpiresAt":1700003600})"},
      {AuthState{AuthUser{"q\"b\\s\n\x01\x7f", "zo\u00eb\U0001F600/<>&"}, kMax},
       "{\"signedIn\":true,\"user\":{\"id\":\"q\\\"b\\\\s\\n\\u0001\x7f\",\"email\":\"zo\u00eb\U0001F600/<>&\"},"
       "\"accessExpiresAt\":18446744073709551615}"},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthStatusJson(c.state), c.text);
}

TEST(AuthEvents, CarryTheStatusAndTheMessage) {
  qm::shell::testing::RecordingAppHandle app;
  EmitAuthChanged(app, AuthState{AuthUser{"u-1", "a@b.c"}, 5});
  EmitAuthError(app, "Sign-in \"failed\".");
  // The error's payload is a bare JSON string, not an object, which is why its inner quotes appear
  // escaped.
  EXPECT_EQ(app.log.Calls(),
            (std::vector<std::string>{
                R"(Emit auth://changed {"signedIn":true,"user":{"id":"u-1","email":"a@b.c"},"accessExpiresAt":5})",
                R"(Emit auth://error "Sign-in \"failed\".")"}));
}

TEST(Base64Url, DecodesOnlyUnpaddedUrlSafeText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // "-_8" stands for the values 62, 63 and 60, whose first 16 bits are fb ff. A single last
  // character carries 6 bits, too few for a byte. "YR" gives the same byte as "YQ" but leaves the
  // bits 0001 over; refusing it means that each byte string has only one accepted spelling.
  const Case cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"YQ==", std::nullopt},    // padding
      {"YWI=", std::nullopt},
      {"Y", std::nullopt},       // a lone last character
      {"YWJjZ", std::nullopt},
      {"YR", std::nullopt},      // unused bits set
      {"YWJ", std::nullopt},
      {"YW+j", std::nullopt},    // the standard alphabet
      {"YW/j", std::nullopt},
      {"YW j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Url(c.text), c.bytes) << c.text;
}

TEST(TokenReply, IsReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Unknown fields are ignored, but a repeated one is refused, so there is no question which value
  // counts. The lifetime must be an unsigned 64-bit integer: 3600.0 and the quoted number fail, as
  // does 18446744073709551616, one past the largest. Text after the closing brace fails too.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":3600})", true},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":3600,"scope":"x"})", true},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":18446744073709551615})", true},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":3600.0})", false},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":"3600"})", false},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":-1})", false},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":18446744073709551616})", false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600})", false},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","token_type":"bearer","expires_in":1})", false},
      {R"({"access_token":1,"refresh_token":"r","token_type":"bearer","expires_in":1})", false},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":1} x)", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTokenResponse(c.body).ok(), c.ok) << c.body;
  // The type is returned as written, with its capital B. Whether it is acceptable is decided
  // later, in ApplyTokenResponse.
  auto read = ParseTokenResponse(R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":7})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().access_token, "a");
  EXPECT_EQ(read.value().refresh_token, "r");
  EXPECT_EQ(read.value().token_type, "Bearer");
  EXPECT_EQ(read.value().expires_in, 7u);
}

TEST(TokenReply, UnreadBodyIsUnreachable) {
  // The status says 200 but there is no body. The caller must get the same error as when no
  // connection was made, and not a complaint about malformed credentials.
  AccountReply reply{200, "https://account.test.invalid/api/auth/desktop/token", std::nullopt};
  auto read = ReadTokenResponse(reply);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), UnreachableError());
}

constexpr std::string_view kInvalid = "The account service returned invalid access credentials.";
constexpr std::string_view kUnsupported = "The account service returned an unsupported credential type.";
constexpr std::string_view kProfile = "The account service returned an invalid user profile.";
// Encoded without padding, so the "padding" case can spoil it by adding a single "=".
const std::string kPayload = testing::Base64UrlEncode(R"({"sub":"u-1","email":"a@b.c"})");

TEST(ApplyTokenReply, ChecksTypeClaimsAndProfileBeforeSaving) {
  struct Case {
    std::string name;
    std::string token_type;
    std::string access_token;
    std::string error;  // "" : applied
  };
  // Only the second dot-separated piece is decoded: "h" and "s" are lone characters that the
  // decoder would reject, yet those tokens are applied. The type is checked first, so "mac" with a
  // token without dots reports the type. A claim that is missing or not a string makes the
  // credentials invalid, while an empty one makes the profile invalid.
  const Case cases[] = {
      {"any letter case", "BeArEr", "h." + kPayload + ".s", ""},
      {"one dot", "bearer", "h." + kPayload, ""},
      {"four pieces", "bearer", "h." + kPayload + ".s.t", ""},
      {"extra claims", "bearer", AccessToken(R"({"sub":"u-1","email":"a@b.c","iat":1,"exp":2})"), ""},
      {"trailing blank", "bearer ", "h." + kPayload + ".s", std::string(kUnsupported)},
      {"empty type", "", "h." + kPayload + ".s", std::string(kUnsupported)},
      {"other type", "mac", "h." + kPayload + ".s", std::string(kUnsupported)},
      {"type before token", "mac", "no-dots", std::string(kUnsupported)},
      {"no dot", "bearer", "no-dots", std::string(kInvalid)},
      {"padding", "bearer", "h." + kPayload + "=.s", std::string(kInvalid)},
      {"empty payload", "bearer", "h..s", std::string(kInvalid)},
      {"not JSON", "bearer", "h." + testing::Base64UrlEncode("sub=u-1") + ".s", std::string(kInvalid)},
      {"not an object", "bearer", AccessToken(R"(["u-1"])"), std::string(kInvalid)},
      {"no email", "bearer", AccessToken(R"({"sub":"u-1"})"), std::string(kInvalid)},
      {"sub a number", "bearer", AccessToken(R"({"sub":1,"email":"a@b.c"})"), std::string(kInvalid)},
      {"empty email", "bearer", AccessToken(R"({"sub":"u-1","email":""})"), std::string(kProfile)},
      {"empty sub", "bearer", AccessToken(R"({"sub":"","email":"a@b.c"})"), std::string(kProfile)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, since the refusals are checked by the store and account id call
    // lists still being empty.
    testing::AccountService service;
    auto manager = service.Manager();
    auto applied = ApplyTokenResponse(*manager, TokenResponse{c.access_token, "refresh-1", c.token_type, 3600});
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error();
      EXPECT_EQ(applied.value(), (AuthState{AuthUser{"u-1", "a@b.c"}, service.now + 3600}));
      // The returned state and the one kept by the manager must agree; the page is told the first
      // and later queries read the second.
      EXPECT_EQ(manager->SessionState(), applied.value());
      EXPECT_EQ(service.store->Stored(), "refresh-1");
      EXPECT_EQ(service.account_ids.Last(), "u-1");
    } else {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), c.error);
      EXPECT_EQ(manager->SessionState(), std::nullopt);
      // Not even an attempted call is allowed: all checks come before the first side effect, so a
      // bad reply cannot overwrite a good stored token.
      EXPECT_TRUE(service.store->Calls().empty());
      EXPECT_TRUE(service.account_ids.Calls().empty());
    }
  }
}

TEST(ApplyTokenReply, ExpiryIsNowPlusLifetimeSaturating) {
  struct Case {
    std::uint64_t now, expires_in, expires_at;
  };
  // 1700000000 + kMax would wrap round to 1699999999, a time already past, and is held at kMax
  // instead. 0 + kMax and 1 + (kMax - 1) reach kMax exactly without overflow, so they check that
  // the limit does not cut in too early.
  const Case cases[] = {
      {1700000000, 0, 1700000000},
      {1700000000, 3600, 1700003600},
      {1700000000, kMax, kMax},
      {0, kMax, kMax},
      {1, kMax - 1, kMax},
  };
  for (const auto& c : cases) {
    testing::AccountService service;
    service.now = c.now;
    auto manager = service.Manager();
    auto applied = ApplyTokenResponse(*manager, TokenResponse{AccessToken("u-1", "a@b.c"), "r", "bearer", c.expires_in});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied.value().access_expires_at, c.expires_at) << c.now << " + " << c.expires_in;
  }
}

TEST(ApplyTokenReply, StoreRefusalKeepsTheOldSession) {
  testing::AccountService service;
  auto manager = service.Manager();
  ASSERT_TRUE(ApplyTokenResponse(*manager, TokenResponse{AccessToken("u-1", "a@b.c"), "old", "bearer", 60}));
  // Set after the first sign-in, so only the second one is refused by the store.
  service.store->save_error = "Unable to securely save sign-in credentials: refused";
  auto applied = ApplyTokenResponse(*manager, TokenResponse{AccessToken("u-2", "b@b.c"), "new", "bearer", 3600});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Unable to securely save sign-in credentials: refused");
  // The session in memory may change only once the save has succeeded. Otherwise u-2 would be
  // signed in now while the next start restored u-1 from the old token.
  EXPECT_EQ(manager->SessionState(), (AuthState{AuthUser{"u-1", "a@b.c"}, service.now + 60}));
  EXPECT_EQ(service.store->Stored(), "old");
  EXPECT_EQ(service.account_ids.Last(), "u-1");
}

TEST(CredentialEntry, IsNamedByTheOrigin) {
  const std::string kDefault = "3e0549141db0ffb94146891cb0cb0c80a621612966c216de44cfda7afdb68f3f";
  struct Case {
    std::string url, digest;
  };
  // Scheme, host and port decide the name. The default port, the letter case of the host, user
  // information, path and query make no difference, so the first four rows share one digest. A URL
  // with a custom scheme has the opaque origin "null", and the digest is taken from that word.
  const Case cases[] = {
      {"https://account.test.invalid", kDefault},
      {"https://account.test.invalid:443", kDefault},
      {"https://ACCOUNT.test.invalid/some/path?q=1#f", kDefault},
      {"https://user:pw@account.test.invalid/", kDefault},
      {"https://account.test.invalid:8443", "a74006885ce009fb67d3cfceec7965cdd2c3e00b06b060ab9578b567f0b22381"},
      {"http://account.test.invalid", "7e074e6db6c1cdd2f90ae33347f2c8184db6c3fd5e6b82177953813cc46e6430"},
      {"https://other.test.invalid", "ab4c49e91dfc74e4b65fc13dcfb3506995490e24b79be7ed2f13ad0359fd936d"},
      {"quillmere://auth/callback", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"},  // "null"
  };
  for (const auto& c : cases) {
    auto url = base::Url::Parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(CredentialUserName(*url), "desktop-refresh-token:" + c.digest) << c.url;
  }
  // The target name is the user name, a dot and the service name. store_test.cpp finds this text
  // as the label of the saved item.
  EXPECT_EQ(CredentialTargetName("desktop-refresh-token:" + kDefault),
            "desktop-refresh-token:" + kDefault + ".com.orvena.quillmere");
}

}  // namespace
}  // namespace qm::shell::auth
