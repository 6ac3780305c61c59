// The account module's shared records: the claims of an access token, the
// session kept in memory, the account status the page sees, and the two
// account events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::auth {

// The account module's log target.
inline constexpr std::string_view kTarget = "quillmere_desk_lib::auth";

struct AccessClaims {
  std::string sub;    // the account id
  std::string email;  // as shown to the user
  bool operator==(const AccessClaims&) const = default;
};

// In memory only; of it, only the refresh token is ever stored.
struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  AccessClaims claims;
  std::uint64_t expires_at = 0;  // Unix seconds
};

struct AuthUser {
  std::string id;
  std::string email;
  bool operator==(const AuthUser&) const = default;
};

// Signed in (a user and the access token's expiry) or signed out.
struct AuthState {
  std::optional<AuthUser> user;
  std::uint64_t access_expires_at = 0;  // signed in only

  bool signed_in() const { return user.has_value(); }
  static AuthState SignedOut() { return {}; }
  static AuthState Of(const AuthSession& session) {
    return AuthState{AuthUser{session.claims.sub, session.claims.email}, session.expires_at};
  }
  bool operator==(const AuthState&) const = default;
};

// {"signedIn":true,"user":{"id":..,"email":..},"accessExpiresAt":n}, or
// {"signedIn":false,"user":null,"accessExpiresAt":null}.
base::Json AuthStateJson(const AuthState& state);
// Its compact text (only '"', '\' and control characters escaped, the rest
// raw UTF-8): the command reply and the event payload.
std::string AuthStatusJson(const AuthState& state);

inline constexpr std::string_view kChangedEvent = "auth://changed";
inline constexpr std::string_view kErrorEvent = "auth://error";

// "auth://changed" with the status.
void EmitAuthChanged(services::AppHandle& app, const AuthState& state);
// "auth://error" with the message as a JSON string.
void EmitAuthError(services::AppHandle& app, std::string_view message);

}  // namespace qm::shell::auth
