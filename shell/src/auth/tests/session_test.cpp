// The session manager and sign-out through the page's commands, against the
// fake TLS account service, with the manager's clock held still.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "AuthTesting.h"
#include "shell/auth/Commands.h"
#include "shell/auth/Tokens.h"
#include "shell/commands/testing/Harness.h"
#include "shell/logging/Log.h"

namespace qm::shell::auth {
namespace {

using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::MakeReply;

constexpr std::string_view kTokenPath = "/api/auth/desktop/token";
constexpr std::string_view kLogoutPath = "/api/auth/desktop/logout";
const std::string kSignedOut = R"({"signedIn":false,"user":null,"accessExpiresAt":null})";
const std::string kStillSignedIn =
    "Unable to reach the account service. You are still signed in. Please try again later.";

// Fixture that drives the commands the page would call and checks three things after them: the
// JSON answer, what the store holds and what the fake service was asked. With the clock held
// still, expiry times can be compared exactly, with no tolerance.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is captured from the lowest level up, because TearDown searches it for tokens and a
    // line filtered out here would escape that search.
    logging::SetFilter(logging::LogFilter{logging::Level::Trace, {}});
    UseManager(service_.Manager());
  }
  // Runs after each test here, so every scenario also checks that no token it knows about reached
  // the log or a recorded command answer.
  void TearDown() override {
    std::vector<std::string> secrets = Issued();
    secrets.push_back("refresh-stored");
    EXPECT_EQ(testing::Leaks(logs_, secrets), std::vector<std::string>());
    for (const auto& answer : answers_) {
      for (const auto& secret : secrets) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
    }
    // The filter is set through a free function and not held by the fixture, so it has to be put
    // back for whatever runs next in the process.
    logging::SetFilter(logging::LogFilter{});
  }

  // Also called in the middle of tests to get a manager with no session in memory. The service
  // stays the same, so its store contents, recorded requests and routes carry over, and tests that
  // need them empty clear them themselves.
  void UseManager(std::unique_ptr<AuthManager> manager) {
    manager_ = std::move(manager);
    harness_ = std::make_unique<commands::testing::Harness>();
    ASSERT_TRUE(BindAuthCommands(harness_->table, *manager_));
  }

  // Records the answer before returning it, which is how TearDown gets to see it. Commands begun
  // with harness_->Start do not pass through here.
  commands::testing::Outcome Call(std::string_view name) {
    auto out = harness_->Call(name);
    answers_.push_back(out.json);
    return out;
  }

  // Access token n of user u-1, as the service issues it.
  static std::string Access(int n) { return testing::AccessToken(R"({"sub":"u-1","email":"a@b.c","n":)" + std::to_string(n) + "}"); }
  static std::string Refresh(int n) { return "refresh-" + std::to_string(n); }
  // The argument is an absolute time, not a lifetime, so callers add the seconds to service_.now.
  // Answers are compared as whole strings, which pins key order and spacing too.
  std::string SignedIn(std::uint64_t expires_at) const {
    return R"({"signedIn":true,"user":{"id":"u-1","email":"a@b.c"},"accessExpiresAt":)" + std::to_string(expires_at) + "}";
  }
  // Covers numbers 0 to issued_ + 1. Number 0 comes from SignIn and is not counted in issued_;
  // with two refreshes done the list holds tokens 0, 1, 2 and 3.
  std::vector<std::string> Issued() const {
    std::vector<std::string> out;
    for (int n = 0; n <= issued_ + 1; ++n) {
      out.push_back(Access(n));
      out.push_back(Refresh(n));
    }
    return out;
  }

  // The token endpoint issues access and refresh token n+1 for each refresh,
  // living `lifetime` seconds, after `delay`.
  void IssueTokens(std::uint64_t lifetime = 3600, std::chrono::milliseconds delay = {}) {
    service_.web.Route(std::string(kTokenPath), [this, lifetime, delay](const FakeRequest&) {
      std::this_thread::sleep_for(delay);
      // Incrementing first makes 1 the first number issued, leaving 0 to SignIn. The counter is
      // not reset when the route is installed again, so tests that loop compare with
      // Refresh(issued_) instead of a fixed number.
      const int n = ++issued_;
      return MakeReply(200, testing::TokenReply(Access(n), Refresh(n), lifetime));
    });
  }

  // Signed in with tokens 0 whose access token has `left` seconds.
  void SignIn(std::uint64_t left) {
    // Applies the reply directly, without the token endpoint, so a later count of token requests
    // contains refreshes only. It also saves Refresh(0) in the store, which counts as a store
    // call.
    auto applied = ApplyTokenResponse(*manager_, TokenResponse{Access(0), Refresh(0), "bearer", left});
    ASSERT_TRUE(applied) << applied.error();
  }

  std::string TokenGrantOf(const FakeRequest& request) const {
    // A body without the field gives an empty string, which then fails the comparison with the
    // expected token.
    return base::Json::parse(request.body).value("refresh_token", "");
  }

  qm::shell::testing::LogCapture logs_;
  testing::AccountService service_;
  // Declared before harness_, whose commands are bound to this object, so that on destruction the
  // harness goes first.
  std::unique_ptr<AuthManager> manager_;
  std::unique_ptr<commands::testing::Harness> harness_;
  // Atomic because the token route's handler increments it while the test body reads it.
  std::atomic<int> issued_{0};
  std::vector<std::string> answers_;
};

TEST_F(Session, RefreshesWithSixtySecondsOrLessLeft) {
  struct Case {
    std::uint64_t left;
    bool refreshes;
  };
  // The limit is inclusive: 61 seconds left answers from memory, 60 already refreshes. Zero checks
  // a token that expires at this very moment.
  const Case cases[] = {{61, false}, {60, true}, {0, true}, {3600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    service_.web.ClearRequests();
    IssueTokens();
    // All cases share one manager, so signing in again replaces the session left by the previous
    // case and puts Refresh(0) back in the store.
    SignIn(c.left);
    auto out = Call("auth_refresh");
    ASSERT_TRUE(out.ok) << out.json;
    const auto requests = service_.web.Requests(std::string(kTokenPath));
    if (c.refreshes) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(TokenGrantOf(requests[0]), Refresh(0));
      EXPECT_EQ(out.json, SignedIn(service_.now + 3600));
      // The service hands out a new refresh token each time and the new one must replace the old
      // in the store. The two refreshing cases make issued_ 1 and then 2.
      EXPECT_EQ(service_.store->Stored(), Refresh(issued_));
    } else {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(out.json, SignedIn(service_.now + c.left));
    }
  }
}

TEST_F(Session, ExpiredAndAlreadyPastSessionsRefreshToo) {
  IssueTokens();
  SignIn(100);
  // A token good for 100 seconds is now 900 seconds past its expiry. The times are unsigned, so a
  // plain "expiry minus now" would wrap to a huge remainder and the session would look fresh.
  service_.now += 1000;
  auto out = Call("auth_refresh");
  EXPECT_EQ(out.json, SignedIn(service_.now + 3600));
  EXPECT_EQ(service_.web.Requests(std::string(kTokenPath)).size(), 1u);
}

TEST_F(Session, BootstrapAnswersTheSessionInMemoryWithoutStoreOrNetwork) {
  IssueTokens();
  SignIn(10);
  service_.now += 100;  // expired
  // Taken after SignIn, since saving the token is itself a store call; only calls made by the
  // bootstrap would change the count.
  const auto store_calls = service_.store->Calls().size();
  auto out = Call("auth_bootstrap");
  // The expected expiry is the original one, 90 seconds in the past. Bootstrap reports the session
  // it has in memory even when expired and leaves refreshing to auth_refresh.
  EXPECT_EQ(out.json, SignedIn(service_.now - 100 + 10));
  EXPECT_EQ(service_.store->Calls().size(), store_calls);
  EXPECT_TRUE(service_.web.Requests().empty());
}

TEST_F(Session, BootstrapWithoutStoredTokenIsSignedOut) {
  auto out = Call("auth_bootstrap");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.json, kSignedOut);
  // Exactly one call, clearing the account id: finding no stored token is reported as signed out
  // and not passed over in silence.
  EXPECT_EQ(service_.account_ids.Calls(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(service_.web.Requests().empty());
}

TEST_F(Session, BootstrapAndRefreshRestoreFromTheStoredToken) {
  for (std::string_view command : {"auth_bootstrap", "auth_refresh"}) {
    SCOPED_TRACE(command);
    // A new manager has nothing in memory, so the stored token is the only way to a session.
    // Without this, the second command would answer from the session the first one restored.
    UseManager(service_.Manager());
    service_.web.ClearRequests();
    IssueTokens();
    service_.store->Put("refresh-stored");
    auto out = Call(command);
    EXPECT_EQ(out.json, SignedIn(service_.now + 3600));
    auto requests = service_.web.Requests(std::string(kTokenPath));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(TokenGrantOf(requests[0]), "refresh-stored");
    // The restore spends the stored token, so the one issued in exchange must have taken its
    // place: Refresh(1) in the first round, Refresh(2) in the second.
    EXPECT_EQ(service_.store->Stored(), Refresh(issued_));
    EXPECT_EQ(service_.account_ids.Last(), "u-1");
  }
}

TEST_F(Session, StoreFailuresOfTheRestoreAreTheirMessages) {
  // The store's text is expected back unchanged, with no prefix added. A crash of the store task,
  // tested next, does get a prefix.
  service_.store->read_error = "Unable to read sign-in credentials: broken";
  auto out = Call("auth_bootstrap");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error(), "Unable to read sign-in credentials: broken");
}

TEST_F(Session, StoreTasksThatFailAreTheirMessages) {
  commands::testing::PanicLog panics;  // the crashes, reported as panics
  IssueTokens();
  service_.web.Reply(std::string(kLogoutPath), MakeReply(204));
  struct Case {
    std::string command;
    std::function<void()> before;
    std::string error;
  };
  // Each command is steered to a different store operation. Bootstrap with an empty memory reads.
  // A session with 30 seconds left refreshes and then saves. One with 3600 seconds needs no
  // refresh, so logout's first store call is the deletion.
  const Case cases[] = {
      {"auth_bootstrap", [] {}, "Failed to load sign-in credentials: "},
      {"auth_refresh", [this] { SignIn(30); }, "Failed to save sign-in credentials: "},
      {"auth_logout", [this] { SignIn(3600); }, "Failed to delete sign-in credentials: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    UseManager(service_.Manager());
    c.before();
    // Set only after the preparation, because SignIn saves through the same store and would crash
    // itself.
    service_.store->crash = true;
    auto out = Call(c.command);
    service_.store->crash = false;
    ASSERT_FALSE(out.ok);
    // rfind with position 0 tests for a prefix: it can match only at the very start of the text.
    EXPECT_EQ(out.error().rfind(c.error, 0), 0u) << out.error();
    EXPECT_NE(out.error().find("store crashed"), std::string::npos) << out.error();
  }
}

TEST_F(Session, ConcurrentRefreshesShareOneRequest) {
  // The delay keeps the first request unanswered while the second command starts. With an instant
  // reply the second could simply find a fresh token, and the sharing would not be tested.
  IssueTokens(3600, std::chrono::milliseconds(300));
  SignIn(30);
  auto first = harness_->Start("auth_refresh");
  auto second = harness_->Start("auth_refresh");
  auto a = first.Wait();
  auto b = second.Wait();
  EXPECT_TRUE(a.ok && b.ok) << a.json << " " << b.json;
  EXPECT_EQ(a.json, SignedIn(service_.now + 3600));
  EXPECT_EQ(a.json, b.json);
  EXPECT_EQ(service_.web.Requests(std::string(kTokenPath)).size(), 1u);
}

TEST_F(Session, RefusedRefreshSignsOutAndDeletesTheStoredToken) {
  service_.web.Reply(std::string(kTokenPath), MakeReply(401, R"({"error":"revoked"})"));
  // The refusal is met on both paths: with a session in memory that is about to expire, and with
  // nothing but a stored token.
  for (bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "refresh" : "restore");
    UseManager(service_.Manager());
    if (in_memory) {
      SignIn(5);
    } else {
      service_.store->Put(Refresh(0));
    }
    auto out = Call("auth_refresh");
    // A refused token counts as a normal outcome, so the command succeeds with the signed-out
    // status instead of returning an error.
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, kSignedOut);
    EXPECT_EQ(manager_->SessionState(), std::nullopt);
    EXPECT_EQ(service_.store->Stored(), std::nullopt);
    EXPECT_EQ(service_.account_ids.Last(), std::nullopt);
  }
}

TEST_F(Session, SignInFinishingBeforeTheDeletionSurvivesARefusal) {
  for (bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "refresh" : "restore");
    UseManager(service_.Manager());
    // The handler runs while the manager is still waiting for the refresh reply, so the new
    // session is in place before the 401 arrives. The refusal concerns token 0 only, and clearing
    // the session or store because of it would throw away sign-in 7.
    service_.web.Route(std::string(kTokenPath), [this](const FakeRequest&) {
      // A browser sign-in completes while the refused refresh is answered.
      auto applied = ApplyTokenResponse(*manager_, TokenResponse{Access(7), Refresh(7), "bearer", 900});
      EXPECT_TRUE(applied) << applied.error();
      return MakeReply(401);
    });
    if (in_memory) {
      SignIn(5);
    } else {
      service_.store->Put(Refresh(0));
    }
    auto out = Call("auth_refresh");
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, SignedIn(service_.now + 900));
    // State, store and account id must all belong to the newer sign-in; a mix of the two would
    // show that part of the clean-up had still run.
    EXPECT_EQ(manager_->SessionState(), (AuthState{AuthUser{"u-1", "a@b.c"}, service_.now + 900}));
    EXPECT_EQ(service_.store->Stored(), Refresh(7));
    EXPECT_EQ(service_.account_ids.Last(), "u-1");
  }
}

TEST_F(Session, FailedDeletionAfterRefusalStillEmptiesTheSession) {
  service_.web.Reply(std::string(kTokenPath), MakeReply(401));
  SignIn(5);
  // Set after SignIn and affects only the deletion, so the refusal is processed normally up to
  // that step.
  service_.store->delete_error = "Unable to delete sign-in credentials: locked";
  auto out = Call("auth_refresh");
  EXPECT_EQ(out.error(), "Unable to delete sign-in credentials: locked");
  EXPECT_EQ(manager_->SessionState(), std::nullopt);
  // The token stays in the store, yet memory and account id are cleared: a deletion that fails
  // must not keep a refused session alive.
  EXPECT_EQ(service_.store->Stored(), Refresh(0));
  EXPECT_EQ(service_.account_ids.Last(), std::nullopt);
}

TEST_F(Session, FailedRefreshKeepsTheStaleSession) {
  struct Case {
    std::string name;
    bool reachable;
    std::string error;
  };
  const Case cases[] = {
      {"503", true, "The account service is temporarily unavailable. Please try again later."},
      {"no network", false, "Unable to reach the account service. Check your connection and try again."},
  };
  // The body's own "down" is not what the user sees: for a 503 the expected error is the fixed
  // text in the table.
  service_.web.Reply(std::string(kTokenPath), MakeReply(503, R"({"error":"down"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unreachable case keeps the same base address but sends its connections to a closed port,
    // so the request fails before any reply exists.
    UseManager(c.reachable ? service_.Manager()
                           : service_.Manager(std::string(testing::kTestBase), service_.ClientTo(testing::ClosedPort())));
    SignIn(20);
    auto out = Call("auth_refresh");
    EXPECT_EQ(out.error(), c.error);
    // Only a refusal ends the session. After a temporary failure the old tokens stay in memory and
    // in the store, so a later attempt can still use them.
    EXPECT_EQ(manager_->SessionState(), (AuthState{AuthUser{"u-1", "a@b.c"}, service_.now + 20}));
    EXPECT_EQ(service_.store->Stored(), Refresh(0));
  }
}

TEST_F(Session, BearerTokenForOtherRequests) {
  IssueTokens();
  // With neither a session nor a stored token the call succeeds with an empty value; being signed
  // out is not an error here.
  EXPECT_EQ(manager_->FreshAccessToken().value(), std::nullopt);
  SignIn(600);
  EXPECT_EQ(manager_->FreshAccessToken().value(), Access(0));
  // 600 - 540 leaves 60 seconds, just inside the refresh limit, so the next call must fetch token
  // 1. The single recorded request shows that the earlier call, with 600 seconds left, made none.
  service_.now += 540;
  EXPECT_EQ(manager_->FreshAccessToken().value(), Access(1));
  EXPECT_EQ(service_.web.Requests(std::string(kTokenPath)).size(), 1u);
}

TEST_F(Session, LogoutEndsBySignOutOrKeepsTheSession) {
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<FakeReply> reply;  // none: no network
    std::string answer;              // the signed-out status, or the error
  };
  // A 401 counts as signed out, since the service no longer knows the session. A 500 shows the
  // service's own message, while 429 and a failed connection give fixed texts.
  const Case cases[] = {
      {"204", true, MakeReply(204), kSignedOut},
      {"200 with a body", true, MakeReply(200, "not even JSON"), kSignedOut},
      {"401", true, MakeReply(401, R"({"error":"unknown session"})"), kSignedOut},
      {"500 with text", true, MakeReply(500, R"({"error":"Logout broke."})"), "Logout broke."},
      {"429", true, MakeReply(429), "Too many requests. Please try again later."},
      {"no network", true, std::nullopt, kStillSignedIn},
      {"signed out", false, MakeReply(204), kSignedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.web.ClearRequests();
    // Cases that keep the session leave Refresh(0) behind, which would let the "signed out" case
    // restore a session and send a request.
    service_.store->Put(std::nullopt);
    if (c.reply) service_.web.Reply(std::string(kLogoutPath), *c.reply);
    UseManager(c.reply ? service_.Manager()
                       : service_.Manager(std::string(testing::kTestBase), service_.ClientTo(testing::ClosedPort())));
    if (c.signed_in) SignIn(3600);
    auto out = Call("auth_logout");
    const bool signed_out = c.answer == kSignedOut;
    EXPECT_EQ(out.ok ? out.json : out.error(), c.answer);
    auto requests = service_.web.Requests(std::string(kLogoutPath));
    // A request is expected only if there was a session to end and a connection to send it over.
    // The "signed out" case has a reply ready that nothing asks for.
    if (c.signed_in && c.reply) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].Header("authorization"), "Bearer " + Access(0));
      EXPECT_EQ(requests[0].Header("content-type"), "application/json");
      EXPECT_EQ(requests[0].body, R"({"refresh_token":")" + Refresh(0) + R"("})");
    } else {
      EXPECT_TRUE(requests.empty());
    }
    // SignIn gave 3600 seconds, so logout has no reason to refresh first.
    EXPECT_TRUE(service_.web.Requests(std::string(kTokenPath)).empty());
    if (signed_out) {
      EXPECT_EQ(manager_->SessionState(), std::nullopt);
      EXPECT_EQ(service_.store->Stored(), std::nullopt);
      EXPECT_EQ(service_.account_ids.Last(), std::nullopt);
    } else {
      EXPECT_EQ(manager_->SessionState(), (AuthState{AuthUser{"u-1", "a@b.c"}, service_.now + 3600}));
      EXPECT_EQ(service_.store->Stored(), Refresh(0));
    }
  }
}

TEST_F(Session, LogoutRefreshesOrRestoresFirst) {
  for (bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "stale session" : "stored token only");
    UseManager(service_.Manager());
    service_.web.ClearRequests();
    IssueTokens();
    service_.web.Reply(std::string(kLogoutPath), MakeReply(204));
    if (in_memory) {
      // 60 seconds is the refresh limit, so the access token has to be renewed before it can
      // authorise the logout.
      SignIn(60);
    } else {
      service_.store->Put(Refresh(0));
    }
    auto out = Call("auth_logout");
    EXPECT_EQ(out.json, kSignedOut);
    auto requests = service_.web.Requests();
    // The order matters: the token request must come first, because the logout carries the tokens
    // it returned. They are number 1 in the first round and 2 in the second, not the 0 the test
    // began with.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kTokenPath);
    EXPECT_EQ(requests[1].path, kLogoutPath);
    EXPECT_EQ(requests[1].Header("authorization"), "Bearer " + Access(issued_));
    EXPECT_EQ(requests[1].body, R"({"refresh_token":")" + Refresh(issued_) + R"("})");
    EXPECT_EQ(service_.store->Stored(), std::nullopt);
  }
}

TEST_F(Session, LogoutWhoseDeletionFailsLeavesTheTokenStoredAndTheIdCleared) {
  service_.web.Reply(std::string(kLogoutPath), MakeReply(204));
  SignIn(3600);
  service_.store->delete_error = "Unable to delete sign-in credentials: locked";
  auto out = Call("auth_logout");
  EXPECT_EQ(out.error(), "Unable to delete sign-in credentials: locked");
  EXPECT_EQ(manager_->SessionState(), std::nullopt);
  EXPECT_EQ(service_.store->Stored(), Refresh(0));
  // Clearing the id does not wait for a successful deletion; only the stored token outlives this
  // logout.
  EXPECT_EQ(service_.account_ids.Last(), std::nullopt);

  // The next status query signs the user in again from the stored token.
  service_.store->delete_error.reset();
  // The route is installed only now, so the logout before it could not have used it. With memory
  // empty, the refresh must start from the Refresh(0) still in the store.
  IssueTokens();
  EXPECT_EQ(Call("auth_refresh").json, SignedIn(service_.now + 3600));
}

}  // namespace
}  // namespace qm::shell::auth
