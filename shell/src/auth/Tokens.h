// The token endpoint's two grants, the token reply read strictly, and its
// application: credential type, claims, profile, expiry, the refresh token
// saved, the session replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/auth/Client.h"
#include "shell/auth/State.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::auth {

class AuthManager;

inline constexpr std::string_view kTokenPath = "/api/auth/desktop/token";

// {"grant_type":"authorization_code","code":..,"code_verifier":..}.
base::Json AuthorizationCodeGrant(std::string_view code, std::string_view code_verifier);
// {"grant_type":"refresh_token","refresh_token":..}.
base::Json RefreshGrant(std::string_view refresh_token);

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
};

// One JSON object with the four members (each once, of its type;
// "expires_in" an integer token from 0 to 2^64-1); others are ignored. The
// error is the parser's text.
base::Result<TokenResponse> ParseTokenResponse(std::string_view body);
// A 2xx reply's body as a token reply: an unread body is unreachable; a body
// that is not one is logged (URL and parser text) and unrecognized.
AccountResult<TokenResponse> ReadTokenResponse(const AccountReply& reply);

// RFC 4648 base64url without padding, strictly: no "=", nothing outside the
// alphabet, no lone last character, no set unused bits.
std::optional<std::string> DecodeBase64Url(std::string_view text);
// The claims of the access token's second dot-separated piece; the error is
// the user message.
base::Result<AccessClaims> ReadAccessClaims(std::string_view access_token);

// Checks the reply, saves its refresh token (on the blocking pool), then
// replaces the manager's session; the new status or the user message. On
// failure nothing changed.
base::Result<AuthState> ApplyTokenResponse(AuthManager& manager, const TokenResponse& reply);

}  // namespace qm::shell::auth
