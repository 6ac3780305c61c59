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


// What each command puts on the wire: the request's exact bytes (fields at
// their defaults absent), for each case of its table.
TEST_F(SoundboardCommands, RequestsOnTheWire) {
  UseFake();
  auto id_bool = [](std::uint64_t id, bool value) {
    rudadazo::SoundBoardIdBoolRequest2 r;
    r.set_id(id);
    r.set_value(value);
    return r.SerializeAsString();
  };
  auto volume = [](std::uint64_t id, float v) {
    rudadazo::SoundBoardVolumeRequest2 r;
    r.set_id(id);
    r.set_volume(v);
    return r.SerializeAsString();
  };
  auto group = [](float v) {
    rudadazo::FloatValueRequest2 r;
    r.set_value(v);
    return r.SerializeAsString();
  };
  auto seek = [](std::uint64_t id, std::uint32_t v) {
    rudadazo::SoundBoardIdU32Request2 r;
    r.set_id(id);
    r.set_value(v);
    return r.SerializeAsString();
  };
  auto range = [](std::uint64_t id, std::uint32_t a, std::uint32_t b) {
    rudadazo::SoundBoardRangeRequest2 r;
    r.set_id(id);
    r.set_start_ms(a);
    r.set_end_ms(b);
    return r.SerializeAsString();
  };
  auto id_only = [](std::uint64_t id) {
    rudadazo::SoundBoardIdRequest2 r;
    r.set_id(id);
    return r.SerializeAsString();
  };
  const struct {
    std::string_view name;
    std::string_view args;
    std::string method;
    std::string request;
  } cases[] = {
      {"soundboard_stop_all", R"({"soundId":"x"})", "SoundBoardStopAll2", ""},
      {"soundboard_stop_others", R"({"soundId":"18446744073709551615"})", "SoundBoardStopOthers2",
       id_only(18446744073709551615ull)},
      {"soundboard_loop", R"({"soundId":"7","enabled":true})", "SoundBoardLoop2", id_bool(7, true)},
      {"soundboard_loop", R"({"soundId":"0","enabled":false})", "SoundBoardLoop2", ""},
      {"soundboard_pause", R"({"soundId":"+7","paused":false})", "SoundBoardPause2", std::string("\x08\x07", 2)},
      {"soundboard_pause", R"({"soundId":"7","paused":true})", "SoundBoardPause2", id_bool(7, true)},
      {"soundboard_mute_micphone", R"({"soundId":"+7","muted":true})", "SoundBoardMuteMicphone2", id_bool(7, true)},
      {"soundboard_volume", R"({"soundId":"5","volume":250})", "SoundBoardVolume2", volume(5, 100)},
      {"soundboard_volume", R"({"soundId":"5","volume":-3})", "SoundBoardVolume2", id_only(5)},
      {"soundboard_volume", R"({"soundId":"5","volume":37.5})", "SoundBoardVolume2", volume(5, 37.5f)},
      {"soundboard_volume", R"({"soundId":"5","volume":1e300})", "SoundBoardVolume2", volume(5, 100)},
      {"soundboard_group_volume", R"({"volume":150})", "SoundBoardGroupVolume2", group(100)},
      {"soundboard_group_volume", R"({"volume":-5})", "SoundBoardGroupVolume2", ""},
      {"soundboard_group_volume", R"({"volume":0})", "SoundBoardGroupVolume2", ""},
      {"soundboard_group_volume", R"({"volume":80})", "SoundBoardGroupVolume2", group(80)},
      {"soundboard_group_volume", R"({"volume":37.5})", "SoundBoardGroupVolume2", group(37.5f)},
      {"soundboard_group_volume", R"({"volume":1e300})", "SoundBoardGroupVolume2", group(100)},
      {"soundboard_group_volume", R"({"volume":-1e300})", "SoundBoardGroupVolume2", ""},
      {"soundboard_seek", R"({"soundId":"7","posMs":0})", "SoundBoardSeek2", id_only(7)},
      {"soundboard_seek", R"({"soundId":"7","posMs":4294967295})", "SoundBoardSeek2", seek(7, 4294967295u)},
      {"soundboard_range", R"({"soundId":"9","startMs":5000,"endMs":1000})", "SoundBoardRange2",
       range(9, 5000, 1000)},
      {"soundboard_range", R"({"soundId":"9","startMs":0,"endMs":0})", "SoundBoardRange2", id_only(9)},
      {"soundboard_get_dot", R"({"soundId":"+12"})", "SoundBoardGetDot2", id_only(12)},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto out = Call(c.name, c.args);
    ASSERT_TRUE(out.ok) << c.name << " " << c.args << ": " << out.json;
    const auto calls = fake_.Calls();
    ASSERT_EQ(calls.size(), ++n) << c.args;
    EXPECT_EQ(calls.back().method, c.method) << c.args;
    EXPECT_EQ(calls.back().request, c.request) << c.name << " " << c.args;
  }
}

// Arguments are decoded by their kinds, all before the id is parsed; a
// refused one makes no call.
TEST_F(SoundboardCommands, ArgumentKindsAndDecodeOrder) {
  UseFake();
  const struct {
    std::string_view name;
    std::string_view args;
    std::string_view key;
  } cases[] = {
      {"soundboard_seek", R"({"soundId":"7","posMs":-1})", "posMs"},
      {"soundboard_seek", R"({"soundId":"7","posMs":1.5})", "posMs"},
      {"soundboard_seek", R"({"soundId":"7","posMs":1500.0})", "posMs"},
      {"soundboard_seek", R"({"soundId":"7","posMs":1e3})", "posMs"},
      {"soundboard_seek", R"({"soundId":"7","posMs":"1500"})", "posMs"},
      {"soundboard_seek", R"({"soundId":"7","posMs":4294967296})", "posMs"},
      {"soundboard_seek", R"({"soundId":"abc"})", "posMs"},
      {"soundboard_range", R"({"soundId":"7","startMs":"1","endMs":"x"})", "startMs"},
      {"soundboard_range", R"({"soundId":"7","startMs":1,"endMs":-1})", "endMs"},
      {"soundboard_volume", R"({"soundId":"abc","volume":"loud"})", "volume"},
      {"soundboard_volume", R"({"soundId":"5","volume":null})", "volume"},
      {"soundboard_volume", R"({"soundId":"5","volume":true})", "volume"},
      {"soundboard_group_volume", R"({})", "volume"},
      {"soundboard_group_volume", R"({"volume":"50"})", "volume"},
      {"soundboard_loop", R"({"soundId":"7"})", "enabled"},
      {"soundboard_loop", R"({"soundId":"7","enabled":null})", "enabled"},
      {"soundboard_loop", R"({"soundId":"abc","enabled":"true"})", "enabled"},
      {"soundboard_pause", R"({"soundId":"7","paused":1})", "paused"},
      {"soundboard_mute_micphone", R"({"soundId":"7","muted":1})", "muted"},
      {"soundboard_stop_others", R"({"soundId":7})", "soundId"},
  };
  for (const auto& c : cases) {
    auto out = Call(c.name, c.args);
    EXPECT_FALSE(out.ok) << c.args;
    const std::string prefix = "invalid args `" + std::string(c.key) + "` for command `" + std::string(c.name) + "`: ";
    EXPECT_EQ(out.error().rfind(prefix, 0), 0u) << c.args << " -> " << out.error();
  }
  EXPECT_EQ(Call("soundboard_group_volume", "{}").error(),
            "invalid args `volume` for command `soundboard_group_volume`: command soundboard_group_volume missing "
            "required key volume");
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(SoundboardCommands, PositionQueryPassesTheReplyThrough) {
  UseFake();
  rudadazo::SoundBoardDotReply2 dot;
  dot.set_code((1ull << 60) | 1);
  dot.set_start_ms(10);
  dot.set_end_ms(2999);
  dot.set_pos_ms(4294967295u);
  fake_.Script("SoundBoardGetDot2", FakeReply::Ok(dot.SerializeAsString()));
  auto out = Call("soundboard_get_dot", R"({"soundId":"12"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"endpoint":")" + Endpoint() + R"(","code":)" + std::to_string(dot.code()) +
                          R"(,"rawBytes":0,"startMs":10,"endMs":2999,"posMs":4294967295})");
  auto empty = Call("soundboard_get_dot", R"({"soundId":"12"})");
  EXPECT_EQ(empty.json,
            R"({"endpoint":")" + Endpoint() + R"(","code":0,"rawBytes":0,"startMs":0,"endMs":0,"posMs":0})");
  // No reply-code warning for this command.
  EXPECT_TRUE(RpcWarnings().empty());
  fake_.Script("SoundBoardGetDot2", FakeReply::Failing(grpc::StatusCode::INTERNAL, "Missing response message."));
  auto failed = Call("soundboard_get_dot", R"({"soundId":"12"})");
  EXPECT_EQ(failed.error().rfind("SoundBoardGetDot2 RPC failed: ", 0), 0u);
  EXPECT_NE(failed.error().find("Missing response message."), std::string::npos);
}

}  // namespace
}  // namespace qm::shell::engine::soundboard
