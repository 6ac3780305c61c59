// Browser sign-in with PKCE (S256): the start opens the account service's
// desktop page in the browser and starts a poll; the sign-in finishes by the
// poll's 200 or by the deep-link callback with an authorization code,
// whichever comes first. Outcomes reach the page as "auth://changed" or
// "auth://error"; a callback first sends "auth://completing".
//
// Locks: the sign-in lock first, then at most one of the pending slot's or
// the completed state's, each held only for a check or an exchange. The
// sign-in lock is held across a poll request and a whole callback, so the
// two never complete the same sign-in; start and cancel take only the slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/base/Url.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::auth {

class AuthManager;

inline constexpr std::string_view kCompletingEvent = "auth://completing";
inline constexpr std::uint64_t kBrowserLoginLifetime = 600;  // seconds
inline constexpr std::chrono::seconds kPollWait{3};

// In memory only. The verifier leaves the shell only in the poll body and
// the token request.
struct PendingBrowserLogin {
  std::string state;
  std::string code_verifier;
  std::uint64_t expires_at = 0;  // Unix seconds, strictly later than now while valid
};

// The callback's query as delivered: absent means the name did not occur.
struct BrowserLoginCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  bool operator==(const BrowserLoginCallback&) const = default;
};

// The sign-in members of the account manager, and the count of its running
// sign-in tasks.
class BrowserLogins {
 public:
  std::mutex& login_lock() { return login_lock_; }

  void Replace(PendingBrowserLogin login);
  void Clear();
  // The verifier of the pending sign-in with `state` that has not expired at
  // `now`.
  std::optional<std::string> VerifierFor(const std::string& state, std::uint64_t now);
  void ClearIf(const std::string& state);
  // Takes the pending sign-in out when `state` is its state.
  std::optional<PendingBrowserLogin> TakeIf(const std::optional<std::string>& state);
  bool Pending() const;

  void SetCompleted(const std::string& state);
  bool IsCompleted(const std::string& state) const;

  void TaskStarted();
  void TaskEnded();
  // Waits until no sign-in task runs (false on timeout).
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  std::mutex login_lock_;
  mutable std::mutex pending_mutex_;
  std::optional<PendingBrowserLogin> pending_;
  mutable std::mutex completed_mutex_;
  std::optional<std::string> completed_state_;
  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
};

// 32 bytes of getrandom, base64url without padding (43 characters). Throws
// std::system_error when the system has no random bytes to give.
std::string RandomToken();
// base64url without padding of SHA-256 of the verifier (43 characters).
std::string CodeChallenge(std::string_view code_verifier);
// "/account/desktop/" on `base` with state, code_challenge, poll=1 and
// screen ("register" only for exactly that text, else "login"). The error
// is the resolution's.
base::Result<std::string> BrowserLoginPageUrl(const base::Url& base, std::string_view state,
                                              std::string_view code_challenge, std::string_view screen);

// auth_start_browser_login: a new pending sign-in (replacing any), the page
// opened, the poll started on the command pool; "Unable to create the
// sign-in URL: ..." or "Unable to open your browser: ..." (the slot emptied,
// no poll).
base::Status StartBrowserLogin(AuthManager& manager, services::AppHandle& app, std::string_view screen);
// auth_cancel_browser_login: empties the slot.
void CancelBrowserLogin(AuthManager& manager);

// Runs PollBrowserLogin as a task of its own; `app` outlives it.
void SpawnPollTask(AuthManager& manager, services::AppHandle& app, std::string state);
// Every 3 s one poll while the sign-in with `state` is pending and valid;
// 202, 429, 5xx and no reply try again; any other status but 200 ends
// silently; 200 completes the sign-in (also after a cancel meanwhile).
void PollBrowserLogin(AuthManager& manager, services::AppHandle& app, const std::string& state);
// The deep link's callback: "auth://completing", then the code exchanged
// for tokens with the pending verifier, or the reason it cannot be.
void CompleteBrowserLogin(AuthManager& manager, services::AppHandle& app, const BrowserLoginCallback& callback);

}  // namespace qm::shell::auth
