/*
 * Runs a browser sign-in from the random state and verifier to the applied tokens.
 * StartBrowserLogin fills the pending slot, opens the page and posts a poll task; from then on the
 * poll loop and the deep-link callback compete for that slot. Both work under the sign-in lock,
 * find the attempt by its state, mark the state completed and turn the token reply into an
 * Outcome. Send passes the outcome to the page once the lock is released. Start and cancel change
 * the slot without the sign-in lock, so a running poll or callback works from the values it has
 * already copied out.
 */
#include "shell/auth/BrowserLogin.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "shell/auth/Client.h"
#include "shell/auth/Manager.h"
#include "shell/auth/Opener.h"
#include "shell/auth/Tokens.h"
#include "shell/base/Clock.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Threads.h"
#include "shell/base/UrlJoin.h"

namespace qm::shell::auth {
namespace {

constexpr std::string_view kPagePath = "/account/desktop/";
constexpr std::string_view kPollPath = "/api/auth/desktop/poll";
constexpr std::string_view kInvalidRequest = "This sign-in request is invalid. Start again in the app.";
constexpr std::string_view kExpired = "This sign-in request has expired. Start again in the app.";
constexpr std::string_view kCancelled = "Browser sign-in was cancelled.";
constexpr std::string_view kMissingCode = "The sign-in response is missing an authorization code. Please try again.";

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// What a finished sign-in sends: the new status or a message; nothing for
// an attempt that ends silently.
using Outcome = std::variant<std::monostate, AuthState, std::string>;

// A monostate outcome matches neither branch, so an attempt that ends silently sends nothing.
void Send(services::AppHandle& app, const Outcome& outcome) {
  if (const auto* state = std::get_if<AuthState>(&outcome)) EmitAuthChanged(app, *state);
  if (const auto* message = std::get_if<std::string>(&outcome)) EmitAuthError(app, *message);
}

// A reply that cannot be read ends as the reader's message, and one that cannot be applied as the
// text from ApplyTokenResponse; a new AuthState results when both steps succeed.
Outcome Applied(AuthManager& manager, const AccountReply& reply) {
  auto read = ReadTokenResponse(reply);
  if (!read) return read.error().message;
  auto applied = ApplyTokenResponse(manager, read.value());
  if (!applied) return applied.error();
  return applied.value();
}

enum class PollStep { Again, Stop, Done };

// One attempt under the sign-in lock (steps 2 to 6).
PollStep PollOnce(AuthManager& manager, const std::string& state, Outcome& outcome) {
  BrowserLogins& logins = manager.browser_logins();
  std::lock_guard<std::mutex> lock(logins.login_lock());
  // Looked up after the lock is held: if a callback took the sign-in while this poll waited, the
  // slot is empty and the poll stops without sending anything.
  auto verifier = logins.VerifierFor(state, manager.UnixNow());
  if (!verifier) return PollStep::Stop;
  auto url = AccountUrl(manager.base_url(), kPollPath);
  if (!url) return PollStep::Stop;
  http::Request request = http::RequestForUrl(manager.client(), http::Method::Post, url.value());
  base::Json body = base::Json::object();
  body["state"] = base::JsonText(state);
  body["code_verifier"] = base::JsonText(*verifier);
  SetJsonBody(request, body);
  auto reply = SendAccountRequest(request);
  if (!reply) return PollStep::Again;
  const int status = reply->status;
  // The slot stays as it is for the next round, whose expiry check puts an end to the retries.
  if (status == 202 || status == 429 || (status >= 500 && status <= 599)) return PollStep::Again;
  if (status != 200) return PollStep::Stop;
  // A new start may have replaced the slot during the request, so it is emptied only if it still
  // holds this state. Both calls come before the reply is applied, so a later callback with this
  // state stays silent even when applying fails.
  logins.ClearIf(state);
  logins.SetCompleted(state);
  outcome = Applied(manager, *reply);
  return PollStep::Done;
}

// Steps 2 to 8 of a callback, under the sign-in lock.
Outcome CompleteLocked(AuthManager& manager, const BrowserLoginCallback& callback) {
  BrowserLogins& logins = manager.browser_logins();
  // Checked before the slot: after a finished poll the slot is empty, and a late callback would
  // otherwise report an invalid request for a sign-in that is already done.
  if (callback.state && logins.IsCompleted(*callback.state)) return std::monostate{};
  // Takes the sign-in out for good, so each failure below also ends the poll at its next round. A
  // callback with a wrong or absent state takes nothing and leaves the pending sign-in alive.
  auto taken = logins.TakeIf(callback.state);
  if (!taken) return std::string(kInvalidRequest);
  if (taken->expires_at <= manager.UnixNow()) return std::string(kExpired);
  // Whatever the error value says, it counts as a cancel and its text is not shown.
  if (callback.error) return std::string(kCancelled);
  if (!callback.code || callback.code->empty()) return std::string(kMissingCode);
  auto url = AccountUrl(manager.base_url(), kTokenPath);
  if (!url) return url.error();
  http::Request request = http::RequestForUrl(manager.client(), http::Method::Post, url.value());
  SetJsonBody(request, AuthorizationCodeGrant(*callback.code, taken->code_verifier));
  auto reply = SendAccountRequest(request);
  if (!reply) return UnreachableError().message;
  if (!IsSuccess(reply->status)) return ReplyStatusError(*reply).message;
  auto read = ReadTokenResponse(*reply);
  if (!read) return read.error().message;
  // Marked once the tokens are readable but before they are applied, so a repeated callback ends
  // silently even when applying fails. After the failures above the state stays unmarked, and a
  // repeat is answered as an invalid request.
  logins.SetCompleted(taken->state);
  auto applied = ApplyTokenResponse(manager, read.value());
  if (!applied) return applied.error();
  return applied.value();
}

}  // namespace

void BrowserLogins::Replace(PendingBrowserLogin login) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_ = std::move(login);
}

void BrowserLogins::Clear() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_.reset();
}

std::optional<std::string> BrowserLogins::VerifierFor(const std::string& state, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  // With the lifetime of 600, a start at 1000 expires at 1600: a poll at 1599 still gets the
  // verifier, one at 1600 gets none.
  if (!pending_ || pending_->state != state || pending_->expires_at <= now) return std::nullopt;
  return pending_->code_verifier;
}

void BrowserLogins::ClearIf(const std::string& state) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  if (pending_ && pending_->state == state) pending_.reset();
}

std::optional<PendingBrowserLogin> BrowserLogins::TakeIf(const std::optional<std::string>& state) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  if (!pending_ || !state || pending_->state != *state) return std::nullopt;
  std::optional<PendingBrowserLogin> out = std::move(pending_);
  // Moving from an optional leaves it engaged, so without the reset Pending would still report a
  // sign-in.
  pending_.reset();
  return out;
}

bool BrowserLogins::Pending() const {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_.has_value();
}

void BrowserLogins::SetCompleted(const std::string& state) {
  std::lock_guard<std::mutex> lock(completed_mutex_);
  // Holds a single state: the next completed sign-in overwrites it, and a repeated callback for
  // the older one is then answered as invalid.
  completed_state_ = state;
}

bool BrowserLogins::IsCompleted(const std::string& state) const {
  std::lock_guard<std::mutex> lock(completed_mutex_);
  return completed_state_ && *completed_state_ == state;
}

void BrowserLogins::TaskStarted() {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  ++tasks_;
}

void BrowserLogins::TaskEnded() {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  // The count changes under the mutex that WaitIdle waits with, so the waiter cannot miss the step
  // to zero between its test and its sleep.
  if (--tasks_ == 0) tasks_done_.notify_all();
}

bool BrowserLogins::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tasks_mutex_);
  return tasks_done_.wait_for(lock, timeout, [this] { return tasks_ == 0; });
}

std::string RandomToken() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // after the bytes already filled.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string CodeChallenge(std::string_view code_verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(code_verifier.data(), code_verifier.size(), digest, &size, EVP_sha256(), nullptr);
  // The digest is binary and may contain zero bytes, so its length, 32 for SHA-256, is passed
  // along.
  return EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

base::Result<std::string> BrowserLoginPageUrl(const base::Url& base, std::string_view state,
                                              std::string_view code_challenge, std::string_view screen) {
  auto page = base::ResolveUrl(base, kPagePath);
  if (!page) return base::Fail(std::string("the page's path does not resolve against the base URL"));
  std::string out = page->Href();
  // Resolving a path that begins with a slash drops the base's query and fragment, so the first
  // parameter can start with a question mark.
  out += "?state=" + base::FormUrlEncode(state);
  out += "&code_challenge=" + base::FormUrlEncode(code_challenge);
  out += "&poll=1&screen=";
  // One of two fixed words is written instead of the argument, so it needs no encoding.
  out += screen == "register" ? "register" : "login";
  return out;
}

base::Status StartBrowserLogin(AuthManager& manager, services::AppHandle& app, std::string_view screen) {
  std::string state = RandomToken();
  std::string verifier = RandomToken();
  // Computed before the verifier is moved into the slot; the page's URL carries the challenge and
  // not the verifier.
  const std::string challenge = CodeChallenge(verifier);
  auto url = BrowserLoginPageUrl(manager.base_url(), state, challenge, screen);
  if (!url) return base::Fail("Unable to create the sign-in URL: " + url.error());
  BrowserLogins& logins = manager.browser_logins();
  // Stored before the browser opens, since a callback may arrive before Open returns. The state is
  // copied because the poll task still needs it.
  logins.Replace(PendingBrowserLogin{state, std::move(verifier), manager.UnixNow() + kBrowserLoginLifetime});
  if (auto opened = manager.opener().Open(url.value()); !opened) {
    logins.Clear();
    return base::Fail("Unable to open your browser: " + opened.error());
  }
  SpawnPollTask(manager, app, std::move(state));
  return base::Done{};
}

void CancelBrowserLogin(AuthManager& manager) { manager.browser_logins().Clear(); }

void SpawnPollTask(AuthManager& manager, services::AppHandle& app, std::string state) {
  BrowserLogins& logins = manager.browser_logins();
  // Counted before posting, so WaitIdle cannot see zero while the task is still queued.
  logins.TaskStarted();
  // The state moves into the task, while the manager, the app handle and the login members are
  // held by reference and must outlive it.
  base::CommandPool().Post([&manager, &app, &logins, state = std::move(state)] {
    base::RunGuarded([&] { PollBrowserLogin(manager, app, state); });
    logins.TaskEnded();
  });
}

void PollBrowserLogin(AuthManager& manager, services::AppHandle& app, const std::string& state) {
  for (;;) {
    // The wait comes first, so the page has 3 s before the first poll. If requests took no time,
    // polls would fall at 3, 6 and so on to 597 s, and the round at 600 s would find the sign-in
    // expired. A cancel is likewise noticed at the next round.
    base::GetSleeper().SleepFor(kPollWait);
    Outcome outcome;
    const PollStep step = PollOnce(manager, state, outcome);
    if (step == PollStep::Again) continue;
    Send(app, outcome);
    return;
  }
}

void CompleteBrowserLogin(AuthManager& manager, services::AppHandle& app, const BrowserLoginCallback& callback) {
  // Sent before the lock is taken, so the page hears of the callback even while a poll holds the
  // lock through its request.
  app.Emit(kCompletingEvent, nullptr);
  Outcome outcome;
  {
    // The inner block releases the lock before Send, so the events are not emitted under it.
    std::lock_guard<std::mutex> lock(manager.browser_logins().login_lock());
    outcome = CompleteLocked(manager, callback);
  }
  Send(app, outcome);
}

}  // namespace qm::shell::auth
