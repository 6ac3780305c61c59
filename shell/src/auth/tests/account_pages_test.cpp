// Favourite voices and the profile page's hand-off through the page's
// commands against the fake TLS account service, and the browser opener
// with a fake xdg-open first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "AuthTesting.h"
#include "shell/auth/Commands.h"
#include "shell/auth/Favorites.h"
#include "shell/auth/Handoff.h"
#include "shell/auth/Opener.h"
#include "shell/auth/Tokens.h"
#include "shell/commands/testing/Harness.h"
#include "shell/logging/Log.h"
#include "shell/testing/Env.h"

namespace qm::shell::auth {
namespace {

using qm::shell::testing::FakeRequest;
using qm::shell::testing::MakeReply;

const std::string kUnrecognized = "The account service returned an unrecognized response.";
const std::string kExpired = "Your session has expired. Please sign in again.";
const std::string kProfile = "https://account.test.invalid/account/profile/";
const std::string kFallback = "web handoff failed, opening the page without it: ";

// Runs the page's commands against the fake service. Tests go through Call, which keeps the
// answers, and TearDown searches them and the log for secrets, so each test is also a leak test.
// Member order matters: members are destroyed in reverse, so the harness with its bound commands
// goes first, then the manager, then the service that the manager's hooks point into.
class AccountPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the most detailed records through, so that the leak search in TearDown covers them too.
    logging::SetFilter(logging::LogFilter{logging::Level::Trace, {}});
    UseManager(service_.Manager());
  }
  void TearDown() override {
    EXPECT_EQ(testing::Leaks(logs_, secrets_), std::vector<std::string>());
    for (const auto& answer : answers_) {
      for (const auto& secret : secrets_) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
    }
    // The filter is shared by the whole process, so the default is put back for the tests that
    // follow.
    logging::SetFilter(logging::LogFilter{});
  }

  // The commands are bound to one manager, so a new manager needs a new harness. The session lives
  // in the manager: a test that switches has to call SignIn again, while the store and the replies
  // set on `service_` carry over.
  void UseManager(std::unique_ptr<AuthManager> manager) {
    manager_ = std::move(manager);
    harness_ = std::make_unique<commands::testing::Harness>();
    ASSERT_TRUE(BindAuthCommands(harness_->table, *manager_));
  }
  // Applies a token reply directly, with no web request, so it works with an unreachable service
  // and adds nothing to the recorded requests. It also puts `refresh_` in the store. By the fixed
  // clock the session ends at 1700003600.
  void SignIn() {
    auto applied = ApplyTokenResponse(*manager_, TokenResponse{access_, refresh_, "bearer", 3600});
    ASSERT_TRUE(applied) << applied.error();
  }
  bool SignedIn() const { return manager_->SessionState() && manager_->SessionState()->signed_in(); }

  commands::testing::Outcome Call(std::string_view name, base::Json args = base::Json::object()) {
    auto out = harness_->Call(name, std::move(args));
    // Kept for TearDown, which looks for secrets in what the page was given.
    answers_.push_back(out.json);
    return out;
  }
  commands::testing::Outcome SetFavorite(const std::string& key, bool favorited) {
    return Call("set_voice_favorite", {{"voiceKey", key}, {"favorited", favorited}});
  }

  // Warnings of the account module since `from` records.
  std::vector<std::string> Warnings(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto records = logs_.Records();
    for (std::size_t i = from; i < records.size(); ++i) {
      if (records[i].level == logging::Level::Warn && records[i].target == kTarget) out.push_back(records[i].message);
    }
    return out;
  }

  qm::shell::testing::LogCapture logs_;
  testing::AccountService service_;
  std::unique_ptr<AuthManager> manager_;
  std::unique_ptr<commands::testing::Harness> harness_;
  const std::string access_ = testing::AccessToken("u-1", "a@b.c");
  const std::string refresh_ = "refresh-pages";
  // Holds a plus, a slash, a space and a two-byte character, which each look different once
  // encoded in a query.
  const std::string handoff_ = "hand+off/tok en\xC3\xA9";
  // Declared after the three texts it copies. The last entry is the start of the encoded hand-off
  // token, which a search for the raw form would miss.
  std::vector<std::string> secrets_{access_, refresh_, handoff_, "hand%2Boff"};
  std::vector<std::string> answers_;
};

TEST_F(AccountPages, SignedOutMakesNoRequest) {
  // Signed out, reading gives an empty list while saving is an error, because there is no account
  // to save to.
  EXPECT_EQ(Call("fetch_voice_favorites").json, "[]");
  EXPECT_EQ(SetFavorite("v", true).error(), "Sign in to save favorite voices.");
  auto out = Call("auth_open_profile");
  EXPECT_EQ(out.json, "null");
  EXPECT_EQ(service_.opener->Opened(), std::vector<std::string>{kProfile});
  EXPECT_TRUE(service_.web.Requests().empty());
  // No hand-off was tried, so opening the plain page is not reported as a fallback.
  EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(AccountPages, FavoritesListReplies) {
  struct Case {
    std::string body;
    std::string answer;  // JSON, or the error's sentence
    bool ok;
  };
  // The list may come as the "favorites" member or as the one element of an array, so [["x"]] is
  // read and [["a"],["b"]] is not. Order and duplicates are kept: b, a, b comes back unchanged.
  // One wrong element or a repeated key refuses the whole reply.
  const Case cases[] = {
      {R"({"favorites":[]})", "[]", true},
      {R"( {"other":1,"favorites":["b","a","b"]} )", R"(["b","a","b"])", true},
      {R"([["x"]])", R"(["x"])", true},
      {R"({"favorites":null})", kUnrecognized, false},
      {R"({})", kUnrecognized, false},
      {R"({"favorites":["a",1]})", kUnrecognized, false},
      {R"({"favorites":["a"],"favorites":["b"]})", kUnrecognized, false},
      {R"([["a"],["b"]])", kUnrecognized, false},
      {"not json", kUnrecognized, false},
  };
  SignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service_.web.Reply(std::string(kFavoritesPath), MakeReply(200, c.body));
    // Forgets the earlier cases' requests, so the count of one below belongs to this case.
    service_.web.ClearRequests();
    // Marks where this case's log begins; Warnings(lines) skips what came before.
    const std::size_t lines = logs_.Records().size();
    auto out = Call("fetch_voice_favorites");
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(c.ok ? out.json : out.error(), c.answer);
    const auto requests = service_.web.Requests(std::string(kFavoritesPath));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer " + access_);
    const auto warnings = Warnings(lines);
    if (c.ok) {
      EXPECT_EQ(warnings, std::vector<std::string>());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Only the start is compared, since the parser's text after it differs from case to case.
      EXPECT_TRUE(warnings[0].starts_with(
          "[auth] unrecognized response from https://account.test.invalid/api/voice/desktop/favorites: "))
          << warnings[0];
    }
  }
}

TEST_F(AccountPages, SetFavoriteSendsTheKeyAndAnswersTheService) {
  SignIn();
  // The service answers false to a request for true, which shows that the command returns the
  // service's answer and not its own argument.
  service_.web.Reply(std::string(kFavoritesPath), MakeReply(200, R"({"favorited":false})"));
  // Quotes and backslashes must be escaped in the body while the UTF-8 letters stay raw; parsing
  // the body has to give the same key back.
  const std::string key = "q\"uote\\back\xC3\xA9\xE2\x82\xAC";
  auto out = SetFavorite(key, true);
  EXPECT_EQ(out.json, "false");
  const auto requests = service_.web.Requests(std::string(kFavoritesPath));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"voice_key\":\"q\\\"uote\\\\back\xC3\xA9\xE2\x82\xAC\",\"favorited\":true}");
  EXPECT_EQ(base::Json::parse(requests[0].body)["voice_key"], key);

  // As with the list, a one-element array stands for the object. The number 1 is not taken as
  // true. Answers are compared as JSON, hence the quotes around the error sentence.
  const std::pair<std::string, std::string> replies[] = {
      {"[true]", "true"}, {R"({"favorited":1})", "\"" + kUnrecognized + "\""}, {R"({"x":true})", "\"" + kUnrecognized + "\""}};
  for (const auto& [body, answer] : replies) {
    service_.web.Reply(std::string(kFavoritesPath), MakeReply(200, body));
    EXPECT_EQ(SetFavorite("v", false).json, answer) << body;
  }
}

TEST_F(AccountPages, FavoritesFailuresKeepTheSession) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A 400 passes on the service's own sentence when the body holds one as JSON; an HTML body gives
  // the general sentence instead.
  const Case cases[] = {
      {401, R"({"error":"nope"})", kExpired},
      {503, "", "The account service is temporarily unavailable. Please try again later."},
      {429, "", "Too many requests. Please try again later."},
      {400, R"({"error":"Unknown voice."})", "Unknown voice."},
      {400, "<html>", "The account request failed. Please try again later."},
  };
  SignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.web.Reply(std::string(kFavoritesPath), MakeReply(c.status, c.body));
    EXPECT_EQ(Call("fetch_voice_favorites").error(), c.error);
    EXPECT_EQ(SetFavorite("v", true).error(), c.error);
    // Even a 401 does not sign the user out here: the command reports an expired session, but the
    // session and the stored token stay.
    EXPECT_TRUE(SignedIn());
  }
  EXPECT_EQ(service_.store->Stored(), refresh_);
  // Nothing listens on this port, so the connection is refused and no HTTP status exists; that is
  // the unreachable error, not one of the statuses above.
  UseManager(service_.Manager(std::string(testing::kTestBase), service_.ClientTo(testing::ClosedPort())));
  SignIn();
  EXPECT_EQ(Call("fetch_voice_favorites").error(),
            "Unable to reach the account service. Check your connection and try again.");
}

TEST_F(AccountPages, ProfileOpensTheHandoffAddress) {
  SignIn();
  base::Json reply = base::Json::object();
  reply["token"] = handoff_;
  service_.web.Reply(std::string(kHandoffPath), MakeReply(200, base::CompactJson(reply)));
  auto out = Call("auth_open_profile");
  // The page gets null, not the address, because the address carries the hand-off token.
  EXPECT_EQ(out.json, "null");
  // In the query the plus becomes %2B, the slash %2F, the space a plus and the accented letter
  // %C3%A9. Left raw, the plus would be read back as a space.
  EXPECT_EQ(service_.opener->Opened(),
            std::vector<std::string>{"https://account.test.invalid/account/handoff/"
                                     "?token=hand%2Boff%2Ftok+en%C3%A9&next=%2Faccount%2Fprofile%2F"});
  const auto requests = service_.web.Requests(std::string(kHandoffPath));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer " + access_);
  EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(AccountPages, FailedHandoffOpensThePlainPage) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> warnings;
  };
  const std::string unrecognized = "[auth] unrecognized response from https://account.test.invalid/api/auth/desktop/web-handoff: ";
  // A failed status logs the fallback alone. A 200 without a usable token logs two warnings, first
  // the parser's and then the fallback. The columns are those of the closing brackets:
  // {"other":"t"} is 13 characters long and ["a","b"] is 9.
  const Case cases[] = {
      {500, "", {kFallback + "HTTP 500 Internal Server Error"}},
      {401, R"({"error":"x"})", {kFallback + "HTTP 401 Unauthorized"}},
      {200, R"({"other":"t"})", {unrecognized + "missing field `token` at line 1, column 13", kFallback + kUnrecognized}},
      {200, R"(["a","b"])", {unrecognized + "invalid length 2, expected a sequence of 1 element at line 1, column 9",
                             kFallback + kUnrecognized}},
  };
  SignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.web.Reply(std::string(kHandoffPath), MakeReply(c.status, c.body));
    // The opener's list grows across the cases, so each one is checked as a single new entry at
    // the end.
    const std::size_t opened = service_.opener->Opened().size();
    const std::size_t lines = logs_.Records().size();
    EXPECT_EQ(Call("auth_open_profile").json, "null");
    ASSERT_EQ(service_.opener->Opened().size(), opened + 1);
    EXPECT_EQ(service_.opener->Opened().back(), kProfile);
    EXPECT_EQ(Warnings(lines), c.warnings);
    // A refused hand-off, 401 included, must not end the session.
    EXPECT_TRUE(SignedIn());
  }
}

TEST_F(AccountPages, ProfilePathReplacesTheBasePath) {
  // Path, query and fragment of the base are dropped and the origin is kept. Nobody is signed in,
  // so this is the plain page.
  UseManager(service_.Manager("https://account.test.invalid/base/x?q=1#f"));
  ASSERT_TRUE(Call("auth_open_profile").ok);
  EXPECT_EQ(service_.opener->Opened(), std::vector<std::string>{kProfile});
  auto base = base::Url::Parse("https://account.test.invalid/base/?q#f");
  ASSERT_TRUE(base);
  // Tests the address builder directly: the base's own "?q" must not end up beside the token.
  EXPECT_EQ(WebHandoffAddress(*base, "T", "/account/profile/").value(),
            "https://account.test.invalid/account/handoff/?token=T&next=%2Faccount%2Fprofile%2F");
}

TEST_F(AccountPages, OpenerFailureFailsTheCommand) {
  // Stays set for both calls below, so the failure is seen once with the plain page and once with
  // the hand-off address. Here there is no fallback: the command itself fails.
  service_.opener->answer = base::Fail("xdg-open exited with status 4");
  EXPECT_EQ(Call("auth_open_profile").error(), "Unable to open your browser: xdg-open exited with status 4");
  SignIn();
  base::Json reply = base::Json::object();
  reply["token"] = handoff_;
  service_.web.Reply(std::string(kHandoffPath), MakeReply(200, base::CompactJson(reply)));
  // The same sentence as for the plain page; it names the opener's failure and leaves out the
  // address with its token.
  EXPECT_EQ(Call("auth_open_profile").error(), "Unable to open your browser: xdg-open exited with status 4");
}

// A fake xdg-open first on PATH: writes each argument on a line of its own
// to the file $FAKE_OPEN_LOG, then exits with $FAKE_OPEN_STATUS.
class XdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = scratch_.File("bin/xdg-open");
    ::mkdir(scratch_.File("bin").c_str(), 0700);
    // Writes the argument count before the arguments, and does so before sleeping, so the log
    // exists even while the script is still running.
    qm::testkit::WriteFile(script,
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$#\" \"$@\" > \"$FAKE_OPEN_LOG\"\n"
                           "[ -n \"$FAKE_OPEN_SLEEP\" ] && sleep \"$FAKE_OPEN_SLEEP\"\n"
                           "exit \"${FAKE_OPEN_STATUS:-0}\"\n");
    ::chmod(script.c_str(), 0700);
    // The fake directory comes first so that its xdg-open wins; the system directories stay
    // because the script finds `sleep` through PATH.
    env_.Set("PATH", scratch_.File("bin") + ":/usr/bin:/bin");
    env_.Set("FAKE_OPEN_LOG", scratch_.File("args"));
  }
  qm::testkit::ScratchDir scratch_{"qm-open"};
  qm::shell::testing::EnvGuard env_;
};

TEST_F(XdgOpen, PassesTheUrlAsOneArgument) {
  // Spaces, quotes, ampersands and command substitutions would be split or expanded if the address
  // passed through a shell unquoted.
  const std::string url = "https://h.example/a b?x=1&y='$(touch pwned)';z`id`";
  ASSERT_TRUE(XdgOpener().Open(url));
  // The leading 1 is the argument count, which shows that the address arrived whole despite its
  // space.
  EXPECT_EQ(qm::testkit::ReadFile(scratch_.File("args")), "1\n" + url + "\n");
  EXPECT_NE(::access(scratch_.File("pwned").c_str(), F_OK), 0);
}

TEST_F(XdgOpen, FailuresNameTheOpenerNotTheUrl) {
  const std::string url = "https://h.example/account/handoff/?token=secret-token";
  env_.Set("FAKE_OPEN_STATUS", "3");
  auto failed = XdgOpener().Open(url);
  ASSERT_FALSE(failed);
  // Compared in full, so an address or token added to the message would fail the test.
  EXPECT_EQ(failed.error(), "xdg-open exited with status 3");
  // A directory that does not exist, with no system directories after it, so that a real xdg-open
  // on the machine is not found either.
  env_.Set("PATH", scratch_.File("none"));
  auto missing = XdgOpener().Open(url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open could not be started: No such file or directory (os error 2)");
}

TEST_F(XdgOpen, OpenerStillRunningCountsAsOpened) {
  // The script would end with status 3 after two seconds. Open waits 200 milliseconds, finds it
  // still running and reports success; had it waited for the end, it would have failed. The time
  // limit below checks that it returned before the script was done.
  env_.Set("FAKE_OPEN_SLEEP", "2");
  env_.Set("FAKE_OPEN_STATUS", "3");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(XdgOpener(std::chrono::milliseconds(200)).Open("https://h.example/"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qm::shell::auth
