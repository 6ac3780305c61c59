/*
 * Checks how a call's JSON arguments are decoded or refused, by way of the whole dispatch path.
 * The commands under test get EchoBody in place of their own body, so an accepted call answers
 * with its decoded arguments and a refused one with an error sentence. A table of cases drives the
 * first test; the second checks FloatText alone, whose forms match the floats quoted in refusals,
 * such as 0.0000001.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "shell/commands/Decode.h"

using namespace qm::shell;
using base::Json;
using commands::testing::EchoBody;
using commands::testing::Harness;

namespace {

// One call and its expected answer. The key decides how the answer is read: null means the call
// must succeed, and a name means it must be refused over that argument.
struct Case {
  const char* command;
  // Kept as text because the way a number is spelled matters: 3 parses as an integer and 3.0 as a
  // float, and u32 accepts only the first.
  const char* args;  // JSON text
  // The echoed arguments (JSON text) when accepted, else the reason after
  // "invalid args `K` for command `N`: ".
  const char* answer;
  // Null by default, so rows for accepted calls simply leave it out.
  const char* key = nullptr;  // the refused key
};

// Each command used in the cases must be listed here, or its own body or the "not built yet"
// answer would run in place of the echo. Together they cover every argument kind the table
// declares.
const char* kCommands[] = {"set_enable_micphone", "set_voice_volume",       "file_play_seek", "ai_set_pitch",
                           "ai_audition",         "stop_ai_audition",       "set_scene",      "soundboard_seek",
                           "soundboard_range",    "set_ai_mode_preference", "submit_feedback", "list_ai_voice_preflight",
                           "log_telemetry",       "subscribe_device_levels"};

}  // namespace

TEST(Arguments, KindsValuesAndAnswers) {
  // Numbers sit at the edges. 3.40282356e38 lies below the midpoint between the largest float and
  // the next step, so it rounds down to 3.4028235e+38; 3.4028236e38 lies above it, overflows and
  // is echoed as null. For integers, a float is refused by type, even 3.0, while an integer out of
  // range is refused by value: 4294967296 is 2^32, one past u32. 18446744073709551616 is 2^64,
  // which no 64-bit integer holds, so the parser makes it a float and the refusal quotes it as
  // 18446744073709552000.0.
  const Case cases[] = {
      // flag
      {"set_enable_micphone", R"({"enabled":true})", "[true]"},
      {"set_enable_micphone", R"({"enabled":"true"})", R"(invalid type: string "true", expected a boolean)", "enabled"},
      {"set_enable_micphone", R"({"enabled":"a\"b\n"})", R"(invalid type: string "a\"b\n", expected a boolean)",
       "enabled"},
      {"set_enable_micphone", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean", "enabled"},
      // float: whole and fractional numbers alike
      {"set_voice_volume", R"({"volume":55.5})", "[55.5]"},
      {"set_voice_volume", R"({"volume":3})", "[3.0]"},
      {"set_voice_volume", R"({"volume":-0.1})", "[-0.1]"},
      // beyond the float range: the nearest float while the value rounds to it
      {"set_voice_volume", R"({"volume":3.4028235e38})", "[3.4028235e+38]"},
      {"set_voice_volume", R"({"volume":-3.40282356e38})", "[-3.4028235e+38]"},
      {"set_voice_volume", R"({"volume":3.4028236e38})", "[null]"},
      {"set_voice_volume", R"({"volume":-1e300})", "[null]"},
      {"set_voice_volume", R"({"volume":"1"})", R"(invalid type: string "1", expected f32)", "volume"},
      {"set_voice_volume", R"({"volume":null})", "invalid type: null, expected f32", "volume"},
      // u32
      {"file_play_seek", R"({"posMs":4294967295})", "[4294967295]"},
      {"file_play_seek", R"({"posMs":0})", "[0]"},
      {"file_play_seek", R"({"posMs":1.5})", "invalid type: floating point `1.5`, expected u32", "posMs"},
      {"file_play_seek", R"({"posMs":3.0})", "invalid type: floating point `3.0`, expected u32", "posMs"},
      {"file_play_seek", R"({"posMs":1e21})", "invalid type: floating point `1000000000000000000000.0`, expected u32", "posMs"},
      {"file_play_seek", R"({"posMs":1e-7})", "invalid type: floating point `0.0000001`, expected u32", "posMs"},
      {"file_play_seek", R"({"posMs":-1})", "invalid value: integer `-1`, expected u32", "posMs"},
      {"file_play_seek", R"({"posMs":4294967296})", "invalid value: integer `4294967296`, expected u32", "posMs"},
      // i32 bounds
      {"ai_set_pitch", R"({"pitch":-2147483648})", "[-2147483648]"},
      {"ai_set_pitch", R"({"pitch":2147483647})", "[2147483647]"},
      {"ai_set_pitch", R"({"pitch":-2147483649})", "invalid value: integer `-2147483649`, expected i32", "pitch"},
      {"ai_set_pitch", R"({"pitch":2147483648})", "invalid value: integer `2147483648`, expected i32", "pitch"},
      {"ai_set_pitch", R"({"pitch":-0.0})", "invalid type: floating point `-0.0`, expected i32", "pitch"},
      // u64: the maximum in, one more out (the reader holds it as a float)
      {"ai_audition", R"({"id":18446744073709551615,"mp3Path":"a.mp3"})", R"([18446744073709551615,"a.mp3"])"},
      {"ai_audition", R"({"id":18446744073709551616,"mp3Path":"a.mp3"})",
       "invalid type: floating point `18446744073709552000.0`, expected u64", "id"},
      {"ai_audition", R"({"id":-1,"mp3Path":"a.mp3"})", "invalid value: integer `-1`, expected u64", "id"},
      // optional: absent, null, arguments that are no object
      {"stop_ai_audition", R"({})", R"(["absent"])"},
      {"stop_ai_audition", R"({"id":null})", R"(["absent"])"},
      {"stop_ai_audition", R"(null)", R"(["absent"])"},
      {"stop_ai_audition", R"([7])", R"(["absent"])"},
      {"stop_ai_audition", R"({"id":7})", "[7]"},
      {"stop_ai_audition", R"({"id":"7"})", R"(invalid type: string "7", expected u64)", "id"},
      // text; arguments that are an array or null; key case; extra keys
      {"set_scene", R"({"sceneId":"rain \"2\"\n"})", R"(["rain \"2\"\n"])"},
      {"set_scene", R"(["rain"])", "command set_scene missing required key sceneId", "sceneId"},
      {"set_scene", R"(null)", "command set_scene missing required key sceneId", "sceneId"},
      {"set_scene", R"({"SceneId":"rain"})", "command set_scene missing required key sceneId", "sceneId"},
      {"set_scene", R"({"sceneId":"rain","volume":1,"SceneId":2})", R"(["rain"])"},
      {"set_scene", R"({"sceneId":null})", "invalid type: null, expected a string", "sceneId"},
      {"set_scene", R"({"sceneId":false})", "invalid type: boolean `false`, expected a string", "sceneId"},
      {"set_scene", R"({"sceneId":[]})", "invalid type: sequence, expected a string", "sceneId"},
      {"set_scene", R"({"sceneId":{}})", "invalid type: map, expected a string", "sceneId"},
      // two bad arguments: only the first in declared order
      {"soundboard_seek", R"({"posMs":-1,"soundId":1})", "invalid type: integer `1`, expected a string", "soundId"},
      {"soundboard_range", R"({"soundId":"s","endMs":-5,"startMs":"0"})", R"(invalid type: string "0", expected u32)",
       "startMs"},
      {"soundboard_range", R"({"soundId":"s","startMs":0,"endMs":-5})", "invalid value: integer `-5`, expected u32", "endMs"},
      // choice
      {"set_ai_mode_preference", R"({"preference":"quality"})", "[2]"},
      {"set_ai_mode_preference", R"({"preference":{"auto":null}})", "[0]"},
      {"set_ai_mode_preference", R"({"preference":"Quality"})",
       "unknown variant `Quality`, expected one of `auto`, `performance`, `quality`", "preference"},
      {"set_ai_mode_preference", R"({"preference":"AUTO"})",
       "unknown variant `AUTO`, expected one of `auto`, `performance`, `quality`", "preference"},
      {"set_ai_mode_preference", R"({"preference":1})", "invalid type: integer `1`, expected string or map", "preference"},
      // object, count, any value
      {"submit_feedback", R"({"payload":{"b":1,"a":[]}})", R"([{"b":1,"a":[]}])"},
      {"submit_feedback", R"({"payload":[1]})", "invalid type: sequence, expected a map", "payload"},
      {"list_ai_voice_preflight", R"({"limit":18446744073709551615})", "[18446744073709551615]"},
      {"list_ai_voice_preflight", R"({"limit":-1})", "invalid value: integer `-1`, expected usize", "limit"},
      {"log_telemetry", R"({"name":"app_start"})", R"(["app_start","absent"])"},
      {"log_telemetry", R"({"name":"app_start","params":[1,{"z":0,"a":"b"}]})", R"(["app_start",[1,{"z":0,"a":"b"}]])"},
      // channel: only the bridge's marker
      {"subscribe_device_levels", R"({"token":3,"channel":"qm-channel:7"})", R"([3,"channel"])"},
      {"subscribe_device_levels", R"({"token":3,"channel":7})", "invalid type: integer `7`, expected a channel marker",
       "channel"},
      {"subscribe_device_levels", R"({"token":3,"channel":"qm-channel:x"})",
       R"(invalid value: string "qm-channel:x", expected a channel marker)", "channel"},
      {"subscribe_device_levels", R"({"token":3,"channel":"qm-channel:+7"})",
       R"(invalid value: string "qm-channel:+7", expected a channel marker)", "channel"},
      {"subscribe_device_levels", R"({"token":3,"channel":"qm-channel:4294967296"})",
       R"(invalid value: string "qm-channel:4294967296", expected a channel marker)", "channel"},
      {"subscribe_device_levels", R"({"token":3,"channel":{"id":7}})", "invalid type: map, expected a channel marker",
       "channel"},
  };
  // One harness serves all the cases, so its page gathers every channel message. The last check
  // relies on this: exactly one message shows that no refused marker led to a send.
  Harness h;
  for (const char* command : kCommands) h.Bind(command, EchoBody());
  // JSON text cannot express a binary value, so these calls are made apart from the case table.
  const Json bytes = Json::binary({1, 2, 3});
  // One command has a required argument and the other an optional one. Bytes are refused for both,
  // whereas null or an array merely makes the optional argument absent.
  for (const char* command : {"set_scene", "stop_ai_audition"}) {
    // Wrapping in std::string compares the characters; two const char* would compare addresses.
    const std::string key = command == std::string("set_scene") ? "sceneId" : "id";
    EXPECT_EQ(h.Call(command, bytes).error(), "invalid args `" + key + "` for command `" + command + "`: command " +
                                                  command + " expected a value for key " + key +
                                                  " but the IPC call used a bytes payload");
  }
  // This command declares no arguments, so nothing is decoded and the bytes go unnoticed. The call
  // gets as far as its entry, which has no body bound.
  EXPECT_EQ(h.Call("soundboard_stop_all", bytes).error(), "soundboard_stop_all is not built yet.");
  for (const auto& c : cases) {
    const auto o = h.Call(c.command, Json::parse(c.args));
    // Stops the whole test at a call that got no answer within the wait, since the checks below
    // would have nothing to compare. The checks below let the remaining cases run after a
    // mismatch.
    ASSERT_TRUE(o.answered) << c.command << " " << c.args;
    if (c.key) {
      // The prefix shared by all refusals is added here, so a row holds just the reason. error()
      // has already decoded the JSON string, so quotes inside the expected sentence appear without
      // an extra layer of escaping.
      EXPECT_EQ(o.error(), std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.answer)
          << c.args;
    } else {
      // On failure the printed json holds the refusal sentence, which tells why the call was not
      // accepted.
      EXPECT_TRUE(o.ok) << c.command << " " << c.args << ": " << o.json;
      // Compares text, not parsed values: as JSON values 3 and 3.0 are equal, so only the text
      // shows that a float is written as 3.0. Member order counts too, as in {"b":1,"a":[]}.
      EXPECT_EQ(o.json, c.answer) << c.command << " " << c.args;
    }
  }
  // The one accepted channel reached the page.
  EXPECT_EQ(h.page->sent.Calls(), std::vector<std::string>{R"(7 {"hello":true})"});
}

// FloatText writes plain decimals with no exponent, keeps the sign of -0.0 and gives whole numbers
// a ".0". Reply values follow other rules: there 1e21 is written 1e+21, and NaN becomes null.
TEST(Arguments, ReaderFloatText) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},     {3.0, "3.0"},      {-0.0, "-0.0"},           {0.1, "0.1"},
      {123456.789, "123456.789"},          {1e-7, "0.0000001"},      {2.5e-3, "0.0025"},
      {1e21, "1000000000000000000000.0"}, {1.8446744073709552e19, "18446744073709552000.0"},
      {__builtin_nan(""), "NaN"},          {-__builtin_inf(), "-inf"}};
  // The text must match exactly. 1.8446744073709552e19 is the double for 2^64, so its row pins the
  // same digits as the u64 overflow case above.
  for (const auto& [value, text] : cases) EXPECT_EQ(commands::FloatText(value), text);
}
