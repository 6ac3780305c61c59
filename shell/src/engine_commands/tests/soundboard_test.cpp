// The soundboard commands through the dispatcher, against the in-process
// fake engine.
#include "shell/engine_commands/Soundboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "rudadazo.pb.h"
#include "shell/commands/testing/Harness.h"
#include "shell/engine/Client.h"
#include "shell/engine/RequestRules.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/FakeEngine.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

#include "CommandKit.h"

namespace qm::shell::engine::soundboard {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeEngineService;
using testing::FakeReply;

using command_kit::CodeReply;

// One clock for the whole binary, moved on per test so the throttling of
// earlier tests never holds back a line.
testing::FakeClock& Clock() {
  // Allocated once on the first call and never deleted, so code that reads the clock late in the
  // process's exit still finds it alive.
  static auto* clock = new testing::FakeClock();
  return *clock;
}

// Fixture for the command tests. The scratch folder, environment, log capture, fake engine and
// command table are new for each test, while the clock and the cached engine channel belong to the
// whole process, which is why SetUp and TearDown have to reset them. The fake stays out of reach
// until a test calls UseFake, so a test can also run with no engine at all.
class SoundboardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock().Advance(1h);
    // The environment is settled before the commands are bound, so that the runtime folder and
    // token file of the machine running the tests play no part.
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    // The channel is kept between calls and would outlive a test, but each test has its own fake
    // on its own port. One left over from an earlier test would point at an engine that is gone.
    InvalidateChannel();
    // Call finds commands by name in this table. A fatal failure here keeps googletest from
    // running the test body against an unfilled table.
    ASSERT_TRUE(BindSoundboardCommands(harness_.table));
  }
  // Runs before the fixture's members are destroyed, so the channel is let go while the fake
  // engine is still there.
  void TearDown() override { InvalidateChannel(); }

  // Points the commands at the fake through the port variable. The ASSERT only leaves this helper,
  // so when the fake is not running the test still goes on, already marked as failed.
  void UseFake() {
    ASSERT_TRUE(fake_.Running());
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
  }
  // Has to match the `endpoint` text in the answers character for character, since several tests
  // compare the whole JSON string.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(fake_.Port()); }

  // Arguments are given as JSON text so that 1500, 1500.0 and "1500" reach the decoder as three
  // different kinds, which the argument tests depend on.
  commands::testing::Outcome Call(std::string_view name, std::string_view args) {
    return harness_.Call(name, Json::parse(args));
  }

  // Returns the RPC warnings captured so far in this test, so a later check sees the earlier lines
  // again as well.
  std::vector<std::string> RpcWarnings() const { return command_kit::RpcWarnings(logs_); }

  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  testing::LogCapture logs_;
  FakeEngineService fake_;
  commands::testing::Harness harness_;
};

// Nothing is scripted here, so the fake gives its default reply, which reads as code 0. This is
// the plain path: id text in, one RPC out, engine code back, no warning.
TEST_F(SoundboardCommands, StopAnswersTheEngineResult) {
  UseFake();
  auto out = Call("soundboard_stop", R"({"soundId":"42"})");
  ASSERT_TRUE(out.ok) << out.json;
  // Comparing the text rather than single values also fixes the key order and the fact that
  // codeText is a string while code is a number.
  EXPECT_EQ(out.json, R"({"endpoint":")" + Endpoint() + R"(","code":0,"codeText":"0"})");
  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "SoundBoardStop2");
  rudadazo::SoundBoardIdRequest2 request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.id(), 42u);
  EXPECT_TRUE(RpcWarnings().empty());
}

// Pins down which id texts are accepted. One leading plus and leading zeros are fine, so "+042"
// gives 42, while blanks, a minus or a fraction are refused. The largest 64-bit value,
// 18446744073709551615, passes and one more is too large. In "99999999999999999999x" the overflow
// is reported and not the x, because the number is already out of range before the x is reached.
TEST_F(SoundboardCommands, SoundIdRule) {
  const struct {
    std::string text;
    // No value marks a row that must fail, and then `reason` holds the tail of the expected error.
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
      // The text is quoted untouched, so " 42" leaves two spaces after "id" in the message.
      EXPECT_EQ(id.error(), "Invalid soundboard id " + c.text + ": " + c.reason);
    }
  }
}

// The fake is running and reachable here, so an empty call list at the end shows that the commands
// refused the input themselves and did not merely fail to connect.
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
  // rfind with position 0 can only match at the very start, so this is a prefix test. The wording
  // after the prefix is left open.
  EXPECT_EQ(number.error().rfind("invalid args `soundId` for command `soundboard_stop`: ", 0), 0u) << number.error();
  // Checked once for the seven rows and the number case together: none of the eight calls reached
  // the engine, and refused input is not logged as an RPC warning.
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(RpcWarnings().empty());
}

// Covers a missing engine: every call must fail soon with the same sentence, while the log gets
// one line for the whole burst.
TEST_F(SoundboardCommands, EngineAbsentAnswersQuicklyAndLogsOncePerTenSeconds) {
  // UseFake is not called. The port is one that was found free, so a connection attempt should
  // meet no listener.
  const int port = testing::FreeLoopbackPort();
  env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(port));
  const std::string sentence = "Cannot connect to rudadazo at http://127.0.0.1:" + std::to_string(port) + ": transport error";
  for (int i = 0; i < 10; ++i) {
    // Real time is measured here, not the fake clock, because the limit is on how long a caller
    // truly waits for the failure.
    const auto start = std::chrono::steady_clock::now();
    auto out = Call("soundboard_stop", R"({"soundId":"1"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(out.error(), sentence);
  }
  // The fake clock stands still during the loop, so all ten failures fall into one window: the
  // first is logged and the other nine are held back.
  EXPECT_EQ(RpcWarnings(), std::vector<std::string>{sentence});
  // Eleven seconds carry the clock past the ten-second window, so the next failure is logged again
  // and brings the count of those held back, 10 - 1 = 9. It comes from a different command, which
  // shows that the throttling goes by the sentence and not by the command.
  Clock().Advance(11s);
  EXPECT_EQ(Call("soundboard_get_dot", R"({"soundId":"1"})").error(), sentence);
  EXPECT_EQ(RpcWarnings(),
            (std::vector<std::string>{sentence, sentence + " (repeated 9 more times before this)"}));
}

// A dropped channel cannot be seen directly, so each row counts connections at the fake: the call
// after a failure either reuses the old connection or has to open a new one.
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
    // Makes sure a connection is open before the count is taken. Otherwise the failing call could
    // open one itself and the difference would say nothing about dropping.
    ASSERT_TRUE(Call("soundboard_stop_all", "{}").ok);  // a cached channel
    const auto before = fake_.Connections();
    // Scripted for SoundBoardStop2 only, so the stop_all calls before and after do not use it up
    // and still succeed.
    fake_.Script("SoundBoardStop2", FakeReply::Failing(c.code, "boom"));
    auto out = Call("soundboard_stop", R"({"soundId":"3"})");
    EXPECT_EQ(out.error().rfind("SoundBoardStop2 RPC failed: status: ", 0), 0u) << out.error();
    EXPECT_NE(out.error().find("boom"), std::string::npos);
    ASSERT_TRUE(Call("soundboard_stop_all", "{}").ok);
    // After UNAVAILABLE the count goes up by one, for example from 1 to 2. After INTERNAL it stays
    // the same, because the channel is kept.
    EXPECT_EQ(fake_.Connections(), before + (c.dropped ? 1 : 0)) << static_cast<int>(c.code);
  }
}

// A nonzero code from the engine is still a successful command: the RPC was answered, and the
// caller gets the code to judge. Whether a warning is logged depends on the kind held in the code.
TEST_F(SoundboardCommands, ReplyCodesAreAnsweredAndOnlyFailureKindsLogged) {
  UseFake();
  // Works out as 7 * 65536 + 1 = 458753.
  const std::uint64_t fail = (7ull << 16) | 1;  // kind 1, line 7
  fake_.Script("SoundBoardStop2", FakeReply::Ok(CodeReply(fail)));
  fake_.Script("SoundBoardStop2", FakeReply::Ok(CodeReply(fail)));
  // This is 2 to the power of 32. It does not fit in 32 bits, so it shows that the code is not cut
  // short, and its low bits are all zero, so it is not of a failure kind.
  fake_.Script("SoundBoardStop2", FakeReply::Ok(CodeReply(4294967296ull)));
  auto first = Call("soundboard_stop", R"({"soundId":"42"})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.value()["code"], fail);
  EXPECT_EQ(first.value()["codeText"], std::to_string(fail));
  ASSERT_TRUE(Call("soundboard_stop", R"({"soundId":"42"})").ok);
  auto high = Call("soundboard_stop", R"({"soundId":"42"})");
  ASSERT_TRUE(high.ok);
  EXPECT_EQ(high.value()["codeText"], "4294967296");
  // Three nonzero replies leave one line: the second equals the first and the clock has not moved,
  // so it is held back, and the third is not a failure kind.
  const auto warnings = RpcWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "SoundBoardStop2 returned " + ReplyCodeText(fail));
}


// What each command puts on the wire: the request's exact bytes (fields at
// their defaults absent), for each case of its table.
TEST_F(SoundboardCommands, RequestsOnTheWire) {
  UseFake();
  // The helpers build the expected bytes with the real message classes. With value false only the
  // id is written, so id_bool(7, false) would equal id_only(7).
  auto id_bool = [](std::uint64_t id, bool value) {
    rudadazo::SoundBoardIdBoolRequest2 r;
    r.set_id(id);
    r.set_value(value);
    return r.SerializeAsString();
  };
  // The volumes used, 100 and 37.5, are exact in a float, so comparing bytes is not upset by
  // rounding.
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
  // The bounds are passed on as given: the row with start 5000 and end 1000 expects them neither
  // swapped nor refused.
  auto range = [](std::uint64_t id, std::uint32_t a, std::uint32_t b) {
    rudadazo::SoundBoardRangeRequest2 r;
    r.set_id(id);
    r.set_start_ms(a);
    r.set_end_ms(b);
    return r.SerializeAsString();
  };
  // Also stands for requests whose second field is at its default. Volume -3 is raised to 0, which
  // is not written, so only the id remains.
  auto id_only = [](std::uint64_t id) {
    rudadazo::SoundBoardIdRequest2 r;
    r.set_id(id);
    return r.SerializeAsString();
  };
  // Volumes are held to 0 to 100: 250 and 1e300 become 100, and -5 and -1e300 become 0. stop_all
  // takes no id, so "x" does it no harm and its request is empty. One pause row spells its bytes
  // out by hand, 08 for field 1 as a varint and 07 for the id, so that it does not rest on the
  // helpers.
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
    // The fake's call list grows over the whole loop, so raising n in each round demands exactly
    // one new call per row and makes back() the call of this row.
    ASSERT_EQ(calls.size(), ++n) << c.args;
    EXPECT_EQ(calls.back().method, c.method) << c.args;
    EXPECT_EQ(calls.back().request, c.request) << c.name << " " << c.args;
  }
}

// Arguments are decoded by their kinds, all before the id is parsed; a
// refused one makes no call.
TEST_F(SoundboardCommands, ArgumentKindsAndDecodeOrder) {
  UseFake();
  // `key` is the argument the error must blame. With id "abc" and posMs left out, posMs is blamed,
  // so the id text has not been parsed yet. With both range bounds wrong, startMs is blamed, so
  // decoding follows the argument order. Positions must be written as integers: 1500.0 and 1e3 are
  // refused though they are whole, and 4294967296 is one past the 32-bit limit.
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
    // Ends at the colon because the text after it differs with the kind of mistake.
    const std::string prefix = "invalid args `" + std::string(c.key) + "` for command `" + std::string(c.name) + "`: ";
    EXPECT_EQ(out.error().rfind(prefix, 0), 0u) << c.args << " -> " << out.error();
  }
  // For a missing key the sentence is fixed in full, including the second mention of the command
  // name.
  EXPECT_EQ(Call("soundboard_group_volume", "{}").error(),
            "invalid args `volume` for command `soundboard_group_volume`: command soundboard_group_volume missing "
            "required key volume");
  EXPECT_TRUE(fake_.Calls().empty());
}

// The position query hands the engine's fields on unchanged, including a code that the stop
// command would have logged.
TEST_F(SoundboardCommands, PositionQueryPassesTheReplyThrough) {
  UseFake();
  rudadazo::SoundBoardDotReply2 dot;
  // The value is 1152921504606846977, beyond what a double holds exactly. Comparing the JSON text
  // shows any rounding on the way. Its low bits are those of failure kind 1, so the missing
  // warning below means something.
  dot.set_code((1ull << 60) | 1);
  dot.set_start_ms(10);
  dot.set_end_ms(2999);
  dot.set_pos_ms(4294967295u);
  fake_.Script("SoundBoardGetDot2", FakeReply::Ok(dot.SerializeAsString()));
  auto out = Call("soundboard_get_dot", R"({"soundId":"12"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"endpoint":")" + Endpoint() + R"(","code":)" + std::to_string(dot.code()) +
                          R"(,"rawBytes":0,"startMs":10,"endMs":2999,"posMs":4294967295})");
  // The scripted reply is used up, so this one is the fake's default. Fields absent from the reply
  // must still show up as zeros and not be left out.
  auto empty = Call("soundboard_get_dot", R"({"soundId":"12"})");
  EXPECT_EQ(empty.json,
            R"({"endpoint":")" + Endpoint() + R"(","code":0,"rawBytes":0,"startMs":0,"endMs":0,"posMs":0})");
  // No reply-code warning for this command.
  EXPECT_TRUE(RpcWarnings().empty());
  // A failed RPC is an error and not an answer with a code, and the engine's own message has to
  // survive in it.
  fake_.Script("SoundBoardGetDot2", FakeReply::Failing(grpc::StatusCode::INTERNAL, "Missing response message."));
  auto failed = Call("soundboard_get_dot", R"({"soundId":"12"})");
  EXPECT_EQ(failed.error().rfind("SoundBoardGetDot2 RPC failed: ", 0), 0u);
  EXPECT_NE(failed.error().find("Missing response message."), std::string::npos);
}


// Creates the parent folders first because ofstream does not. The temporary stream closes at the
// end of its statement, so the file is complete when Put returns.
void Put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A library with one category, a local sound and a missing one.
class SoundboardLibrary : public SoundboardCommands {
 protected:
  // The base SetUp binds the commands before these variables are set, so this works because the
  // library folders are looked up when a command runs, not when it is bound.
  void SetUp() override {
    SoundboardCommands::SetUp();
    library_ = scratch_.path() + "/lib";
    env_.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", library_);
    env_.Set("QUILLMERE_SOUNDBOARD_CATALOG_JSON", library_ + "/conf/soundboard.json");
    env_.Set("XDG_CACHE_HOME", scratch_.path() + "/cache");
    // The first sound has no language entry and goes by its name, while the second takes its
    // English name, Knock. The text after "English:" counts with or without a space before it, so
    // the category folder is Effects.
    Put(library_ + "/conf/soundboard.json", R"({"soundboard": [
      {"category": "fx", "languages": ["English: Effects"], "sound": [
        {"name": "12345", "duration": 1500},
        {"name": "Door Knock", "duration": 800, "languages": ["English:Knock"]}]}]})");
    // Only this sound gets a file. Door Knock has none, which is what makes it the missing one.
    Put(library_ + "/sound/soundboard/Effects/12345.mp3", "mp3");
    Put(library_ + "/icon/soundboard/sound/all/12345.svg", "<svg/>");
  }
  std::string library_;
};

TEST_F(SoundboardLibrary, ListingWritesEveryKey) {
  auto out = Call("list_local_soundboard", R"({"ignored":1})");
  ASSERT_TRUE(out.ok) << out.json;
  const Json value = out.value();
  EXPECT_EQ(value["source"], library_ + "/conf/soundboard.json");
  // Two sounds but one local and none downloadable: the other is missing, so the two counts need
  // not add up to the total.
  EXPECT_EQ(value["totalSounds"], 2);
  EXPECT_EQ(value["localSounds"], 1);
  EXPECT_EQ(value["downloadableSounds"], 0);
  ASSERT_EQ(value["sounds"].size(), 2u);
  // The dump fixes the key order and shows that absent values are written as null. The icon
  // travels inside the answer: the six bytes of the svg file become the eight base64 characters
  // PHN2Zy8+.
  EXPECT_EQ(value["sounds"][0].dump(),
            R"({"id":"12345","key":"12345","name":"12345","category":"Effects","categoryId":"fx","durationMs":1500,)"
            R"("status":"local","source":"sound/soundboard/Effects/12345.mp3",)"
            R"("iconSource":"data:image/svg+xml;base64,PHN2Zy8+","categoryIconSource":null,"downloadManifest":null,)"
            R"("downloadItemId":null,"iconDownloadItemId":null})");
  const Json& knock = value["sounds"][1];
  // The key comes from the catalog name, lower-cased and with a dash for the space, whereas the
  // file name comes from the English name.
  EXPECT_EQ(knock["key"], "door-knock");
  EXPECT_EQ(knock["status"], "missing");
  EXPECT_EQ(knock["source"], "sound/soundboard/Effects/Knock.mp3");
  EXPECT_TRUE(knock["iconSource"].is_null());
  // A missing sound must carry the same 13 keys as a local one, so readers need no special case
  // for it.
  std::vector<std::string> keys;
  for (auto it = knock.begin(); it != knock.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 13u);

  // Without a catalog the listing still succeeds, with zero counts and the path where the catalog
  // was looked for.
  std::filesystem::remove(library_ + "/conf/soundboard.json");
  auto empty = Call("list_local_soundboard", "{}");
  EXPECT_EQ(empty.json, R"({"source":")" + library_ +
                            R"(/conf/soundboard.json","totalSounds":0,"localSounds":0,"downloadableSounds":0,"sounds":[]})");
}

// Play looks the id up in the catalog and sends what it finds there: key, name, duration and the
// full path of the file. Volume 250 is cut to 100 as in the volume command.
TEST_F(SoundboardLibrary, PlaySendsTheItemAndTheResolvedFile) {
  UseFake();
  auto out = Call("soundboard_play",
                  R"({"soundId":"12345","volume":250,"loopEnabled":true,"stopOthers":false,"muteMicphone":true})");
  ASSERT_TRUE(out.ok) << out.json;
  ASSERT_EQ(fake_.Calls().size(), 1u);
  rudadazo::SoundBoardPlayRequest2 request;
  ASSERT_TRUE(request.ParseFromString(fake_.Calls()[0].request));
  EXPECT_EQ(fake_.Calls()[0].method, "SoundBoardPlay2");
  EXPECT_EQ(request.id(), 12345u);
  EXPECT_EQ(request.key(), "12345");
  EXPECT_EQ(request.name(), "12345");
  EXPECT_EQ(request.file(), library_ + "/sound/soundboard/Effects/12345.mp3");
  EXPECT_EQ(request.volume(), 100.0f);
  EXPECT_EQ(request.duration_ms(), 1500u);
  EXPECT_TRUE(request.loop());
  EXPECT_FALSE(request.stop_others());
  EXPECT_TRUE(request.mute_micphone());
  EXPECT_FALSE(request.is_cmu());

  // The tail shared by the calls below, which differ only in the id put in front of it.
  const std::string rest = R"(,"volume":50,"loopEnabled":false,"stopOthers":true,"muteMicphone":false})";
  // The id is matched as text before it is read as a number. "012345" would parse to 12345 but is
  // no item's id, so the item is unknown.
  EXPECT_EQ(Call("soundboard_play", R"({"soundId":"012345")" + rest).error(), "Unknown soundboard item: 012345");
  EXPECT_EQ(Call("soundboard_play", R"({"soundId":" 12345")" + rest).error(), "Unknown soundboard item:  12345");
  // This sound's name is not a number, so its id is read from the listing and not assumed.
  const std::string knock = Call("list_local_soundboard", "{}").value()["sounds"][1]["id"];
  EXPECT_EQ(Call("soundboard_play", R"({"soundId":")" + knock + "\"" + rest).error(),
            "Soundboard item is not available locally: Knock");
  // Every call reads the list again.
  std::filesystem::remove(library_ + "/sound/soundboard/Effects/12345.mp3");
  EXPECT_EQ(Call("soundboard_play", R"({"soundId":"12345")" + rest).error(),
            "Soundboard item is not available locally: 12345");
  // Still the one call from the start: the four refused plays never reached the engine.
  EXPECT_EQ(fake_.Calls().size(), 1u);
}

// Play over lists the catalog loader cannot easily be made to give here:
// downloaded items, bad sources, duplicate ids.
TEST_F(SoundboardLibrary, PlayOverListItems) {
  UseFake();
  const std::string downloaded = scratch_.path() + "/cache/downloads/sb/dl.mp3";
  Put(downloaded, "mp3");
  Put(library_ + "/sound/soundboard/Both/b.mp3", "mp3");
  // Putting a file inside makes dir.mp3 a folder, so the path exists but is not a playable file.
  Put(library_ + "/dir.mp3/keep", "");
  // Each item claims to be local, which gets it past the availability check and leaves the source
  // path and the id to decide. Key and name differ from the id so that a mix-up would show.
  auto item = [](std::string id, std::string source, std::optional<std::string> download) {
    downloads::SoundboardItem i;
    i.id = std::move(id);
    i.key = "k" + i.id;
    i.name = "n" + i.id;
    i.status = "local";
    i.source = std::move(source);
    i.download_item_id = std::move(download);
    return i;
  };
  downloads::SoundboardCatalogSummary list;
  // Id 3 appears twice and the first one must win. Its backslashes have to be turned into slashes
  // before the file can be found.
  list.sounds = {item("1", downloaded, "dl-audio"),
                 item("2", "sound/soundboard/Both/b.mp3", "both-audio"),
                 item("3", "sound\\soundboard\\Both\\b.mp3", std::nullopt),
                 item("3", "first/is/played.mp3", std::nullopt),
                 item("4", "", std::nullopt),
                 item("5", "  ", std::nullopt),
                 item("6", "a/../b.mp3", std::nullopt),
                 item("7", "a//b.mp3", std::nullopt),
                 item("8", "./b.mp3", std::nullopt),
                 item("9", "dir.mp3", std::nullopt),
                 item("10", "sound/gone.mp3", std::nullopt),
                 item("11", scratch_.path() + "/gone.mp3", "dl-gone"),
                 item("x1", "sound/soundboard/Both/b.mp3", std::nullopt)};
  // Resolved only now, after SetUp has pointed the library and cache variables into the scratch
  // folder.
  const paths::AppDirs dirs = paths::ResolveAppDirs();
  const struct {
    std::string id;
    std::string file;  // the request's file, or
    std::string error;
    // Expected is_cmu. It follows the download id and not the place of the file: item 2 lies in
    // the library yet has a download id, so it is true, and item 3 uses the same file without one,
    // so it is false.
    bool cmu = false;
  } cases[] = {
      {"1", downloaded, "", true},
      {"2", library_ + "/sound/soundboard/Both/b.mp3", "", true},
      {"3", library_ + "/sound/soundboard/Both/b.mp3", ""},
      {"4", "", "Invalid soundboard resource path: "},
      {"5", "", "Invalid soundboard resource path:   "},
      {"6", "", "Invalid soundboard resource path: a/../b.mp3"},
      {"7", "", "Invalid soundboard resource path: a//b.mp3"},
      {"8", "", "Invalid soundboard resource path: ./b.mp3"},
      {"9", "", "Soundboard file is missing: " + library_ + "/dir.mp3"},
      // Listed as local, gone by the time of the check.
      {"10", "", "Soundboard file is missing: " + library_ + "/sound/gone.mp3"},
      {"11", "", "Soundboard file is missing: " + scratch_.path() + "/gone.mp3"},
      {"x1", "", "Invalid soundboard id x1: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const std::size_t before = fake_.Calls().size();
    // Calls Play directly with the made-up list, without the dispatcher or the catalog. Item x1
    // has a file that exists, so its refusal rests on the id alone.
    auto out = Play(list, dirs, c.id, PlayOptions{37.5f, false, false, false});
    if (!c.error.empty()) {
      // The "ok" stands in for an unexpected success, so the mismatch is reported without asking a
      // successful result for its error.
      EXPECT_EQ(out ? std::string("ok") : out.error(), c.error) << c.id;
      EXPECT_EQ(fake_.Calls().size(), before);
      continue;
    }
    ASSERT_TRUE(out) << c.id << ": " << out.error();
    rudadazo::SoundBoardPlayRequest2 request;
    ASSERT_TRUE(request.ParseFromString(fake_.Calls().back().request));
    EXPECT_EQ(request.file(), c.file) << c.id;
    EXPECT_EQ(request.is_cmu(), c.cmu) << c.id;
    EXPECT_EQ(request.key(), "k" + c.id);
    EXPECT_EQ(request.volume(), 37.5f);
  }
}

}  // namespace
}  // namespace qm::shell::engine::soundboard
