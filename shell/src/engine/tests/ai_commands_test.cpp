// The AI commands and the shared request rules, called by name through the
// dispatcher against the in-process fake engine, which records payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "shell/commands/testing/Harness.h"
#include "shell/engine/AiCommands.h"
#include "shell/engine/RequestRules.h"
#include "shell/engine/Usage.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine {
namespace {

using base::Json;
using testing::FakeEngineService;
using testing::FakeReply;

// The serialized reply that a test scripts into the fake engine to make a call answer with this
// code.
std::string Reply(std::uint64_t code) {
  rudadazo::CommandReply2 reply;
  reply.set_code(code);
  return reply.SerializeAsString();
}

// Bytes as spaced hex pairs, an empty string for an empty message. The loop variable is unsigned
// because a byte such as FD, held in a signed char, would give a negative index after the shift.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs the commands against an in-process engine that they find through the port variable. The
// channel and the usage state are shared by the whole process, so SetUp clears what an earlier
// test may have left in them.
class AiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
    // Comes after the port is set, so that the next call connects to this test's engine and not to
    // a cached one.
    InvalidateChannel();
    ASSERT_TRUE(fake_.Running());
    ASSERT_TRUE(BindAiCommands(harness_.table, harness_.doubles.ai_catalog));
    LockEngineUsageState()->ai_start_requested_at.reset();
  }
  // Runs before the members are destroyed, so no cached channel to this fake engine is left for
  // the next test.
  void TearDown() override { InvalidateChannel(); }

  commands::testing::Outcome Call(std::string_view name, const std::string& args = "{}") {
    return harness_.Call(name, Json::parse(args));
  }
  // The recorded requests of one method, in the order of the fake's record. Callers that take
  // back() rely on at least one such call having been made.
  std::vector<testing::FakeCall> Calls(std::string_view method) const {
    std::vector<testing::FakeCall> out;
    for (auto& c : fake_.Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  std::string Endpoint() const { return EndpointText(static_cast<std::uint16_t>(fake_.Port())); }
  // The JSON a command returns for an engine code, which appears both as a number and as text: 5
  // gives "code":5 and "codeText":"5".
  std::string Result(std::uint64_t code) const {
    return R"({"endpoint":")" + Endpoint() + R"(","code":)" + std::to_string(code) + R"(,"codeText":")" +
           std::to_string(code) + R"("})";
  }
  // The messages logged under one target, in order; the levels are not compared.
  std::vector<std::string> Lines(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }

  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  testing::LogCapture logs_;
  FakeEngineService fake_;
  commands::testing::Harness harness_;
};

TEST_F(AiCommands, ModePayloads) {
  // The mode travels as field 1, whose varint tag is 08, so mode 5 is "08 05". A zero value is
  // left out of the message, which makes the realtime request empty.
  for (const auto& [mode, bytes] : std::vector<std::pair<std::int32_t, std::string>>{
           {kRealtimeMode, ""}, {kFileMode, "08 01"}, {kAiMode, "08 05"}}) {
    auto answer = SetModeResult(mode);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(base::CompactJson(answer.value()), Result(0));
    EXPECT_EQ(Hex(Calls("SetMode2").back().request), bytes) << mode;
  }
  // set_ai_mode twice: two calls, the repeated mode not skipped.
  EXPECT_EQ(Call("set_ai_mode").json, Result(0));
  EXPECT_EQ(Call("set_ai_mode", R"({"ignored": 1})").json, Result(0));
  const auto calls = Calls("SetMode2");
  // Three calls from the loop and two by name, so the named ones are at indexes 3 and 4.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(Hex(calls[3].request), "08 05");
  EXPECT_EQ(Hex(calls[4].request), "08 05");
}

TEST_F(AiCommands, PitchGoesUnchangedAndBadArgumentsSendNothing) {
  // Values beyond 12 either way pass through without clamping. The last one is the smallest i32,
  // written as a subtraction because 2147483648 does not fit an int.
  for (const std::int32_t pitch : {0, 12, -12, 13, -13, -2147483647 - 1}) {
    const auto outcome = Call("ai_set_pitch", R"({"pitch": )" + std::to_string(pitch) + "}");
    ASSERT_TRUE(outcome.ok) << outcome.error();
    rudadazo::I32ValueRequest2 sent;
    ASSERT_TRUE(sent.ParseFromString(Calls("AiSetPitch2").back().request));
    EXPECT_EQ(sent.value(), pitch);
  }
  EXPECT_EQ(Call("ai_set_pitch", R"({"pitch": -3})").ok, true);
  // Protobuf sign-extends a negative int32 to 64 bits, so -3 takes ten bytes after the tag: FD
  // holds the low seven bits, and the final 01 is bit 63.
  EXPECT_EQ(Hex(Calls("AiSetPitch2").back().request), "08 FD FF FF FF FF FF FF FF FF 01");
  // Taken before the refused calls and compared after them, to show that a bad argument is stopped
  // before a request goes out.
  const std::size_t sent = fake_.Calls().size();

  // The pitch must be a JSON integer within i32: 2147483648 is one too large, and 3.0 is refused
  // although it is a whole number. A null and an absent key are both errors, but with different
  // sentences.
  const struct {
    const char* name;
    const char* args;
    const char* error;
  } refused[] = {
      {"ai_set_pitch", R"({"pitch": 2147483648})",
       "invalid args `pitch` for command `ai_set_pitch`: invalid value: integer `2147483648`, expected i32"},
      {"ai_set_pitch", R"({"pitch": 2.5})",
       "invalid args `pitch` for command `ai_set_pitch`: invalid type: floating point `2.5`, expected i32"},
      {"ai_set_pitch", R"({"pitch": 3.0})",
       "invalid args `pitch` for command `ai_set_pitch`: invalid type: floating point `3.0`, expected i32"},
      {"ai_set_pitch", R"({"pitch": "3"})",
       "invalid args `pitch` for command `ai_set_pitch`: invalid type: string \"3\", expected i32"},
      {"ai_set_pitch", R"({"pitch": null})",
       "invalid args `pitch` for command `ai_set_pitch`: invalid type: null, expected i32"},
      {"ai_switch_mode", R"({"quality": 1})",
       "invalid args `quality` for command `ai_switch_mode`: invalid type: integer `1`, expected a boolean"},
      {"ai_switch_mode", R"({"quality": "true"})",
       "invalid args `quality` for command `ai_switch_mode`: invalid type: string \"true\", expected a boolean"},
      {"ai_switch_mode", R"({"quality": null})",
       "invalid args `quality` for command `ai_switch_mode`: invalid type: null, expected a boolean"},
      {"ai_switch_mode", R"({})",
       "invalid args `quality` for command `ai_switch_mode`: command ai_switch_mode missing required key quality"},
  };
  for (const auto& c : refused) {
    const auto outcome = Call(c.name, c.args);
    EXPECT_FALSE(outcome.ok) << c.args;
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_EQ(fake_.Calls().size(), sent);

  // False is the field's default and leaves the payload empty, so the engine reads an empty
  // message as false.
  for (const bool quality : {true, false}) {
    EXPECT_EQ(Call("ai_switch_mode", std::string(R"({"quality": )") + (quality ? "true" : "false") + "}").json,
              Result(0));
    EXPECT_EQ(Hex(Calls("AiSwitchMode2").back().request), quality ? "08 01" : "");
  }
}

TEST_F(AiCommands, RequestRules) {
  // A leading plus and leading zeros are accepted, while a minus sign, a space or a lone sign is
  // an invalid digit. Digits are taken from the left: in the last row the 20th nine already
  // exceeds 18446744073709551615, so the overflow is reported before the x is reached.
  const struct {
    const char* text;
    std::optional<std::uint64_t> id;
    const char* error;
  } ids[] = {
      {"42", 42, ""},
      {"+5", 5, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"", {}, "Invalid soundboard id : cannot parse integer from empty string"},
      {"12a", {}, "Invalid soundboard id 12a: invalid digit found in string"},
      {"-", {}, "Invalid soundboard id -: invalid digit found in string"},
      {"-1", {}, "Invalid soundboard id -1: invalid digit found in string"},
      {"+", {}, "Invalid soundboard id +: invalid digit found in string"},
      {" 1", {}, "Invalid soundboard id  1: invalid digit found in string"},
      {"18446744073709551616", {},
       "Invalid soundboard id 18446744073709551616: number too large to fit in target type"},
      {"99999999999999999999x", {},
       "Invalid soundboard id 99999999999999999999x: number too large to fit in target type"},
  };
  for (const auto& c : ids) {
    const auto id = ParseSoundId(c.text);
    if (c.id) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id.value(), *c.id);
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error(), c.error);
    }
  }

  // Volumes: 0 and -0.0 are both left out of the message.
  for (const auto& [in, out] : std::vector<std::pair<float, float>>{
           {150.0f, 100.0f}, {-5.0f, 0.0f}, {37.5f, 37.5f}, {0.0f, 0.0f}, {-0.0f, 0.0f}, {INFINITY, 100.0f}}) {
    // Volumes are clamped to 0..100, so 150 becomes 100, -5 becomes 0 and infinity becomes 100.
    const float v = EngineVolume(in);
    EXPECT_EQ(v, out) << in;
    // Checked separately because -0.0 and 0.0 compare equal, so the comparison above would let a
    // negative zero through.
    EXPECT_FALSE(std::signbit(v)) << in;
    rudadazo::FloatValueRequest2 request;
    request.set_value(v);
    EXPECT_EQ(request.SerializeAsString().empty(), out == 0.0f) << in;
  }
  // NaN passes through the clamp unchanged, and needs its own check because it is not equal to
  // itself.
  EXPECT_TRUE(std::isnan(EngineVolume(NAN)));
  EXPECT_EQ(NoiseReductionLevel(true), 2u);
  EXPECT_EQ(NoiseReductionLevel(false), 4u);

  // Timbre: key 2, then key 3 with 1 - t; a non-zero first code stops there.
  ASSERT_TRUE(SendTimbre(0.8f));
  auto calls = Calls("AdjustParamValue2");
  ASSERT_EQ(calls.size(), 2u);
  rudadazo::AdjustParamRequest2 first, second;
  ASSERT_TRUE(first.ParseFromString(calls[0].request));
  ASSERT_TRUE(second.ParseFromString(calls[1].request));
  EXPECT_EQ(std::make_tuple(first.vst(), first.key(), first.value()), std::make_tuple(911u, 2u, 0.8f));
  // The expected value is computed in float as 1.0f - 0.8f, because that result is slightly below
  // 0.2f and an exact comparison with 0.2f would fail.
  EXPECT_EQ(std::make_tuple(second.vst(), second.key(), second.value()), std::make_tuple(911u, 3u, 1.0f - 0.8f));
  // The scripted code 5 answers the first of the two requests, so the second is not sent and the
  // total rises from 2 to 3. A non-zero code is still a result, not an error.
  fake_.Script("AdjustParamValue2", FakeReply::Ok(Reply(5)));
  auto stopped = SendTimbre(0.5f);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(base::CompactJson(stopped.value()), Result(5));
  EXPECT_EQ(Calls("AdjustParamValue2").size(), 3u);
}

TEST_F(AiCommands, Audition) {
  const auto play = Call("ai_audition", R"({"id": 9, "mp3Path": "/tmp/a b.mp3"})");
  EXPECT_EQ(play.json, Result(0));
  rudadazo::AiAuditionRequest2 sent;
  ASSERT_TRUE(sent.ParseFromString(Calls("AiAudition2").back().request));
  EXPECT_EQ(sent.id(), 9u);
  EXPECT_EQ(sent.mp3_path(), "/tmp/a b.mp3");

  // An empty path stops: only the id travels.
  EXPECT_EQ(Call("ai_audition", R"({"id": 7, "mp3Path": ""})").json, Result(0));
  // Tag 08 and the id 7; the empty path is a default value and is left out.
  EXPECT_EQ(Hex(Calls("AiAudition2").back().request), "08 07");
  // A null id is accepted and sent as zero, which leaves the whole message empty.
  EXPECT_EQ(Call("stop_ai_audition", R"({"id": null})").json, Result(0));
  EXPECT_EQ(Hex(Calls("AiAudition2").back().request), "");

  const std::size_t sent_before = fake_.Calls().size();
  const auto nul = Call("ai_audition", R"({"id": 1, "mp3Path": "C:\\a\u0000b.mp3"})");
  EXPECT_EQ(nul.error(), R"(AI audition path contains NUL byte: "C:\\a\0b.mp3")");
  EXPECT_EQ(fake_.Calls().size(), sent_before);

  fake_.Shutdown();
  // With the cached channel dropped, the call has to connect anew and fails there with the connect
  // sentence, not with an RPC status.
  InvalidateChannel();
  const auto gone = Call("stop_ai_audition", R"({"id": 3})");
  // rfind with position 0 tests for a prefix; the transport's own wording after it is left open.
  EXPECT_EQ(gone.error().rfind("Cannot connect to rudadazo at " + Endpoint() + ": ", 0), 0u) << gone.error();
}

// Unlike the end of Audition, the channel is not dropped by hand here. The first call after the
// stop still goes over the cached channel and fails as an RPC; the ones after it are expected to
// connect afresh and fail at that step.
TEST_F(AiCommands, EngineStoppedAfterOneCall) {
  ASSERT_TRUE(Call("ai_set_pitch", R"({"pitch": 1})").ok);
  fake_.Shutdown();
  const auto cached = Call("ai_set_pitch", R"({"pitch": 1})");
  EXPECT_EQ(cached.error().rfind("AiSetPitch2 RPC failed: status: ", 0), 0u) << cached.error();
  const auto fresh = Call("ai_switch_mode", R"({"quality": true})");
  EXPECT_EQ(fresh.error().rfind("Cannot connect to rudadazo at " + Endpoint() + ": ", 0), 0u) << fresh.error();
  const auto mode = Call("set_ai_mode");
  EXPECT_EQ(mode.error().rfind("Cannot connect to rudadazo at ", 0), 0u) << mode.error();
}

TEST_F(AiCommands, ApplyAiVoice) {
  auto& catalog = harness_.doubles.ai_catalog;
  // Volume, model_b2 and audition are left unset, so the request below must show 60 for the volume
  // and empty strings for the two paths.
  services::AiVoiceSelection full;
  full.model = "/ai/vvc/alto.onnx";
  full.model_qrtvc = "/ai/qrtvc/alto.onnx";
  full.model_idx = "/mod/default.index";
  full.pitch = -3.0f;
  full.samplerate = 44100;
  full.version = 2;
  full.model_type = 3;
  catalog.resolution = full;

  EXPECT_EQ(Call("apply_ai_voice", R"({"voiceId": "Alto", "modelType": 3})").json, Result(0));
  // The catalog is asked on a blocking-pool thread, not on the thread that dispatches the command.
  EXPECT_EQ(catalog.resolve_thread_name, "qm-blocking");
  rudadazo::AiVoiceRequest2 sent;
  ASSERT_TRUE(sent.ParseFromString(Calls("AiSetVoice2").back().request));
  EXPECT_EQ(sent.model(), "/ai/vvc/alto.onnx");
  EXPECT_EQ(sent.model_qrtvc(), "/ai/qrtvc/alto.onnx");
  EXPECT_EQ(sent.model_b2(), "");
  EXPECT_EQ(sent.model_idx(), "/mod/default.index");
  EXPECT_EQ(sent.audition(), "");
  EXPECT_EQ(sent.volume(), 60.0f);
  EXPECT_EQ(sent.pitch(), -3.0f);
  EXPECT_EQ(sent.samplerate(), 44100u);
  EXPECT_EQ(sent.version(), 2u);
  EXPECT_EQ(sent.model_type(), 3);

  // The defaults for what the resolution leaves out.
  services::AiVoiceSelection bare;
  bare.model_type = 2;
  catalog.resolution = bare;
  EXPECT_EQ(Call("apply_ai_voice", R"({"voiceId": "Bass", "modelType": null})").json, Result(0));
  // Parsing clears the message first, so no field of the previous voice can satisfy the checks
  // below.
  ASSERT_TRUE(sent.ParseFromString(Calls("AiSetVoice2").back().request));
  EXPECT_EQ(sent.volume(), 60.0f);
  EXPECT_EQ(sent.pitch(), 0.0f);
  EXPECT_EQ(sent.samplerate(), 40000u);
  EXPECT_EQ(sent.version(), 1u);
  EXPECT_EQ(sent.model_type(), 2);

  // Rejected by the engine: still a success, with its code.
  fake_.Script("AiSetVoice2", FakeReply::Ok(Reply(5)));
  EXPECT_EQ(Call("apply_ai_voice", R"({"voiceId": "Bass"})").json, Result(5));
  // A null model type and an absent one both reach the catalog as none.
  EXPECT_EQ(catalog.log.Calls(),
            (std::vector<std::string>{"ResolveVoice Alto 3", "ResolveVoice Bass none", "ResolveVoice Bass none"}));

  // The first path holding NUL is named; nothing is sent.
  services::AiVoiceSelection nul = full;
  // The length is given because a plain literal would end at the NUL; "/b2", the NUL and x make 5
  // characters. The audition path holds a NUL as well, so the expected error also fixes the order
  // in which the paths are checked.
  nul.model_b2 = std::string("/b2\0x", 5);
  nul.audition = std::string("/au\0y", 5);
  catalog.resolution = nul;
  const std::size_t sent_before = fake_.Calls().size();
  EXPECT_EQ(Call("apply_ai_voice", R"({"voiceId": "Alto", "modelType": 4})").error(),
            R"(AI voice path contains NUL byte: "/b2\0x")");
  // The resolution's sentence, unchanged.
  catalog.resolution = base::Fail("AI voice Alto VVC model is not downloaded yet: /ai/vvc/alto.onnx");
  EXPECT_EQ(Call("apply_ai_voice", R"({"voiceId": "Alto", "modelType": 2})").error(),
            "AI voice Alto VVC model is not downloaded yet: /ai/vvc/alto.onnx");
  // Neither the NUL path nor the failed resolution got as far as a request.
  EXPECT_EQ(fake_.Calls().size(), sent_before);

  // One line for each of the five calls so far. A resolution that fails "could not be prepared",
  // while a failure after it "failed to apply"; an engine refusal has a wording of its own.
  EXPECT_EQ(Lines(kAiTarget),
            (std::vector<std::string>{
                "AI voice Alto (model type Some(3)) sent to the engine",
                "AI voice Bass (model type None) sent to the engine",
                "AI voice Bass (model type None) was rejected by the engine (see the AiSetVoice2 line above)",
                R"(AI voice Alto (model type Some(4)) failed to apply: AI voice path contains NUL byte: "/b2\0x")",
                "AI voice Alto (model type Some(2)) could not be prepared: AI voice Alto VVC model is not downloaded "
                "yet: /ai/vvc/alto.onnx",
            }));

  // No engine: the connect sentence, logged with the label.
  catalog.resolution = full;
  fake_.Shutdown();
  InvalidateChannel();
  const std::string error = Call("apply_ai_voice", R"({"voiceId": "Alto"})").error();
  EXPECT_EQ(error.rfind("Cannot connect to rudadazo at " + Endpoint() + ": ", 0), 0u) << error;
  EXPECT_EQ(Lines(kAiTarget).back(), "AI voice Alto (model type None) failed to apply: " + error);
}

TEST_F(AiCommands, AiStart) {
  auto& catalog = harness_.doubles.ai_catalog;
  // Decodes the latest AiStart2 request into its param and config, the two values the cases below
  // compare.
  auto sent = [this] {
    rudadazo::AiStartRequest2 request;
    EXPECT_TRUE(request.ParseFromString(Calls("AiStart2").back().request));
    return std::make_pair(request.param(), request.config());
  };
  const std::string config(kDefaultAiStartConfig);
  using Sent = std::pair<std::string, std::string>;

  // With 1 as the catalog's best GPU and no arguments, the config is the text expected below; with
  // no GPU, further down, it is the default constant.
  catalog.best_gpu = 1;
  EXPECT_EQ(Call("ai_start").json, Result(0));
  EXPECT_EQ(sent(), Sent("vvc/vvc.exe", "0.20 0.10 0.01 0.01 0.45 0.70 1.00 40 1 2 100 0"));
  EXPECT_EQ(catalog.gpu_thread_name, "qm-blocking");
  const std::size_t scans = catalog.log.Calls().size();
  // A given config never consults the scan; a blank one is the default.
  const struct {
    const char* args;
    Sent sent;
  } cases[] = {
      {R"({"config": ""})", {"vvc/vvc.exe", config}},
      {R"({"config": " \t "})", {"vvc/vvc.exe", config}},
      {R"({"config": " 0.3 0.1 "})", {"vvc/vvc.exe", " 0.3 0.1 "}},
      {R"({"param": "  ", "config": "x"})", {"vvc/vvc.exe", "x"}},
      {R"({"param": null, "config": "x"})", {"vvc/vvc.exe", "x"}},
      {R"({"param": " p/q ", "config": "x"})", {" p/q ", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("ai_start", c.args).json, Result(0)) << c.args;
    EXPECT_EQ(sent(), c.sent) << c.args;
  }
  // The catalog log has not grown, so the blank configs in the table did not cause a scan either.
  EXPECT_EQ(catalog.log.Calls().size(), scans);

  catalog.best_gpu.reset();
  EXPECT_EQ(Call("ai_start", R"({"config": null})").json, Result(0));
  EXPECT_EQ(sent(), Sent("vvc/vvc.exe", config));
  EXPECT_EQ(Call("ai_start", R"({"config": 3})").error(),
            "invalid args `config` for command `ai_start`: invalid type: integer `3`, expected a string");

  // Engine stopped: an error, and the start time is set all the same.
  fake_.Shutdown();
  InvalidateChannel();
  // The earlier starts have already set the time, so it is cleared to make sure that the value
  // read below comes from the failing call.
  LockEngineUsageState()->ai_start_requested_at.reset();
  const auto before = base::GetClock().Now();
  const auto stopped = Call("ai_start");
  EXPECT_EQ(stopped.error().rfind("Cannot connect to rudadazo at ", 0), 0u) << stopped.error();
  // Copies the value out, and the temporary guard releases the lock at the end of the statement. A
  // guard held across a Call of ai_start would block the command, which sets the same state.
  const auto at = LockEngineUsageState()->ai_start_requested_at;
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, before);
}

TEST_F(AiCommands, FmodErrors) {
  // 5 * 2^32 + 924 * 2^16 + 1 = 21535391745, which needs more than 32 bits, so a truncated code
  // would show in the JSON.
  const std::uint64_t code = (5ull << 32) | (924ull << 16) | 1;
  rudadazo::FmodErrorsReply2 first;
  first.set_code(code);
  // Quotes and the backslash must come out escaped in the JSON, while the Chinese text stays as
  // plain UTF-8.
  first.add_errors(R"(setDSP "a\b": 错误)");
  first.add_errors("second");
  fake_.Script("GetFmodErrors2", FakeReply::Ok(first.SerializeAsString()));
  rudadazo::FmodErrorsReply2 second;
  second.add_errors("third");
  // Scripted replies are used up in order, one for each call; the third call below finds none left
  // and gets code 0 with an empty list.
  fake_.Script("GetFmodErrors2", FakeReply::Ok(second.SerializeAsString()));

  EXPECT_EQ(Call("get_fmod_errors").json,
            R"({"endpoint":")" + Endpoint() + R"(","code":21535391745,"errors":["setDSP \"a\\b\": 错误","second"]})");
  EXPECT_EQ(code, 21535391745ull);
  EXPECT_EQ(Call("get_fmod_errors").json, R"({"endpoint":")" + Endpoint() + R"(","code":0,"errors":["third"]})");
  EXPECT_EQ(Call("get_fmod_errors").json, R"({"endpoint":")" + Endpoint() + R"(","code":0,"errors":[]})");
  EXPECT_EQ(Hex(Calls("GetFmodErrors2").back().request), "");
  // The code is not checked: no warning for its kind.
  for (const auto& line : Lines(kRpcTarget)) EXPECT_EQ(line.find("GetFmodErrors2"), std::string::npos) << line;

  // A failed RPC, unlike a non-zero code, does become the command's error, with the status name in
  // its text.
  fake_.Script("GetFmodErrors2", FakeReply::Failing(grpc::StatusCode::INTERNAL, "boom"));
  EXPECT_EQ(Call("get_fmod_errors").error().rfind("GetFmodErrors2 RPC failed: status: Internal", 0), 0u);
}

}  // namespace
}  // namespace qm::shell::engine
