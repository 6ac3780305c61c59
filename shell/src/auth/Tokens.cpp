/*
 * Builds the bodies of the two token grants and turns a token reply into a signed-in session.
 * ParseTokenResponse reads the body into a TokenResponse; ApplyTokenResponse then checks the type,
 * decodes the claims from the access token, works out the expiry, saves the refresh token and
 * installs the session. The checks come before the first write, so a refused reply leaves the
 * store and the session as they were. The reply and the claims are read with the same strict JSON
 * options.
 */
#include "shell/auth/Tokens.h"

#include <limits>

#include "shell/auth/Manager.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Utf8.h"

namespace qm::shell::auth {
namespace {

constexpr std::string_view kUnsupportedType = "The account service returned an unsupported credential type.";
constexpr std::string_view kInvalidCredentials = "The account service returned invalid access credentials.";
constexpr std::string_view kInvalidProfile = "The account service returned an invalid user profile.";

base::JsonReadOptions StrictOptions() {
  base::JsonReadOptions options;
  // A document such as {"sub":"a","sub":"b"} is refused as a whole, so neither value has to be
  // picked.
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  return options;
}

// Fails with the reader's text both when the member is missing and when it is not a string.
base::Result<std::string> RequiredString(const base::JsonView& object, std::string_view key) {
  auto member = object.Required(key);
  if (!member) return base::Fail(member.error());
  return member.value().String();
}

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

base::Json AuthorizationCodeGrant(std::string_view code, std::string_view code_verifier) {
  base::Json body = base::Json::object();
  body["grant_type"] = "authorization_code";
  body["code"] = base::JsonText(code);
  body["code_verifier"] = base::JsonText(code_verifier);
  return body;
}

base::Json RefreshGrant(std::string_view refresh_token) {
  base::Json body = base::Json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = base::JsonText(refresh_token);
  return body;
}

base::Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  auto document = base::JsonDocument::Read(std::string(body), StrictOptions());
  if (!document) return base::Fail(document.error());
  base::JsonView root(document.value());
  if (auto is_object = root.ExpectObject(); !is_object) return base::Fail(is_object.error());
  TokenResponse out;
  // Members are read in a fixed order and the first bad one gives the error: an empty object
  // reports "access_token". `out` is filled after the four have passed.
  auto access = RequiredString(root, "access_token");
  if (!access) return base::Fail(access.error());
  auto refresh = RequiredString(root, "refresh_token");
  if (!refresh) return base::Fail(refresh.error());
  auto type = RequiredString(root, "token_type");
  if (!type) return base::Fail(type.error());
  auto expires = root.Required("expires_in");
  if (!expires) return base::Fail(expires.error());
  auto seconds = expires.value().U64();
  if (!seconds) return base::Fail(seconds.error());
  out.access_token = std::move(access.value());
  out.refresh_token = std::move(refresh.value());
  out.token_type = std::move(type.value());
  out.expires_in = seconds.value();
  return out;
}

AccountResult<TokenResponse> ReadTokenResponse(const AccountReply& reply) {
  // A body that was read but is empty goes on to the parser and ends as unrecognized.
  if (!reply.body) return UnreachableError();
  auto parsed = ParseTokenResponse(*reply.body);
  if (!parsed) return UnrecognizedReply(reply, parsed.error());
  return std::move(parsed.value());
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  // Four characters carry three bytes; a remainder of one would carry 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64UrlValue(c);
    if (value < 0) return std::nullopt;
    // Old bits shifted out at the top have already been written; at most 6 are still waiting when
    // a character arrives. "YQ" gives 24 and 16, so bits is 1552 and count 12; 1552 >> 4 is 97,
    // "a", with 4 bits left.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // After the loop 0, 2 or 4 bits remain and must be zero, so that one byte string has one
  // spelling: "YQ" passes, while "YR" leaves 0001 and is refused.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

base::Result<AccessClaims> ReadAccessClaims(std::string_view access_token) {
  // One sentence for every failure here, so the parser's text about the token's content is not
  // passed on.
  const auto fail = [] { return base::Fail(std::string(kInvalidCredentials)); };
  const auto dot = access_token.find('.');
  if (dot == std::string_view::npos) return fail();
  std::string_view piece = access_token.substr(dot + 1);
  // Without a second dot, find gives npos and substr keeps the rest, so a token of two pieces is
  // read as well.
  piece = piece.substr(0, piece.find('.'));
  auto bytes = DecodeBase64Url(piece);
  if (!bytes) return fail();
  auto document = base::JsonDocument::Read(std::move(*bytes), StrictOptions());
  if (!document) return fail();
  base::JsonView root(document.value());
  if (!root.ExpectObject()) return fail();
  auto sub = RequiredString(root, "sub");
  auto email = RequiredString(root, "email");
  if (!sub || !email) return fail();
  return AccessClaims{std::move(sub.value()), std::move(email.value())};
}

base::Result<AuthState> ApplyTokenResponse(AuthManager& manager, const TokenResponse& reply) {
  if (reply.token_type.size() != 6 || !base::EqualsIgnoringAsciiCase(reply.token_type, "bearer")) {
    return base::Fail(std::string(kUnsupportedType));
  }
  auto claims = ReadAccessClaims(reply.access_token);
  if (!claims) return base::Fail(claims.error());
  // Absent members have already failed as invalid credentials; present but empty ones are a
  // profile error.
  if (claims.value().sub.empty() || claims.value().email.empty()) return base::Fail(std::string(kInvalidProfile));
  const std::uint64_t now = manager.UnixNow();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum instead of wrapping round to a time in the past. At 1700000000 with 3600
  // seconds the result is 1700003600.
  const std::uint64_t expires_at = reply.expires_in > max - now ? max : now + reply.expires_in;
  // Saved before the session is replaced: if the store refuses, the old session stays in place.
  if (auto saved = manager.SaveRefreshToken(reply.refresh_token); !saved) return base::Fail(saved.error());
  return manager.InstallSession(AuthSession{reply.access_token, reply.refresh_token, std::move(claims.value()), expires_at});
}

}  // namespace qm::shell::auth
