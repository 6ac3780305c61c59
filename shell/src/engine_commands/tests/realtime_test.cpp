// The switches, voice parameters, device commands and auditions through the
// dispatcher, against the in-process fake engine.
#include "shell/engine_commands/Realtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rudadazo.pb.h"
#include "shell/commands/testing/Harness.h"
#include "shell/engine/AiCommands.h"
#include "shell/engine/Client.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/FakeEngine.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

#include "CommandKit.h"

namespace qm::shell::engine::realtime {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeEngineService;
using testing::FakeReply;

using command_kit::CodeReply;

// Builds the serialized answer of the device calls. Each device also gets a kind, which the
// expected JSON of the commands leaves out.
std::string ListReply(std::uint64_t code, const std::vector<std::pair<std::string, std::string>>& devices) {
  rudadazo::DeviceList2 list;
  list.set_code(code);
  for (const auto& [id, name] : devices) {
    auto* d = list.add_devices();
    d->set_id(id);
    d->set_name(name);
    d->set_kind(rudadazo::DeviceKind2(1));
  }
  return list.SerializeAsString();
}

// A stand-in for the virtual microphone's name rule.
bool VirtualName(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
  // char can give for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("quillmere virtual device") != std::string::npos;
}

// A recorded request in text form: "Method field: value ...".
std::string Describe(const testing::FakeCall& call) {
  // The fake engine records raw bytes, which can't be read without the right message type, so each
  // method name leads to a factory for its request. A method added to the tests needs an entry
  // here.
  static const std::map<std::string, std::function<std::unique_ptr<google::protobuf::Message>()>, std::less<>> kinds =
      {
          {"SetEnableMicphone2", [] { return std::make_unique<rudadazo::BoolValueRequest2>(); }},
          {"SetEnableVoiceChange2", [] { return std::make_unique<rudadazo::BoolValueRequest2>(); }},
          {"SetEnableHearSelf2", [] { return std::make_unique<rudadazo::BoolValueRequest2>(); }},
          {"SetNoiseReduction2", [] { return std::make_unique<rudadazo::NoiseReductionRequest2>(); }},
          {"SetMode2", [] { return std::make_unique<rudadazo::ModeRequest2>(); }},
          {"SetVoiceVolume2", [] { return std::make_unique<rudadazo::FloatValueRequest2>(); }},
          {"SetSceneVolume2", [] { return std::make_unique<rudadazo::FloatValueRequest2>(); }},
          {"AdjustParamValue2", [] { return std::make_unique<rudadazo::AdjustParamRequest2>(); }},
          {"SetSpeaker2", [] { return std::make_unique<rudadazo::DeviceSelectRequest2>(); }},
          {"SetMicphone2", [] { return std::make_unique<rudadazo::DeviceSelectRequest2>(); }},
          {"ReopenSystem2", [] { return std::make_unique<rudadazo::EmptyRequest2>(); }},
          {"AiAudition2", [] { return std::make_unique<rudadazo::AiAuditionRequest2>(); }},
      };
  const auto kind = kinds.find(call.method);
  // Unknown methods and unreadable requests become marker texts. They then show up as a mismatch
  // in the list of sent calls and don't get lost.
  if (kind == kinds.end()) return call.method + " <unexpected>";
  auto message = kind->second();
  if (!message->ParseFromString(call.request)) return call.method + " <undecodable>";
  // Fields at their default value aren't printed. A bare SetVoiceVolume2 therefore means value 0,
  // and a bare SetEnableVoiceChange2 means false.
  const std::string fields = message->ShortDebugString();
  return fields.empty() ? call.method : call.method + " " + fields;
}

// One clock for the whole binary, moved on per test so the throttling of
// earlier tests never holds back a line.
testing::FakeClock& Clock() {
  // Allocated once and not deleted, so the clock stays valid until the process ends, whatever
  // order other static objects are destroyed in.
  static auto* clock = new testing::FakeClock();
  return *clock;
}

// Runs the commands by name through the harness and reads back what reached the fake engine.
// Members are destroyed in reverse order, so the harness goes first and the log capture outlives
// both it and the engine.
class RealtimeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock().Advance(1h);
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
    // The port variable is already set at this point, so the next connection goes to this test's
    // engine.
    InvalidateChannel();
    ASSERT_TRUE(fake_.Running());
    ASSERT_TRUE(BindRealtimeCommands(harness_.table, &VirtualName));
    ASSERT_TRUE(BindAiCommands(harness_.table, harness_.doubles.ai_catalog));
  }
  void TearDown() override { InvalidateChannel(); }

  // Arguments are given as JSON text, so the tables can hold what a caller might really send: a
  // missing key, a fraction where a whole number is due, or an escaped NUL.
  commands::testing::Outcome Call(std::string_view name, std::string_view args = "{}") {
    return harness_.Call(name, Json::parse(args));
  }
  // Returns everything since the fixture was built, not just the latest command. A caller that
  // wants one command's requests has to cut off the earlier ones.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : fake_.Calls()) out.push_back(Describe(c));
    return out;
  }
  std::string Endpoint() const { return EndpointText(static_cast<std::uint16_t>(fake_.Port())); }
  std::string Result(std::uint64_t code) const { return command_kit::ResultJson(Endpoint(), code); }
  std::vector<std::string> RpcWarnings() const { return command_kit::RpcWarnings(logs_); }

  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  testing::LogCapture logs_;
  FakeEngineService fake_;
  commands::testing::Harness harness_;
};

// Volumes outside 0 to 100 are clamped: 150 is sent as 100, and -5 as 0. Pitch and timbre are
// refused instead. Pitch is sent as (pitch + 12) / 24, so 6 gives 18 / 24 = 0.75. Timbre sends key
// 2 as 0.2 plus 0.6 times timbre / 100, so 50 gives 0.5, and key 3 as one minus that.
TEST_F(RealtimeCommands, ArgumentsBecomeRequests) {
  const struct {
    const char* name;
    const char* args;
    // Every request the command must send, in order. An empty list beside an error means the
    // arguments were refused before the engine was called.
    std::vector<std::string> sent;
    // The answer: the EngineResult of this code, or a failure starting with
    // this text ("" for the dispatcher's argument error).
    std::uint64_t code = 0;
    // Absent and empty differ here: without a value the command must succeed with the code above,
    // while an empty text stands for the dispatcher's own refusal.
    std::optional<std::string> error = std::nullopt;
    // The first call of the method answers this code.
    std::optional<std::pair<std::string, std::uint64_t>> script = std::nullopt;
  } cases[] = {
      {"set_voice_volume", R"({"volume":150})", {"SetVoiceVolume2 value: 100"}},
      {"set_voice_volume", R"({"volume":-5})", {"SetVoiceVolume2"}},
      {"set_scene_volume", R"({"volume":37.5})", {"SetSceneVolume2 value: 37.5"}},
      {"adjust_voice_pitch", R"({"pitch":-12})", {"AdjustParamValue2 vst: 911"}},
      {"adjust_voice_pitch", R"({"pitch":12})", {"AdjustParamValue2 vst: 911 value: 1"}},
      {"adjust_voice_pitch", R"({"pitch":6})", {"AdjustParamValue2 vst: 911 value: 0.75"}},
      {"adjust_voice_pitch", R"({"pitch":12.5})", {}, 0, "Value 12.5 is outside expected range -12..12"},
      {"adjust_voice_pitch", R"({"pitch":-12.5})", {}, 0, "Value -12.5 is outside expected range -12..12"},
      {"set_voice_timbre",
       R"({"timbre":0})",
       {"AdjustParamValue2 vst: 911 key: 2 value: 0.2", "AdjustParamValue2 vst: 911 key: 3 value: 0.8"}},
      {"set_voice_timbre",
       R"({"timbre":50})",
       {"AdjustParamValue2 vst: 911 key: 2 value: 0.5", "AdjustParamValue2 vst: 911 key: 3 value: 0.5"}},
      {"set_voice_timbre",
       R"({"timbre":100})",
       {"AdjustParamValue2 vst: 911 key: 2 value: 0.8", "AdjustParamValue2 vst: 911 key: 3 value: 0.199999988"}},
      {"set_voice_timbre", R"({"timbre":101})", {}, 0, "Value 101 is outside expected range 0..100"},
      {"set_voice_timbre",
       R"({"timbre":50})",
       {"AdjustParamValue2 vst: 911 key: 2 value: 0.5"},
       7,
       std::nullopt,
       std::pair<std::string, std::uint64_t>{"AdjustParamValue2", 7}},
      {"set_noise_reduction", R"({"enabled":true})", {"SetNoiseReduction2 level: 2"}},
      {"set_noise_reduction", R"({"enabled":false})", {"SetNoiseReduction2 level: 4"}},
      {"set_enable_micphone", R"({"enabled":true})", {"SetEnableMicphone2 value: true"}},
      {"set_enable_voice_change", R"({"enabled":false})", {"SetEnableVoiceChange2"}},
      {"set_enable_hear_self", R"({"enabled":true})", {"SetEnableHearSelf2 value: true"}},
      {"set_enable_hear_self", R"({"enabled":1})", {}, 0, ""},
      {"set_realtime_mode", "{}", {"SetMode2"}},
      {"reopen_system", "{}", {"ReopenSystem2"}, 9, std::nullopt, std::pair<std::string, std::uint64_t>{"ReopenSystem2", 9}},
      {"set_speaker", R"({"deviceId":""})", {"SetSpeaker2"}},
      {"set_speaker", R"({"deviceId":" 0042 "})", {"SetSpeaker2 id: \" 0042 \""}},
      {"set_micphone", R"({"deviceId":"unknown"})", {"SetMicphone2 id: \"unknown\""}},
      {"set_micphone", "{}", {}, 0, ""},
      {"ai_audition", R"({"id":5,"mp3Path":""})", {"AiAudition2 id: 5"}},
      {"ai_audition", R"({"id":5,"mp3Path":"/a b.mp3"})", {"AiAudition2 id: 5 mp3_path: \"/a b.mp3\""}},
      {"stop_ai_audition", "{}", {"AiAudition2"}},
      {"ai_audition", R"({"id":1,"mp3Path":"a\u0000b"})", {}, 0, R"(AI audition path contains NUL byte: "a\0b")"},
      {"ai_audition", R"({"id":-1,"mp3Path":"a"})", {}, 0, ""},
      {"ai_audition", R"({"id":1.5,"mp3Path":"a"})", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // All rows share one engine, so the default answer is put back before each of them.
    fake_.SetDefault(FakeReply());
    // In the timbre row with code 7 the first of two requests gets this answer. The command must
    // then stop, leave key 3 unsent and return 7 as its result.
    if (c.script) fake_.Script(c.script->first, FakeReply::Ok(CodeReply(c.script->second)));
    // Remembers how many calls earlier rows made, so that they can be cut from the front of the
    // list afterwards.
    const std::size_t before = fake_.Calls().size();
    const auto out = Call(c.name, c.args);
    std::vector<std::string> sent = Sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent, c.sent);
    if (c.error) {
      ASSERT_FALSE(out.ok) << out.json;
      if (c.error->empty()) {
        // The dispatcher's text goes on with details of the argument, so only its start is
        // compared. Errors written by the commands themselves are compared in full.
        EXPECT_EQ(out.error().rfind("invalid args `", 0), 0u) << out.error();
      } else {
        EXPECT_EQ(out.error(), *c.error);
      }
    } else {
      // The answer carries the engine's code even when it isn't zero; a code such as 9 does not
      // make the call fail.
      EXPECT_EQ(out.json, Result(c.code));
    }
  }
  // Key 3 is 1 - t in floats, bit for bit.
  Call("set_voice_timbre", R"({"timbre":100})");
  // The call just made sent key 2 and then key 3, so they are the last two entries.
  const auto calls = fake_.Calls();
  rudadazo::AdjustParamRequest2 key2, key3;
  ASSERT_TRUE(key2.ParseFromString(calls[calls.size() - 2].request));
  ASSERT_TRUE(key3.ParseFromString(calls.back().request));
  // In floats 1 - 0.8 is 0.199999988, not the float nearest to 0.2. Comparing the bits catches a
  // key 3 computed from the timbre directly, which could land on that other value.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(key3.value()), std::bit_cast<std::uint32_t>(1.0f - key2.value()));
  EXPECT_EQ(key2.value(), 0.8f);
}

// One list serves three commands with different rules: microphones leave out devices 12 and 13,
// whose names match regardless of case, speakers keep all four, and the virtual microphone command
// returns a single device.
TEST_F(RealtimeCommands, DeviceLists) {
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"11", "Built-in Microphone"},
      {"12", "Microphone (Quillmere Virtual Device)"},
      {"13", "MICROPHONE (QUILLMERE VIRTUAL DEVICE) 2"},
      {"14", "Headset"},
  };
  // Each scripted answer serves one call. The second round of calls further down relies on that,
  // as it then gets the default answer without devices.
  fake_.Script("GetMicphones2", FakeReply::Ok(ListReply(0, devices)));
  fake_.Script("GetSpeakers2", FakeReply::Ok(ListReply(6, devices)));
  fake_.Script("GetVirtualMicphone2", FakeReply::Ok(ListReply(0, {devices[1], devices[2]})));
  const std::string head = R"({"endpoint":")" + Endpoint() + R"(","code":)";
  EXPECT_EQ(Call("get_micphones").json,
            head + R"(0,"rawBytes":0,"devices":[{"id":"11","name":"Built-in Microphone"},)"
                   R"({"id":"14","name":"Headset"}]})");
  // Speakers keep the name and pass a non-zero code on silently.
  const auto speakers = Call("get_speakers");
  // Code 6 is passed on together with the devices; it neither empties the list nor turns the
  // answer into an error.
  EXPECT_EQ(speakers.value()["code"], 6);
  EXPECT_EQ(speakers.value()["devices"].size(), 4u);
  EXPECT_EQ(speakers.value()["devices"][1], Json::parse(R"j({"id":"12","name":"Microphone (Quillmere Virtual Device)"})j"));
  // The reply holds two matching devices, and the first is the one returned.
  EXPECT_EQ(Call("get_virtual_micphone").json,
            head + R"j(0,"rawBytes":0,"device":{"id":"12","name":"Microphone (Quillmere Virtual Device)"}})j");
  // Empty lists.
  EXPECT_EQ(Call("get_micphones").json, head + R"(0,"rawBytes":0,"devices":[]})");
  // With no devices, the list commands answer an empty array, while the command for a single
  // device answers null.
  EXPECT_EQ(Call("get_virtual_micphone").json, head + R"(0,"rawBytes":0,"device":null})");
  // The speaker list came back with code 6, so an empty warning log proves that the code was
  // passed on without a line.
  EXPECT_TRUE(RpcWarnings().empty());
  // The feedback builder's form, abandoned before its answer.
  fake_.Script("GetSpeakers2", FakeReply::Ok(ListReply(0, devices), 300ms));
  { auto abandoned = devices::GetSpeakers2(); }
  // The speaker answer is held back 300 ms and its future is already gone. The next call must
  // still complete, and the limit of 5 s turns a hang into a failed check.
  auto later = devices::GetMicphones2(&VirtualName);
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

TEST_F(RealtimeCommands, ReplyCodesAreLoggedByKindOnly) {
  const std::uint64_t not_init = 5 | (23ull << 16) | (42ull << 32);
  fake_.Script("SetEnableMicphone2", FakeReply::Ok(CodeReply(not_init)));
  EXPECT_EQ(Call("set_enable_micphone", R"({"enabled":true})").json, Result(not_init));
  // Same line and system error but kind 0. The caller still gets the whole number, yet no warning
  // may be written, so the kind alone decides about logging.
  fake_.Script("SetEnableMicphone2", FakeReply::Ok(CodeReply((23ull << 16) | (42ull << 32))));
  EXPECT_EQ(Call("set_enable_micphone", R"({"enabled":true})").json, Result((23ull << 16) | (42ull << 32)));
  const auto warnings = RpcWarnings();
  // Two calls with non-zero codes, one line: it has to be the one from the call with kind 5.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("SetEnableMicphone2 returned"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("kind 0x5 NOT_INIT, line 23, system error 42"), std::string::npos) << warnings[0];
}

TEST_F(RealtimeCommands, EngineGoneBetweenCalls) {
  // A first call that succeeds opens the channel, so the engine disappears behind an existing
  // connection and not before there is one.
  ASSERT_TRUE(Call("reopen_system").ok);
  fake_.Shutdown();
  // This call still uses the open channel and fails as an RPC, so the message names the method.
  const auto failed = Call("set_enable_hear_self", R"({"enabled":true})");
  EXPECT_EQ(failed.error().rfind("SetEnableHearSelf2 RPC failed: status: ", 0), 0u) << failed.error();
  // After that failure a new connection is tried, which nobody accepts. The error now names the
  // endpoint and not the method.
  const auto fresh = Call("get_micphones");
  EXPECT_EQ(fresh.error().rfind("Cannot connect to rudadazo at " + Endpoint() + ": ", 0), 0u) << fresh.error();
}

TEST_F(RealtimeCommands, NothingAnswersTheConnect) {
  // SetUp already pointed the client at the fake engine, so the port is switched and the channel
  // dropped once more before the call.
  testing::SilentListener silent;
  env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(silent.Port()));
  InvalidateChannel();
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = Call("set_realtime_mode");
  // The command must give up on its own within this bound; without a time limit on connecting it
  // would wait for an answer that doesn't come.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(out.error(), "Cannot connect to rudadazo at " + EndpointText(static_cast<std::uint16_t>(silent.Port())) +
                             ": timed out");
  // The fake engine is still running, so an empty call list shows that the client really went to
  // the silent port.
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace qm::shell::engine::realtime
