/*
 * Keeps one account session in memory in step with a stored refresh token. EnsureFreshSession is
 * the usual entry: it answers from memory while the token is fresh, refreshes it when it is not,
 * and goes through RestoreSession when memory is empty. RefreshTokens does the exchange, and a
 * refusal ends in SignOutRefused. Store work runs on the blocking pool while the caller waits.
 * refresh_lock_ serialises refreshes, session_mutex_ guards the session, and store_lock_ orders
 * saves and deletions.
 */
#include "shell/auth/Manager.h"

#include <chrono>
#include <limits>
#include <utility>

#include "shell/auth/Tokens.h"
#include "shell/base/TaskPool.h"

namespace qm::shell::auth {
namespace {

constexpr std::string_view kLogoutPath = "/api/auth/desktop/logout";
constexpr std::uint64_t kFreshMargin = 60;

// A task's own answer, kept apart from the pool's failure to deliver one.
template <class T>
struct Delivered {
  T answer;
};

// Runs `body` on the blocking pool and waits: its answer, or the text of the
// task's failure.
template <class F>
auto RunBlocking(F body) -> base::Result<decltype(body())> {
  using Answer = decltype(body());
  // The body's answer is often a Result itself. Wrapping it in Delivered keeps two layers: the
  // outer error means the task failed, the inner one is the body's own.
  auto done = base::BlockingPool().Spawn([body = std::move(body)]() mutable { return Delivered<Answer>{body()}; }).get();
  if (!done) return base::Fail(done.error());
  return std::move(done.value().answer);
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// More than 60 seconds left.
bool IsFresh(const AuthSession& session, std::uint64_t now) {
  // At now = 1000 a session expiring at 1060 is not fresh and one expiring at 1061 is. Near the
  // top of the range the sum would wrap to a small number and make an old session look fresh, so
  // it is capped at max, which no expiry exceeds.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return session.expires_at > (now > max - kFreshMargin ? max : now + kFreshMargin);
}

}  // namespace

std::uint64_t UnixNowSecs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Casting a negative count to unsigned would give a huge time, at which no session counts as
  // fresh.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Members are initialised in the order the class declares them: token_store_ comes before
// credential_user_ and hooks_, so it reads both parameters before they are moved from. Moving
// those members ahead of it in the class would break this.
AuthManager::AuthManager(std::string base_url_text, base::Url base_url, std::string credential_user,
                         std::shared_ptr<http::Client> client, AuthHooks hooks)
    : base_url_text_(std::move(base_url_text)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      token_store_(hooks.token_store ? hooks.token_store : std::make_shared<SystemTokenStore>(credential_user)),
      credential_user_(std::move(credential_user)),
      hooks_(std::move(hooks)) {}

std::uint64_t AuthManager::UnixNow() const { return hooks_.unix_now ? hooks_.unix_now() : UnixNowSecs(); }

void AuthManager::SetAccount(const std::optional<std::string>& id) {
  if (hooks_.set_account) hooks_.set_account(id);
}

AuthState AuthManager::CurrentStatus(const AuthSession& session) {
  SetAccount(session.claims.sub);
  return AuthState::Of(session);
}

std::optional<AuthSession> AuthManager::CopySession() const {
  std::shared_lock<std::shared_mutex> lock(session_mutex_);
  return session_;
}

std::optional<AuthState> AuthManager::SessionState() const {
  auto copy = CopySession();
  if (!copy) return std::nullopt;
  return AuthState::Of(*copy);
}

AuthState AuthManager::InstallSession(AuthSession session) {
  // Taken first, because the session is moved from below.
  AuthState state = AuthState::Of(session);
  std::unique_lock<std::shared_mutex> lock(session_mutex_);
  // Set under the session's lock, so that the account id and the session change together with
  // respect to other installs and sign-outs.
  SetAccount(session.claims.sub);
  session_ = std::move(session);
  return state;
}

base::Status AuthManager::SaveRefreshToken(const std::string& token) {
  auto saved = RunBlocking([this, token] {
    // Taken inside the task, so a save cannot fall between the read and the delete in
    // SignOutRefused, which would then remove the newly saved token.
    std::lock_guard<std::mutex> lock(store_lock_);
    return token_store_->Save(token);
  });
  if (!saved) return base::Fail("Failed to save sign-in credentials: " + saved.error());
  return saved.value();
}

base::Status AuthManager::DeleteStoredCredentials() {
  {
    // The lock covers only the change in memory and is released before the store work, so readers
    // of the session do not wait for the store. If the deletion then fails, the session is already
    // empty.
    std::unique_lock<std::shared_mutex> lock(session_mutex_);
    session_.reset();
    SetAccount(std::nullopt);
  }
  auto deleted = RunBlocking([this] {
    std::lock_guard<std::mutex> lock(store_lock_);
    return token_store_->Delete();
  });
  if (!deleted) return base::Fail("Failed to delete sign-in credentials: " + deleted.error());
  return deleted.value();
}

base::Result<AuthState> AuthManager::SignOutRefused(const std::string& refused) {
  std::optional<AuthSession> kept;
  {
    std::unique_lock<std::shared_mutex> lock(session_mutex_);
    // A session with another refresh token was installed while the refused request was under way;
    // it is kept, and its status becomes the answer.
    if (!session_ || session_->refresh_token == refused) {
      session_.reset();
      SetAccount(std::nullopt);
    } else {
      kept = session_;
    }
  }
  auto deleted = RunBlocking([this, refused]() -> base::Status {
    std::lock_guard<std::mutex> lock(store_lock_);
    auto stored = token_store_->Read();
    if (!stored) return base::Fail(stored.error());
    // The same check for the store: with "A" refused and "B" stored, "B" stays. An empty store
    // also differs from the refused token, so there is nothing to delete.
    if (stored.value() != refused) return base::Done{};
    return token_store_->Delete();
  });
  if (!deleted) return base::Fail("Failed to delete sign-in credentials: " + deleted.error());
  if (!deleted.value()) return base::Fail(deleted.value().error());
  if (kept) return CurrentStatus(*kept);
  return AuthState::SignedOut();
}

// Takes no lock itself: EnsureFreshSession and RestoreSession both call it holding refresh_lock_,
// so two refreshes do not run at once.
AccountResult<AuthState> AuthManager::RefreshTokens(const std::string& refresh_token) {
  auto url = AccountUrl(base_url_, kTokenPath);
  // The false marks this as no refusal by the service, so callers report the message and do not
  // sign the user out. The same holds for a failure to apply the reply below.
  if (!url) return AccountError{url.error(), false};
  http::Request request = http::RequestForUrl(client_, http::Method::Post, url.value());
  SetJsonBody(request, RefreshGrant(refresh_token));
  auto reply = SendAccountRequest(request);
  if (!reply) return UnreachableError();
  if (!IsSuccess(reply->status)) return ReplyStatusError(*reply);
  auto read = ReadTokenResponse(*reply);
  if (!read) return read.error();
  auto applied = ApplyTokenResponse(*this, read.value());
  if (!applied) return AccountError{applied.error(), false};
  return applied.value();
}

base::Result<AuthState> AuthManager::EnsureFreshSession() {
  std::unique_lock<std::mutex> refresh(refresh_lock_);
  // Copied after taking the refresh lock: a caller that waited for another's refresh sees the new
  // session here and sends no second request.
  auto copy = CopySession();
  if (!copy) {
    // RestoreSession locks refresh_lock_ itself, and a std::mutex locked twice by one thread would
    // deadlock.
    refresh.unlock();
    return RestoreSession();
  }
  if (IsFresh(*copy, UnixNow())) return CurrentStatus(*copy);
  auto refreshed = RefreshTokens(copy->refresh_token);
  if (refreshed) return refreshed.value();
  if (refreshed.error().auth_failure) return SignOutRefused(copy->refresh_token);
  return base::Fail(refreshed.error().message);
}

base::Result<AuthState> AuthManager::RestoreSession() {
  if (auto copy = CopySession()) return CurrentStatus(*copy);
  auto stored = RunBlocking([this] { return token_store_->Read(); });
  if (!stored) return base::Fail("Failed to load sign-in credentials: " + stored.error());
  if (!stored.value()) return base::Fail(stored.value().error());
  // Three layers are unwrapped in turn: whether the task ran, whether the read worked, and whether
  // a token is stored. An empty store is a normal signed-out answer, not an error.
  if (!stored.value().value()) {
    SetAccount(std::nullopt);
    return AuthState::SignedOut();
  }
  const std::string token = std::move(*stored.value().value());
  std::optional<AccountResult<AuthState>> refreshed;
  {
    std::lock_guard<std::mutex> refresh(refresh_lock_);
    // Another caller may have restored or refreshed the session while this one read the store or
    // waited for the lock; a fresh one is used as it is.
    if (auto copy = CopySession(); copy && IsFresh(*copy, UnixNow())) return CurrentStatus(*copy);
    refreshed.emplace(RefreshTokens(token));
  }
  if (*refreshed) return refreshed->value();
  if (refreshed->error().auth_failure) return SignOutRefused(token);
  return base::Fail(refreshed->error().message);
}

base::Result<std::optional<std::string>> AuthManager::FreshAccessToken() {
  auto state = EnsureFreshSession();
  if (!state) return base::Fail(state.error());
  if (!state.value().signed_in()) return std::optional<std::string>();
  auto copy = CopySession();
  // Another thread may have signed out between the status and this copy; that counts as signed
  // out.
  if (!copy) return std::optional<std::string>();
  return std::optional<std::string>(copy->access_token);
}

base::Result<AuthState> AuthManager::Logout() {
  (void)EnsureFreshSession();
  // The result of the refresh above is ignored. If it failed but left a session, that session's
  // tokens are still used to tell the service; if none is left, only the local deletion remains.
  if (auto copy = CopySession()) {
    auto url = AccountUrl(base_url_, kLogoutPath);
    if (!url) return base::Fail(url.error());
    http::Request request = http::RequestForUrl(client_, http::Method::Post, url.value());
    WithBearerToken(request, copy->access_token);
    base::Json body = base::Json::object();
    body["refresh_token"] = base::JsonText(copy->refresh_token);
    SetJsonBody(request, body);
    auto reply = SendAccountRequest(request, false);
    if (!reply) {
      return base::Fail("Unable to reach the account service. You are still signed in. Please try again later.");
    }
    // A 401 counts as already ended, so 204 and 401 both go on to the deletion, while a 500
    // returns here with the session and the stored token untouched.
    if (!IsSuccess(reply->status) && reply->status != 401) return base::Fail(ReplyStatusError(*reply).message);
  }
  if (auto deleted = DeleteStoredCredentials(); !deleted) return base::Fail(deleted.error());
  return AuthState::SignedOut();
}

}  // namespace qm::shell::auth
