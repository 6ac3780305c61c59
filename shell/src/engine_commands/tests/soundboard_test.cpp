// The soundboard commands through the dispatcher, against the in-process
// fake engine.
#include "shell/engine_commands/Soundboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "rudadazo.pb.h"
#include "shell/commands/testing/Harness.h"
#include "shell/engine/Client.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/FakeEngine.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine::soundboard {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeEngineService;
using testing::FakeReply;

std::string CodeReply(std::uint64_t code) {
  rudadazo::CommandReply2 reply;
  reply.set_code(code);
  return reply.SerializeAsString();
}

// One clock for the whole binary, moved on per test so the throttling of
// earlier tests never holds back a line.
testing::FakeClock& Clock() {
  static auto* clock = new testing::FakeClock();
  return *clock;
}

class SoundboardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock().Advance(1h);
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    InvalidateChannel();
    ASSERT_TRUE(BindSoundboardCommands(harness_.table));
  }
  void TearDown() override { InvalidateChannel(); }

  void UseFake() {
    ASSERT_TRUE(fake_.Running());
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(fake_.Port()); }

  commands::testing::Outcome Call(std::string_view name, std::string_view args) {
    return harness_.Call(name, Json::parse(args));
  }

  std::vector<std::string> RpcWarnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.target == kRpcTarget && r.level == logging::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  testing::LogCapture logs_;
  FakeEngineService fake_;
  commands::testing::Harness harness_;
};

TEST_F(SoundboardCommands, StopAnswersTheEngineResult) {
  UseFake();
  auto out = Call("soundboard_stop", R"({"soundId":"42"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"endpoint":")" + Endpoint() + R"(","code":0,"codeText":"0"})");
  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "SoundBoardStop2");
  rudadazo::SoundBoardIdRequest2 request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.id(), 42u);
  EXPECT_TRUE(RpcWarnings().empty());
}

TEST_F(SoundboardCommands, SoundIdRule) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
    std::string reason;
  } cases[] = {
      {"42", 42, ""},
      {"+042", 42, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" 42", std::nullopt, "invalid digit found in string"},
      {"42 ", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"4.2", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto id = ParseSoundId(c.text);
    if (c.id) {
      ASSERT_TRUE(id) << c.text << ": " << id.error();
      EXPECT_EQ(id.value(), *c.id) << c.text;
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error(), "Invalid soundboard id " + c.text + ": " + c.reason);
    }
  }
}

TEST_F(SoundboardCommands, BadIdsAndArgumentsMakeNoCall) {
  UseFake();
  const struct {
    std::string_view name;
    std::string_view args;
    std::string error;
  } cases[] = {
      {"soundboard_stop", R"({"soundId":" 42"})", "Invalid soundboard id  42: invalid digit found in string"},
      {"soundboard_stop", R"({"soundId":"-1"})", "Invalid soundboard id -1: invalid digit found in string"},
      {"soundboard_stop", R"({"soundId":"4.2"})", "Invalid soundboard id 4.2: invalid digit found in string"},
      {"soundboard_stop", R"({"soundId":""})", "Invalid soundboard id : cannot parse integer from empty string"},
      {"soundboard_stop", R"({"soundId":"18446744073709551616"})",
       "Invalid soundboard id 18446744073709551616: number too large to fit in target type"},
      {"soundboard_stop", R"({})",
       "invalid args `soundId` for command `soundboard_stop`: command soundboard_stop missing required key soundId"},
      {"soundboard_get_dot", R"({"soundId":"12a"})", "Invalid soundboard id 12a: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto out = Call(c.name, c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.error(), c.error);
  }
  // A number where a string is due: the framework's sentence, naming the key.
  auto number = Call("soundboard_stop", R"({"soundId":42})");
  EXPECT_FALSE(number.ok);
  EXPECT_EQ(number.error().rfind("invalid args `soundId` for command `soundboard_stop`: ", 0), 0u) << number.error();
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(RpcWarnings().empty());
}

TEST_F(SoundboardCommands, EngineAbsentAnswersQuicklyAndLogsOncePerTenSeconds) {
  const int port = testing::FreeLoopbackPort();
  env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(port));
  const std::string sentence = "Cannot connect to rudadazo at http://127.0.0.1:" + std::to_string(port) + ": transport error";
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = Call("soundboard_stop", R"({"soundId":"1"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(out.error(), sentence);
  }
  EXPECT_EQ(RpcWarnings(), std::vector<std::string>{sentence});
}

TEST_F(SoundboardCommands, FailedCallsDropTheChannelForThreeCodes) {
  UseFake();
  const struct {
    grpc::StatusCode code;
    bool dropped;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::CANCELLED, true},
      {grpc::StatusCode::UNKNOWN, true},
      {grpc::StatusCode::INTERNAL, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Call("soundboard_stop_all", "{}").ok);  // a cached channel
    const auto before = fake_.Connections();
    fake_.Script("SoundBoardStop2", FakeReply::Failing(c.code, "boom"));
    auto out = Call("soundboard_stop", R"({"soundId":"3"})");
    EXPECT_EQ(out.error().rfind("SoundBoardStop2 RPC failed: status: ", 0), 0u) << out.error();
    EXPECT_NE(out.error().find("boom"), std::string::npos);
    ASSERT_TRUE(Call("soundboard_stop_all", "{}").ok);
    EXPECT_EQ(fake_.Connections(), before + (c.dropped ? 1 : 0)) << static_cast<int>(c.code);
  }
}

TEST_F(SoundboardCommands, ReplyCodesAreAnsweredAndOnlyFailureKindsLogged) {
  UseFake();
  const std::uint64_t fail = (7ull << 16) | 1;  // kind 1, line 7
  fake_.Script("SoundBoardStop2", FakeReply::Ok(CodeReply(fail)));
  fake_.Script("SoundBoardStop2", FakeReply::Ok(CodeReply(fail)));
  fake_.Script("SoundBoardStop2", FakeReply::Ok(CodeReply(4294967296ull)));
  auto first = Call("soundboard_stop", R"({"soundId":"42"})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.value()["code"], fail);
  EXPECT_EQ(first.value()["codeText"], std::to_string(fail));
  ASSERT_TRUE(Call("soundboard_stop", R"({"soundId":"42"})").ok);
  auto high = Call("soundboard_stop", R"({"soundId":"42"})");
  ASSERT_TRUE(high.ok);
  EXPECT_EQ(high.value()["codeText"], "4294967296");
  const auto warnings = RpcWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "SoundBoardStop2 returned " + ReplyCodeText(fail));
}

}  // namespace
}  // namespace qm::shell::engine::soundboard
