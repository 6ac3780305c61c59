// The browser sign-in through the page's commands and deep links, against
// the fake TLS account service, with a recording opener and window, and the
// poll's waits stepped on a fake clock the manager's Unix time follows.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "AuthTesting.h"
#include "shell/auth/BrowserLogin.h"
#include "shell/auth/Commands.h"
#include "shell/auth/DeepLink.h"
#include "shell/auth/Tokens.h"
#include "shell/commands/testing/Harness.h"
#include "shell/logging/Log.h"
#include "shell/testing/SteppedSleeper.h"

namespace qm::shell::auth {
namespace {

using qm::shell::testing::FakeRequest;
using qm::shell::testing::MakeReply;

// The service's poll endpoint. Fixture and tests use it both to set replies and to count attempts,
// so a changed path has to be changed here once.
constexpr std::string_view kPollPath = "/api/auth/desktop/poll";
// Events are compared as the recording window logs them: "Emit", the event name, then the payload
// as JSON. An event without payload shows as null.
const std::string kCompleting = "Emit auth://completing null";
const std::string kInvalid = R"(Emit auth://error "This sign-in request is invalid. Start again in the app.")";
// Stops in the middle of the user object on purpose, so tests match it with starts_with and do not
// depend on the fields that follow the email.
const std::string kSignedInPrefix = R"(Emit auth://changed {"signedIn":true,"user":{"id":"u-1","email":"a@b.c"})";

// Builds the expected value for a callback link. An absent parameter is nullopt and a present one
// without text is an empty string; the two must stay apart, because a bare "error" means a
// cancelled sign-in.
std::optional<DeepLinkAction> Callback(std::optional<std::string> code, std::optional<std::string> state,
                                       std::optional<std::string> error) {
  return DeepLinkAction{DeepLinkAction::Kind::Callback, {std::move(code), std::move(state), std::move(error)}};
}

// The scheme matches in any letter case, while host, path and parameter names must match exactly.
// Trailing slashes, query and fragment do not stop a link from being recognised, but a further
// path segment does.
TEST(DeepLinks, RecognisesTheCallbackAndOpen) {
  const std::nullopt_t none = std::nullopt;
  const std::optional<DeepLinkAction> open = DeepLinkAction{DeepLinkAction::Kind::Open, {}};
  // Decoding rules the rows pin down: the last of two equal parameters wins (state=a&state=b gives
  // "b"), "+" becomes a blank while %2B becomes "+", a byte that is not UTF-8 becomes U+FFFD, and
  // text after "#" adds no parameters.
  const std::pair<std::string, std::optional<DeepLinkAction>> cases[] = {
      {"quillmere://auth/callback?code=A&state=S", Callback("A", "S", none)},
      {"quillmere://auth/callback/?code=A&state=S", Callback("A", "S", none)},
      {"quillmere://auth/callback///?state=S", Callback(none, "S", none)},
      {"QuillMere://auth/callback?state=S", Callback(none, "S", none)},
      {"quillmere://Auth/callback?state=S", none},
      {"quillmere://auth/Callback?state=S", none},
      {"quillmere://auth/callback/x", none},
      {"quillmere://auth/callback?state=a&state=b", Callback(none, "b", none)},
      {"quillmere://auth/callback?code=a+b%2Bc", Callback("a b+c", none, none)},
      {"quillmere://auth/callback?state=S&error", Callback(none, "S", "")},
      {"quillmere://auth/callback?Code=A&state=S", Callback(none, "S", none)},
      {"quillmere://auth/callback?code=%FF&state=S#code=B", Callback("\xEF\xBF\xBD", "S", none)},
      {"quillmere://auth/callback", Callback(none, none, none)},
      {"quillmere://open", open},
      {"quillmere://open/", open},
      {"quillmere://open?x=1#y", open},
      {"quillmere://open/x", none},
      {"quillmere:open", none},
      {"https://auth/callback?code=A&state=S", none},
      {"not a url", none},
  };
  for (const auto& [url, action] : cases) EXPECT_EQ(ReadDeepLink(url), action) << url;
}

// Each test gets a manager with its commands bound and the sign-in page's opener recorded. The
// poll stands still at sleeper_ until a test lets waits through, so a test decides exactly when an
// attempt is made. Secrets gather in secrets_ during the test and are searched for at the end.
class BrowserLogin : public ::testing::Test {
 protected:
  // Logs at Trace, so that the leak check in TearDown also sees the most detailed lines. The clock
  // is tied in before the manager is made, and the window is attached before a test can cause
  // events.
  void SetUp() override {
    logging::SetFilter(logging::LogFilter{logging::Level::Trace, {}});
    service_.FollowClock(clock_);
    manager_ = service_.Manager();
    harness_ = std::make_unique<commands::testing::Harness>();
    ASSERT_TRUE(BindAuthCommands(harness_->table, *manager_));
    manager_->AttachApp(harness_->doubles.app);
    // Answers each code exchange with the same valid tokens and notes the code it carried as a
    // secret. Tests that expect no exchange therefore check the request list, not a failure.
    service_.web.Route(std::string(kTokenPath), [this](const FakeRequest& request) {
      const auto body = base::Json::parse(request.body);
      secrets_.push_back(body.value("code", ""));
      return MakeReply(200, testing::TokenReply(access_, refresh_));
    });
  }

  // The gate opens first: a poll still held at a wait would otherwise keep WaitIdle from returning
  // until its 60 s are over. Only when the polls have ended are the requests and logs complete
  // enough to search.
  void TearDown() override {
    sleeper_.Open();
    EXPECT_TRUE(manager_->browser_logins().WaitIdle(std::chrono::seconds(60)));
    // Verifier and state are random per sign-in, so they are learned from what the poll sent.
    // Requests dropped by ClearRequests earlier in the test are not covered.
    for (const auto& request : service_.web.Requests(std::string(kPollPath))) {
      const auto body = base::Json::parse(request.body);
      secrets_.push_back(body.value("code_verifier", ""));
      secrets_.push_back(body.value("state", ""));
    }
    // An empty string is found at position 0 of any text, so leaving one in, such as from a
    // missing field, would fail every search below.
    std::erase(secrets_, std::string());
    EXPECT_EQ(testing::Leaks(logs_, secrets_), std::vector<std::string>());
    // Secrets must stay out of what the page can see as well: window calls, emitted events and
    // command answers.
    std::vector<std::string> seen = harness_->doubles.app.log.Calls();
    seen.insert(seen.end(), answers_.begin(), answers_.end());
    for (const auto& text : seen) {
      for (const auto& secret : secrets_) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    logging::SetFilter(logging::LogFilter{});
  }

  // Calls a command as the page would and keeps its answer, so that TearDown can search it for
  // secrets. Tests should go through this rather than call harness_ directly.
  commands::testing::Outcome Call(std::string_view name, base::Json args = base::Json::object()) {
    auto out = harness_->Call(name, std::move(args));
    answers_.push_back(out.json);
    return out;
  }
  commands::testing::Outcome Start(std::string screen = "login") {
    return Call("auth_start_browser_login", {{"screen", screen}});
  }

  // The state and challenge of the last page opened; fails the test when
  // the page URL is not the sign-in page.
  std::pair<std::string, std::string> Opened() {
    const auto opened = service_.opener->Opened();
    if (opened.empty()) {
      ADD_FAILURE() << "nothing opened";
      return {};
    }
    // The whole URL must match, so an extra or reordered parameter fails too. 43 is the length of
    // 32 bytes in base64url without padding: 256 bits at 6 bits a character is 42.7, rounded up.
    static const std::regex page(
        R"(https://account\.test\.invalid/account/desktop/\?state=([A-Za-z0-9_-]{43})&code_challenge=([A-Za-z0-9_-]{43})&poll=1&screen=(login|register))");
    std::smatch match;
    if (!std::regex_match(opened.back(), match, page)) {
      ADD_FAILURE() << opened.back();
      return {};
    }
    return {match[1], match[2]};
  }

  // The window's calls and events since the last Mark().
  std::vector<std::string> Events() const {
    auto calls = harness_->doubles.app.log.Calls();
    // The min keeps the erase inside the list should mark_ ever exceed the number of calls.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, calls.size())));
    return calls;
  }
  void Mark() { mark_ = harness_->doubles.app.log.Calls().size(); }
  // Waits until Events() holds `count` calls.
  std::vector<std::string> WaitForEvents(std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Events().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Events();
  }
  // True once the manager's sign-in work has ended. Let the poll's waits through first, or make
  // sure that no poll is running.
  bool Idle() { return manager_->browser_logins().WaitIdle(std::chrono::seconds(60)); }
  std::size_t Polls() const { return service_.web.Requests(std::string(kPollPath)).size(); }
  std::string CallbackUrl(const std::string& query) const { return "quillmere://auth/callback?" + query; }

  // Order matters here: sleeper_ is built from clock_ and timeline_, and destruction runs
  // backwards, so the harness with its bound commands goes before the manager, and the manager
  // before the service.
  qm::shell::testing::FakeClock clock_;
  qm::shell::testing::CallLog timeline_;
  qm::shell::testing::SteppedSleeper sleeper_{clock_, timeline_};
  qm::shell::testing::LogCapture logs_;
  testing::AccountService service_;
  std::unique_ptr<AuthManager> manager_;
  std::unique_ptr<commands::testing::Harness> harness_;
  const std::string access_ = testing::AccessToken("u-1", "a@b.c");
  const std::string refresh_ = "refresh-browser";
  // Reads access_ and refresh_, which must therefore be declared above it. The fixed codes are
  // listed up front because a code that is refused never reaches the token route that would record
  // it.
  std::vector<std::string> secrets_{access_, refresh_, "code-late", "code-1", "code-2", "code-3",
                                    "code-4", "code-5", "code-6"};
  std::vector<std::string> answers_;
  std::size_t mark_ = 0;
};

// The pair is the example from the PKCE standard, so the hash and its encoding are checked against
// an outside answer. Other tests compare CodeChallenge only with the manager's own output.
TEST_F(BrowserLogin, ChallengeIsTheVerifiersSha256) {
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(BrowserLogin, OpensTheDesktopPageAndPollsWithItsVerifier) {
  service_.web.Reply(std::string(kPollPath), MakeReply(404));
  // Only the exact word "register" selects the registration page; another case or an empty value
  // falls back to login.
  const std::pair<std::string, std::string> screens[] = {
      {"register", "register"}, {"Register", "login"}, {"", "login"}, {"login", "login"}};
  for (const auto& [screen, sent] : screens) {
    SCOPED_TRACE(screen);
    service_.web.ClearRequests();
    auto out = Start(screen);
    ASSERT_TRUE(out.ok) << out.json;
    // The page gets no state or verifier back from the command.
    EXPECT_EQ(out.json, "null");
    const auto [state, challenge] = Opened();
    EXPECT_TRUE(service_.opener->Opened().back().ends_with("&screen=" + sent));
    // The poll waits before its first request. This lets that one wait pass, and the 404 then ends
    // the poll so that Idle() can return.
    sleeper_.Allow(1);
    ASSERT_TRUE(Idle());
    const auto polls = service_.web.Requests(std::string(kPollPath));
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].method, "POST");
    EXPECT_EQ(polls[0].Header("content-type"), "application/json");
    const auto body = base::Json::parse(polls[0].body);
    ASSERT_EQ(body.size(), 2u) << polls[0].body;
    // Field order is part of the check: sorted keys would put "code_verifier" before "state".
    EXPECT_EQ(body.begin().key(), "state");
    EXPECT_EQ(body["state"], state);
    const std::string verifier = body["code_verifier"];
    // The state is visible in the opened URL, so the verifier must differ from it. Its hash must
    // equal the challenge in that URL, which ties the poll to the page.
    EXPECT_NE(verifier, state);
    EXPECT_EQ(CodeChallenge(verifier), challenge);
  }
  EXPECT_EQ(Events(), std::vector<std::string>());
}

TEST_F(BrowserLogin, OpenerFailureEmptiesTheSlotAndStartsNoPoll) {
  service_.opener->answer = base::Fail("xdg-open exited with status 3");
  auto out = Start();
  EXPECT_EQ(out.error(), "Unable to open your browser: xdg-open exited with status 3");
  EXPECT_FALSE(manager_->browser_logins().Pending());
  // With the gate open, a poll started by mistake would run through and show up in the request
  // count. The empty timeline adds that not even a wait was asked for.
  sleeper_.Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Polls(), 0u);
  EXPECT_EQ(timeline_.Calls(), std::vector<std::string>());
}

TEST_F(BrowserLogin, PollGivesUpAtExpiryAndALateCallbackIsExpired) {
  service_.web.Reply(std::string(kPollPath), MakeReply(202));
  ASSERT_TRUE(Start().ok);
  const std::string state = Opened().first;
  sleeper_.Open();
  ASSERT_TRUE(Idle());
  // One attempt every 3 s; the one at exactly 600 s counts as expired.
  EXPECT_EQ(Polls(), 199u);
  EXPECT_EQ(Events(), std::vector<std::string>());
  // The poll gave up without telling the page, and the sign-in is still recognised by its state:
  // the callback is told "expired", not "invalid" as for an unknown state.
  manager_->HandleDeepLink(CallbackUrl("code=code-late&state=" + state));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "ShowMain", kCompleting,
                          R"(Emit auth://error "This sign-in request has expired. Start again in the app.")"}));
}

TEST_F(BrowserLogin, PollRetriesTransientAnswersAndStopsOnOthers) {
  struct Case {
    int status;
    bool retried;
  };
  const Case cases[] = {{202, true}, {429, true}, {500, true}, {503, true}, {599, true}, {400, false}, {404, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.web.ClearRequests();
    service_.web.Reply(std::string(kPollPath), MakeReply(c.status));
    // timeline_ keeps growing over the cases, so waits are counted from here. With asked at 0, the
    // first wait is number 1, and reaching number 2 proves that the poll came back after the reply
    // to try again.
    const std::size_t asked = timeline_.Calls().size();
    ASSERT_TRUE(Start().ok);
    sleeper_.Allow(1);
    if (c.retried) {
      ASSERT_TRUE(sleeper_.WaitForGated(asked + 2));
      EXPECT_EQ(Polls(), 1u);
      // A cancel does not cut the current wait short. The poll notices it on waking, hence one
      // more step, and ends without a second request or an event.
      ASSERT_TRUE(Call("auth_cancel_browser_login").ok);
      sleeper_.Allow(1);
    }
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Polls(), 1u);
  }
  EXPECT_EQ(Events(), std::vector<std::string>());
}

// A 404 ends only the polling. The sign-in stays pending, and the deep link can still finish it
// with the verifier created at the start.
TEST_F(BrowserLogin, NotFoundStopsThePollAndTheCallbackStillCompletes) {
  service_.web.Reply(std::string(kPollPath), MakeReply(404));
  ASSERT_TRUE(Start().ok);
  const std::string state = Opened().first;
  sleeper_.Allow(1);
  ASSERT_TRUE(Idle());
  // Taken from the poll's request to show that poll and code exchange send the same verifier.
  const std::string verifier = base::Json::parse(service_.web.Requests(std::string(kPollPath)).at(0).body)["code_verifier"];
  manager_->HandleDeepLink(CallbackUrl("code=code-1&state=" + state));
  ASSERT_TRUE(Idle());
  const auto tokens = service_.web.Requests(std::string(kTokenPath));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body, R"({"grant_type":"authorization_code","code":"code-1","code_verifier":")" + verifier + "\"}");
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "ShowMain");
  EXPECT_EQ(events[1], kCompleting);
  EXPECT_TRUE(events[2].starts_with(kSignedInPrefix)) << events[2];
  EXPECT_EQ(service_.store->Stored(), refresh_);
  EXPECT_FALSE(manager_->browser_logins().Pending());
}

// A cancel stops a poll that is waiting, but not a reply already under way: tokens that arrive
// afterwards still sign the user in. No deep link is involved, so the changed event comes alone.
TEST_F(BrowserLogin, PollAnsweredAfterACancelIsApplied) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  service_.web.Route(std::string(kPollPath), [&, released](const FakeRequest&) {
    // A promise may be set only once; a second set_value would throw, so just the first request
    // reports its arrival.
    if (first.exchange(false)) entered.set_value();
    released.wait();
    return MakeReply(200, testing::TokenReply(access_, refresh_));
  });
  ASSERT_TRUE(Start().ok);
  sleeper_.Allow(1);
  // The request must have reached the service before the cancel. An earlier cancel would end the
  // poll at its wait and test something else.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(Call("auth_cancel_browser_login").ok);
  release.set_value();
  ASSERT_TRUE(Idle());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(kSignedInPrefix)) << events[0];
  ASSERT_TRUE(manager_->SessionState());
  EXPECT_TRUE(manager_->SessionState()->signed_in());
}

// A 200 without usable tokens closes the sign-in with an error event. The callback that follows
// with the same state raises the window and announces itself, but causes neither a code exchange
// nor a second error.
TEST_F(BrowserLogin, UnreadableTokenReplyOfThePollEndsTheSignIn) {
  service_.web.Reply(std::string(kPollPath), MakeReply(200, "{}"));
  ASSERT_TRUE(Start().ok);
  const std::string state = Opened().first;
  sleeper_.Allow(1);
  ASSERT_TRUE(Idle());
  manager_->HandleDeepLink(CallbackUrl("code=code-2&state=" + state));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"(Emit auth://error "The account service returned an unrecognized response.")",
                          "ShowMain", kCompleting}));
  EXPECT_TRUE(service_.web.Requests(std::string(kTokenPath)).empty());
  EXPECT_FALSE(manager_->SessionState());
}

TEST_F(BrowserLogin, CallbacksThatCannotComplete) {
  struct Case {
    std::string name;
    std::string query;  // "S" stands for the pending state
    std::string error;
    bool slot_kept;
  };
  // A missing or foreign state leaves the pending sign-in alone, so a stray link cannot end it.
  // With the right state the sign-in is used up even when it fails. A bare "error" outranks the
  // code beside it.
  const Case cases[] = {
      {"no state", "code=code-3", "This sign-in request is invalid. Start again in the app.", true},
      {"other state", "code=code-3&state=other", "This sign-in request is invalid. Start again in the app.", true},
      {"error", "code=code-3&state=S&error", "Browser sign-in was cancelled.", false},
      {"empty code", "code=&state=S", "The sign-in response is missing an authorization code. Please try again.", false},
      {"no code", "state=S", "The sign-in response is missing an authorization code. Please try again.", false},
  };
  service_.web.Reply(std::string(kPollPath), MakeReply(202));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    service_.web.ClearRequests();
    const std::size_t asked = timeline_.Calls().size();
    ASSERT_TRUE(Start().ok);
    const std::string state = Opened().first;
    // Makes sure the poll is at its first wait before the link is handled, so the callback's
    // outcome is settled before an attempt can be made.
    ASSERT_TRUE(sleeper_.WaitForGated(asked + 1));
    std::string query = c.query;
    // Skips the 6 characters of "state=" and replaces the single "S" with the real state. The row
    // with "state=other" does not match and stays as written.
    if (auto at = query.find("state=S"); at != std::string::npos) query.replace(at + 6, 1, state);
    manager_->HandleDeepLink(CallbackUrl(query));
    EXPECT_EQ(WaitForEvents(3),
              (std::vector<std::string>{"ShowMain", kCompleting, "Emit auth://error " + base::CompactJson(c.error)}));
    EXPECT_EQ(manager_->browser_logins().Pending(), c.slot_kept);
    // The poll's next attempt: one more request while the sign-in is pending.
    sleeper_.Allow(1);
    // While pending, the poll wakes, sends one request, gets 202 and stops at its second wait,
    // where the cancel and one more step end it. Otherwise it ends on its first waking without a
    // request.
    if (c.slot_kept) {
      ASSERT_TRUE(sleeper_.WaitForGated(asked + 2));
      EXPECT_EQ(Polls(), 1u);
      ASSERT_TRUE(Call("auth_cancel_browser_login").ok);
      sleeper_.Allow(1);
    }
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Polls(), c.slot_kept ? 1u : 0u);
    EXPECT_TRUE(service_.web.Requests(std::string(kTokenPath)).empty());
  }
}

// Opening the same link twice must not exchange the code twice. The second time raises the window
// and emits the completing event, with no error and no further change.
TEST_F(BrowserLogin, RepeatedCallbackOnlyAnnouncesItself) {
  service_.web.Reply(std::string(kPollPath), MakeReply(202));
  ASSERT_TRUE(Start().ok);
  const std::string state = Opened().first;
  const std::string url = CallbackUrl("code=code-4&state=" + state);
  manager_->HandleDeepLink(url);
  ASSERT_EQ(WaitForEvents(3).size(), 3u);
  EXPECT_TRUE(Events()[2].starts_with(kSignedInPrefix)) << Events()[2];
  Mark();
  manager_->HandleDeepLink(url);
  // The callback won while the poll was at its first wait. Once let through, the poll finds the
  // sign-in finished and sends nothing.
  sleeper_.Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Events(), (std::vector<std::string>{"ShowMain", kCompleting}));
  EXPECT_EQ(service_.web.Requests(std::string(kTokenPath)).size(), 1u);
  EXPECT_EQ(Polls(), 0u);
}

TEST_F(BrowserLogin, SecondStartReplacesTheFirst) {
  service_.web.Reply(std::string(kPollPath), MakeReply(202));
  ASSERT_TRUE(Start().ok);
  const std::string first = Opened().first;
  ASSERT_TRUE(Start().ok);
  const std::string second = Opened().first;
  EXPECT_NE(first, second);
  // Each poll takes one step: the first ends without a request.
  sleeper_.Allow(2);
  // Waits one and two are the first waits of both polls. The third can only be the second poll
  // waiting again after its 202, so its request has been recorded by now.
  ASSERT_TRUE(sleeper_.WaitForGated(3));
  const auto polls = service_.web.Requests(std::string(kPollPath));
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(base::Json::parse(polls[0].body)["state"], second);
  // The replaced state counts as unknown, and refusing it leaves the second sign-in pending.
  manager_->HandleDeepLink(CallbackUrl("code=code-5&state=" + first));
  EXPECT_EQ(WaitForEvents(3), (std::vector<std::string>{"ShowMain", kCompleting, kInvalid}));
  EXPECT_TRUE(manager_->browser_logins().Pending());
  ASSERT_TRUE(Call("auth_cancel_browser_login").ok);
}

TEST_F(BrowserLogin, DeepLinksRaiseTheWindowAndWarnWithoutTheUrl) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"quillmere://open", {"ShowMain"}},
      {"quillmere://open/x?code=code-6", {}},
      {"https://account.test.invalid/?code=code-6", {}},
      {"no url code-6", {}},
      {"quillmere://auth/callback", {"ShowMain", kCompleting, kInvalid}},
  };
  for (const auto& [url, events] : cases) {
    SCOPED_TRACE(url);
    Mark();
    // Only log lines added by this link are looked at, since logs_ holds those of the earlier
    // links too.
    const std::size_t lines = logs_.Records().size();
    manager_->HandleDeepLink(url);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Events(), events);
    std::vector<std::string> warnings;
    const auto records = logs_.Records();
    for (std::size_t i = lines; i < records.size(); ++i) {
      if (records[i].target == kDeepLinkTarget) warnings.push_back(records[i].message);
    }
    // The warning is compared as a whole, so it cannot carry the link. A callback without a state
    // is a supported link: it ends in an error event, not in a warning.
    EXPECT_EQ(warnings, events.empty() ? std::vector<std::string>{"ignored unsupported deep link"}
                                       : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qm::shell::auth
