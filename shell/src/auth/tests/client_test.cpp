// Requests to the fake TLS account service: what they carry, how each reply
// status ends, joining endpoints, and no reply at all.
#include <gtest/gtest.h>

#include "AuthTesting.h"
#include "shell/auth/Client.h"
#include "shell/auth/Tokens.h"
#include "shell/logging/Log.h"

namespace qm::shell::auth {
namespace {

using qm::shell::testing::FakeReply;
using qm::shell::testing::MakeReply;

// The text used when a failed reply has no usable "error" string of its own.
constexpr std::string_view kGeneral = "The account request failed. Please try again later.";
const std::string kTokenUrl = "https://account.test.invalid/api/auth/desktop/token";

// Drives the manager's token refresh, or a hand-built request, against the fake service. Tests
// plant the two values in secrets_ in requests and replies, and TearDown checks that no log line
// shows them.
class AccountClient : public ::testing::Test {
 protected:
  // Trace level lets the leak check see the most detailed lines as well.
  void SetUp() override { logging::SetFilter(logging::LogFilter{logging::Level::Trace, {}}); }
  void TearDown() override {
    EXPECT_EQ(testing::Leaks(logs_, secrets_), std::vector<std::string>());
    logging::SetFilter(logging::LogFilter{});
  }

  // Joins target and message, so one comparison covers where a warning was logged and what it
  // said.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.level == logging::Level::Warn) out.push_back(r.target + " " + r.message);
    }
    return out;
  }

  qm::shell::testing::LogCapture logs_;
  testing::AccountService service_;
  std::vector<std::string> secrets_{"refresh-secret", "access-secret"};
};

TEST_F(AccountClient, RefreshCarriesAgentTypeAndGrantWithoutBearer) {
  // The reply is a plain failure because only the request matters here; no tokens have to be
  // applied.
  service_.web.Reply("/api/auth/desktop/token", MakeReply(503));
  auto manager = service_.Manager();
  EXPECT_FALSE(manager->RefreshTokens("refresh-secret"));
  auto requests = service_.web.Requests("/api/auth/desktop/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("user-agent"), "Quillmere/1.0.0");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("authorization"), "");
  EXPECT_EQ(requests[0].Header("host"), "account.test.invalid");
  // Compared as text, so the order of the fields is fixed along with their values.
  EXPECT_EQ(requests[0].body, R"({"grant_type":"refresh_token","refresh_token":"refresh-secret"})");
}

// SetJsonBody keeps a content type that was set before it, here text/plain, and adds the JSON body
// all the same. The token is hidden in the request's description but sent in full.
TEST_F(AccountClient, BearerHeaderIsOneBlankAndSensitive) {
  service_.web.Reply("/echo", MakeReply(204));
  http::Request request = http::RequestForUrl(service_.ClientTo(service_.web.port()), http::Method::Post,
                                              "https://account.test.invalid/echo");
  request.SetHeader("Content-Type", "text/plain");
  WithBearerToken(request, "access-secret");
  SetJsonBody(request, AuthorizationCodeGrant("code-1", "verifier-1"));
  EXPECT_EQ(request.Describe(),
            "POST https://account.test.invalid/echo [Content-Type: text/plain, Authorization: <redacted>]");
  auto reply = SendAccountRequest(request, false);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  auto requests = service_.web.Requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer access-secret");
  EXPECT_EQ(requests[0].Header("content-type"), "text/plain");
  EXPECT_EQ(requests[0].body, R"({"grant_type":"authorization_code","code":"code-1","code_verifier":"verifier-1"})");
}

// A control character is not allowed in a header value. The first error sticks to the request:
// later valid calls neither clear nor replace it, and sending fails before anything reaches the
// service.
TEST_F(AccountClient, InvalidHeaderValueFailsTheRequestForGood) {
  http::Request request = http::RequestForUrl(service_.ClientTo(service_.web.port()), http::Method::Post,
                                              "https://account.test.invalid/echo");
  WithBearerToken(request, "access-secret\x01");
  ASSERT_TRUE(request.error());
  const std::string first = *request.error();
  request.SetHeader("X-Later", "fine");
  SetJsonBody(request, base::Json::object());
  EXPECT_EQ(request.error(), first);
  // The error may end up in a log or message, so it must not quote the refused value.
  EXPECT_EQ(first.find("access-secret"), std::string::npos);
  EXPECT_FALSE(SendAccountRequest(request));
  EXPECT_TRUE(service_.web.Requests().empty());
}

TEST_F(AccountClient, EachStatusEndsAsItsMessage) {
  struct Case {
    int status;
    std::string body;
    AccountError error;
  };
  // 401, 429 and 503 have fixed messages that ignore the body, and 401 alone sets the flag. For
  // other failures the body's "error" string is shown, even an empty one. A null, a number, a
  // repeated key or a body that is not a JSON object gives the general text.
  const Case cases[] = {
      {401, R"({"error":"Token revoked."})", {"Your session has expired. Please sign in again.", true}},
      {429, R"({"error":"Slow down."})", {"Too many requests. Please try again later.", false}},
      {503, R"({"error":"Maintenance."})",
       {"The account service is temporarily unavailable. Please try again later.", false}},
      {400, R"({"error":"Bad grant."})", {"Bad grant.", false}},
      {400, R"({"error":""})", {"", false}},
      {400, R"({"error":null})", {std::string(kGeneral), false}},
      {400, R"({"detail":"x"})", {std::string(kGeneral), false}},
      {400, R"({"error":5})", {std::string(kGeneral), false}},
      {400, R"({"error":"a","error":"b"})", {std::string(kGeneral), false}},
      {500, "<html><body>Oops</body></html>", {std::string(kGeneral), false}},
      {500, R"(["Bad grant."])", {std::string(kGeneral), false}},
      {500, "", {std::string(kGeneral), false}},
      {302, "", {std::string(kGeneral), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service_.web.Reply("/api/auth/desktop/token", MakeReply(c.status, c.body));
    auto manager = service_.Manager();
    auto refreshed = manager->RefreshTokens("refresh-secret");
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), c.error);
  }
  // Failure statuses are ordinary outcomes and log no warning, unlike a success that cannot be
  // read.
  EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(AccountClient, SuccessThatIsNotATokenReplyIsLoggedOnceWithoutTheBody) {
  // The missing comma before "x" makes the body invalid JSON, right behind a token that the parser
  // has already read.
  service_.web.Reply("/api/auth/desktop/token", MakeReply(200, R"({"access_token":"access-secret" "x"})"));
  auto manager = service_.Manager();
  auto refreshed = manager->RefreshTokens("refresh-secret");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), UnrecognizedResponseError());
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("quillmere_desk_lib::auth [auth] unrecognized response from " + kTokenUrl + ": ", 0), 0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("line 1"), std::string::npos) << warnings[0];
  // The unreadable reply leaves no trace in the manager: no session state is set and the token
  // store is not touched.
  EXPECT_EQ(manager->SessionState(), std::nullopt);
  EXPECT_TRUE(service_.store->Calls().empty());
}

TEST_F(AccountClient, ParserTextQuotingTheBodyIsLeftOut) {
  // Three ways for a parser to quote what it read: a bad escape, a raw control character inside a
  // string, and valid JSON with text where a number belongs. TearDown makes the real check, that
  // the secret is in no log line.
  const std::string bodies[] = {
      R"({"access_token":"access-secret\q"})",
      "{\"access_token\":\"access-secret\x01\"}",
      R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":"access-secret"})",
  };
  for (const auto& body : bodies) {
    service_.web.Reply("/api/auth/desktop/token", MakeReply(200, body));
    auto manager = service_.Manager();
    EXPECT_EQ(manager->RefreshTokens("refresh-secret").error(), UnrecognizedResponseError());
  }
  // One warning for each body, so leaving out the parser's text does not silence the report.
  EXPECT_EQ(Warnings().size(), 3u);
}

TEST_F(AccountClient, EndpointsReplaceTheBasePath) {
  struct Case {
    std::string base, joined;
  };
  const Case cases[] = {
      {"https://account.test.invalid", "https://account.test.invalid/api/auth/desktop/logout"},
      {"https://account.test.invalid/prefix/deeper?x=1#f", "https://account.test.invalid/api/auth/desktop/logout"},
      {"https://account.test.invalid:8443/p/", "https://account.test.invalid:8443/api/auth/desktop/logout"},
  };
  for (const auto& c : cases) {
    auto base = base::Url::Parse(c.base);
    ASSERT_TRUE(base);
    auto joined = AccountUrl(*base, "/api/auth/desktop/logout");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined.value(), c.joined);
  }
  // A mailto URL parses but has no host or path to join to, so the failure must come from
  // AccountUrl.
  auto opaque = base::Url::Parse("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(AccountUrl(*opaque, "/api/auth/desktop/logout").error(), kInvalidUrlMessage);

  // The same rule seen through the manager: with a base path set, the request still arrives at the
  // bare endpoint.
  service_.web.Reply("/api/auth/desktop/token", MakeReply(503));
  auto manager = service_.Manager("https://account.test.invalid/prefix/deeper");
  EXPECT_FALSE(manager->RefreshTokens("refresh-secret"));
  EXPECT_EQ(service_.web.Requests("/api/auth/desktop/token").size(), 1u);
}

TEST_F(AccountClient, NoReplyAndNonHttpsAreUnreachable) {
  // Plain http would be answered, by this service.
  qm::shell::testing::FakeWebService plain;
  // 429 has a message of its own. If a plain http request got through, the error would differ from
  // UnreachableError() and the case would fail.
  plain.Fallback([](const qm::shell::testing::FakeRequest&) { return MakeReply(429); });
  service_.web.Reply("/api/auth/desktop/token",
                     MakeReply(307, "", {{"Location", "http://account.test.invalid/api/auth/desktop/token"}}));
  struct Case {
    std::string name;
    std::string base;
    int port;
  };
  // Nothing listens on the first port. The second case starts on https and is sent to http by the
  // 307 above; the third is http from the start. All end as unreachable.
  const Case cases[] = {
      {"closed port", std::string(testing::kTestBase), testing::ClosedPort()},
      {"redirect to http", std::string(testing::kTestBase), service_.web.port()},
      {"http base", "http://account.test.invalid", service_.web.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = service_.Manager(c.base, service_.ClientTo(c.port, plain.port()));
    auto refreshed = manager->RefreshTokens("refresh-secret");
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), UnreachableError());
  }
  // The matching error is not enough: this shows that the refresh token did not leave over plain
  // http before the failure.
  EXPECT_TRUE(plain.Requests().empty());
}

// The counterpart to the refused redirect to http. The 429 is set only at /moved, so its message
// proves that the redirect was followed.
TEST_F(AccountClient, HttpsRedirectIsFollowed) {
  service_.web.Reply("/api/auth/desktop/token",
                     MakeReply(307, "", {{"Location", "https://account.test.invalid/moved"}}));
  service_.web.Reply("/moved", MakeReply(429));
  auto manager = service_.Manager();
  EXPECT_EQ(manager->RefreshTokens("refresh-secret").error().message, "Too many requests. Please try again later.");
}

}  // namespace
}  // namespace qm::shell::auth
