// Sending the report to a fake TLS account service: the body and its size
// limit, the bearer token, the answers, the deadline, and the command.
#include "shell/feedback/Submit.h"

#include <gtest/gtest.h>

#include <chrono>

#include "AuthTesting.h"
#include "shell/auth/Tokens.h"
#include "shell/base/JsonReader.h"
#include "shell/commands/testing/Harness.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::feedback {
namespace {

using base::Json;
using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::MakeReply;
using namespace std::chrono_literals;

const std::string kPath(kFeedbackPath);

// Each test gets its own fake service and manager. The manager is declared after the service and
// so is destroyed first, while the service still exists. The feedback path answers with success
// until a test sets another reply.
class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = service_.Manager();
    ASSERT_TRUE(manager_);
    service_.web.Reply(kPath, MakeReply(200, R"({"ok":true,"id":"fb-1"})"));
  }
  // `left` is the token's remaining life in seconds: 3600 gives a token that is used as it is, 30
  // one that is due for a refresh.
  void SignIn(std::uint64_t left) {
    auto applied = auth::ApplyTokenResponse(*manager_, auth::TokenResponse{Token(), "refresh-0", "bearer", left});
    ASSERT_TRUE(applied) << applied.error();
  }
  // Built anew on each call. BearerOnlyWithAFreshToken compares a later call with the header sent,
  // so equal arguments have to give equal tokens.
  static std::string Token() { return auth::testing::AccessToken("u-1", "a@b.c"); }
  std::vector<FakeRequest> Sent() const { return service_.web.Requests(kPath); }

  auth::testing::AccountService service_;
  std::unique_ptr<auth::AuthManager> manager_;
};

TEST_F(Submit, BodyIsCompactSortedUtf8) {
  const Json report = Json::parse(R"({"b":1,"a":{"z":"Grüße","c":[{"y":1,"x":2}]}})");
  auto answer = SendFeedback(*manager_, report);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(base::JsonValue(answer.value()), base::JsonValue::parse(R"({"ok":true,"id":"fb-1"})"));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].method, "POST");
  // The literal is split after \x9F because the e that follows is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(Sent()[0].body,
            "{\"a\":{\"c\":[{\"x\":2,\"y\":1}],\"z\":\"Gr\xC3\xBC\xC3\x9F"
            "e\"},\"b\":1}");
  EXPECT_EQ(Sent()[0].Header("content-type"), "application/json");
  EXPECT_EQ(Sent()[0].Header("authorization"), "");
}

TEST_F(Submit, SizeLimitCountsTheExactBody) {
  // {"d":"..."} is 8 bytes around the text; "é" is two.
  const std::string fill(kMaxFeedbackBytes - 8 - 2, 'x');
  // The fill is ten bytes short of the limit; two for é and eight of JSON reach it exactly, which
  // is still accepted. Counting characters instead of bytes would come out one too low.
  auto exact = SendFeedback(*manager_, Json{{"d", fill + "\xC3\xA9"}});
  ASSERT_TRUE(exact.ok()) << exact.error();
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].body.size(), kMaxFeedbackBytes);

  SignIn(10);  // a refresh would be due: a refused report must not start one
  service_.web.ClearRequests();
  auto over = SendFeedback(*manager_, Json{{"d", fill + "\xC3\xA9"
                                                        "x"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Feedback is too large.");
  // Asking without a path covers the token endpoint too, so this also proves that no refresh went
  // out.
  EXPECT_TRUE(service_.web.Requests().empty());
}

TEST_F(Submit, BearerOnlyWithAFreshToken) {
  SignIn(3600);
  ASSERT_TRUE(SendFeedback(*manager_, Json::object()).ok());
  EXPECT_EQ(Sent().back().Header("authorization"), "Bearer " + Token());

  // Expiring within a minute and the refresh refused: sent without.
  SignIn(30);
  service_.web.Reply(std::string(auth::kTokenPath), MakeReply(500, "{}"));
  ASSERT_TRUE(SendFeedback(*manager_, Json::object()).ok());
  EXPECT_EQ(Sent().back().Header("authorization"), "");
  // Proves that a refresh was tried; the missing header alone would look the same if the old token
  // had simply been dropped.
  EXPECT_FALSE(service_.web.Requests(std::string(auth::kTokenPath)).empty());
}

TEST_F(Submit, AnswersByStatus) {
  const std::string kGeneral = "The account request failed. Please try again later.";
  const std::string kUnrecognized = "The account service returned an unrecognized response.";
  // A 2xx with valid JSON of any kind is returned whole; a 2xx without it is an error and logs a
  // warning. For a 400 a string in "error" is shown as it is, while null, another key or broken
  // JSON falls back to kGeneral. 401, 429 and 503 have fixed texts, so "custom" must not appear.
  const struct {
    FakeReply reply;
    std::optional<std::string> value;  // the answer's JSON on success
    std::string error;
    bool warns = false;
  } cases[] = {
      {MakeReply(200, "[]"), "[]", ""},
      {MakeReply(201, "true"), "true", ""},
      {MakeReply(200, R"({"ok":true,"id":"r-9","extra":[1]})"), R"({"ok":true,"id":"r-9","extra":[1]})", ""},
      {MakeReply(204), std::nullopt, kUnrecognized, true},
      {MakeReply(200, ""), std::nullopt, kUnrecognized, true},
      {MakeReply(200, "{} trailing"), std::nullopt, kUnrecognized, true},
      {MakeReply(400, R"({"error":"Description too short."})"), std::nullopt, "Description too short."},
      {MakeReply(400, R"({"error":null})"), std::nullopt, kGeneral},
      {MakeReply(422, R"({"message":"x"})"), std::nullopt, kGeneral},
      {MakeReply(400, "not json"), std::nullopt, kGeneral},
      {MakeReply(401, R"({"error":"custom"})"), std::nullopt, "Your session has expired. Please sign in again."},
      {MakeReply(429, R"({"error":"custom"})"), std::nullopt, "Too many requests. Please try again later."},
      {MakeReply(503, R"({"error":"custom"})"), std::nullopt,
       "The account service is temporarily unavailable. Please try again later."},
  };
  SignIn(3600);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    service_.web.Reply(kPath, c.reply);
    // Created anew for each case, so a warning logged for one case is not counted for the next.
    qm::shell::testing::LogCapture logs;
    auto answer = SendFeedback(*manager_, Json::object());
    if (c.value) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(base::JsonValue(answer.value()), base::JsonValue::parse(*c.value));
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
    }
    bool warned = false;
    for (const auto& r : logs.Records()) {
      // Only the level and the text up to the URL are compared; the detail after it is left open.
      if (r.level == logging::Level::Warn &&
          r.message.starts_with("[auth] unrecognized response from https://account.test.invalid" + kPath + ": ")) {
        warned = true;
      }
    }
    EXPECT_EQ(warned, c.warns);
    EXPECT_TRUE(manager_->SessionState().has_value());  // a 401 signs nobody out
  }
}

TEST_F(Submit, StalledOrUnreachableServiceFailsAtTheDeadline) {
  FakeReply stalled = MakeReply(200, R"({"ok":true})");
  stalled.stall_after = 0;
  service_.web.Reply(kPath, stalled);
  const auto started = std::chrono::steady_clock::now();
  // The 700 ms is the deadline under test. The 5 s bound above it is wide, so a slow machine does
  // not fail the test.
  auto answer = SendFeedback(*manager_, Json::object(), 700ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Unable to reach the account service. Check your connection and try again.");
  service_.web.ReleaseStalls();

  // A refused connection has to read the same to the user as a timeout, hence the comparison with
  // the first answer.
  auto closed = service_.Manager(std::string(auth::testing::kTestBase), service_.ClientTo(auth::testing::ClosedPort()));
  auto unreachable = SendFeedback(*closed, Json::object());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), answer.error());
}

TEST_F(Submit, CommandBuildsThenSends) {
  commands::testing::Harness harness;
  FeedbackSources sources;
  // The probe supplies only the "os" part, so "source" and the microphone status checked below
  // must come from the command's own report building.
  sources.probe = [](const std::optional<std::string>&) { return Json{{"os", {{"name", "Linux"}}}}; };
  sources.telemetry = [] { return Json::object(); };
  ASSERT_TRUE(BindFeedbackCommands(harness.table, *manager_, sources));

  auto out = harness.Call("submit_feedback", Json::parse(R"({"payload":{"description":"It crackles a lot."}})"));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(base::JsonValue(out.value()), base::JsonValue::parse(R"({"ok":true,"id":"fb-1"})"));
  ASSERT_EQ(Sent().size(), 1u);
  const Json body = Json::parse(Sent()[0].body);
  EXPECT_EQ(body["description"], "It crackles a lot.");
  EXPECT_EQ(body["computer_info"]["source"], "native");
  EXPECT_EQ(body["computer_info"]["os"]["name"], "Linux");
  EXPECT_EQ(body["computer_info"]["microphone_devices"]["status"], "engine_unavailable");
  EXPECT_EQ(body["version_info"]["runtime"], "desk");

  // A payload that is not an object is refused before anything is sent, so the request count stays
  // at 1.
  auto refused = harness.Call("submit_feedback", Json::parse(R"({"payload":[1]})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace qm::shell::feedback
