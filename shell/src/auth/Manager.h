// The account manager: the one object every account command and task
// shares. It holds the account service's base URL and HTTP client, the
// refresh-token store and the session in memory, and keeps the session
// usable: restored from the stored refresh token, refreshed when 60 seconds
// or less are left (one refresh at a time), signed out when the service
// refuses a refresh or the user signs out.
//
// Every call may block on the network or the store: call it from a command
// task, never from the window's thread. Locks: the refresh lock before the
// session's; the session's is held only to copy or replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "shell/auth/Client.h"
#include "shell/auth/State.h"
#include "shell/auth/Store.h"
#include "shell/base/Result.h"
#include "shell/base/Url.h"
#include "shell/http/Http.h"
#include "shell/services/Account.h"

namespace qm::shell::auth {

// Whole seconds since 1970 by the system clock (0 before 1970).
std::uint64_t UnixNowSecs();

struct AuthHooks {
  // None: SystemTokenStore under the manager's credential user name.
  std::shared_ptr<RefreshTokenStore> token_store;
  // None: UnixNowSecs.
  std::function<std::uint64_t()> unix_now;
  // Sets (an id) or clears (none) the telemetry account id; none: nothing.
  std::function<void(const std::optional<std::string>& account_id)> set_account;
};

class AuthManager final : public services::Account {
 public:
  // `base_url_text`: the account service's address without a trailing "/";
  // `base_url`: the same, parsed; `credential_user`: the store entry's user
  // name (CredentialUserName of `base_url`); `client`: the account client
  // (AccountClientSettings).
  AuthManager(std::string base_url_text, base::Url base_url, std::string credential_user,
              std::shared_ptr<http::Client> client, AuthHooks hooks = {});

  void HandleDeepLink(std::string_view) override {}

  const std::string& base_url_text() const { return base_url_text_; }
  const base::Url& base_url() const { return base_url_; }
  const std::string& credential_user() const { return credential_user_; }
  const std::shared_ptr<http::Client>& client() const { return client_; }

  // The status of the session in memory, without any request; none when
  // signed out.
  std::optional<AuthState> SessionState() const;

  // Makes sure a signed-in user's access token has more than 60 seconds
  // left (refreshing it, or restoring the session when none is in memory);
  // the status or the user message.
  base::Result<AuthState> EnsureFreshSession();
  // The session from the stored refresh token: the session in memory when
  // there is one, else one refresh with the stored token.
  base::Result<AuthState> RestoreSession();
  // One refresh request with `refresh_token`; applied on success.
  AccountResult<AuthState> RefreshTokens(const std::string& refresh_token);
  // The bearer token for another account request; none when signed out.
  base::Result<std::optional<std::string>> FreshAccessToken();
  // Tells the service the session ends, then forgets it: the session in
  // memory emptied and the stored token deleted. The signed-out status, or
  // the message (the user still signed in when the service was not told).
  base::Result<AuthState> Logout();
  // Empties the session, then deletes the stored token (on the blocking
  // pool); the telemetry account id is cleared with the session.
  base::Status DeleteStoredCredentials();

  // For the token exchange: the time, the save on the blocking pool, and the
  // new session in memory (the telemetry account id set to its user).
  std::uint64_t UnixNow() const;
  base::Status SaveRefreshToken(const std::string& token);
  AuthState InstallSession(AuthSession session);

 private:
  // The signed-in status of `session`; sets the telemetry account id.
  AuthState CurrentStatus(const AuthSession& session);
  void SetAccount(const std::optional<std::string>& id);
  std::optional<AuthSession> CopySession() const;
  // After the service refused `refused` (a refresh token): the session
  // emptied if it still holds that token or none, the stored token deleted
  // if it is still that token. The status left in memory, or the message.
  base::Result<AuthState> SignOutRefused(const std::string& refused);

  const std::string base_url_text_;
  const base::Url base_url_;
  const std::shared_ptr<http::Client> client_;
  const std::shared_ptr<RefreshTokenStore> token_store_;
  mutable std::shared_mutex session_mutex_;
  std::optional<AuthSession> session_;
  std::mutex refresh_lock_;
  // Orders the store's writes: a save, and a deletion with its check of the
  // stored token.
  std::mutex store_lock_;
  const std::string credential_user_;
  const AuthHooks hooks_;
};

}  // namespace qm::shell::auth
