/*
 * Writes small config texts into a scratch folder and checks what the config readers make of them.
 * Both readers take a path and load the file anew on each call, so a test can rewrite one file in
 * a loop. An unreadable file or an unusable value leads to defaults, while text that is not valid
 * JSON throws.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "convbridge/config/AiConfig.h"
#include "test_util.h"

namespace qm::convbridge {
namespace {

struct FlagCase {
  const char* json;
  bool vvc, qrtvc, b2;
};

// The flags are taken in the order vvc, qrtvc, b2, and the first one that is absent or not a
// boolean ends the reading. In the third case vvc stays true, the number 1 stops at qrtvc, and b2
// stays false although the file says true.
TEST(AiConfig, GtcrnFlags) {
  const FlagCase cases[] = {
      {R"({"gtcrn":{"vvc":true,"qrtvc":true,"b2":true}})", true, true, true},
      {R"({"gtcrn":{"qrtvc":true}})", false, false, false},  // stops at the missing vvc
      {R"({"gtcrn":{"vvc":true,"qrtvc":1,"b2":true}})", true, false, false},
      {R"({"gtcrn":{"vvc":false,"qrtvc":true,"b2":true}})", false, true, true},
      {R"({"webrtc":{"normal":{"ns_enable":true}}})", false, false, false},
      {R"({"gtcrn":null})", false, false, false},
      {R"({"gtcrn":5})", false, false, false},
      {R"([1,2])", false, false, false},
      {R"(null)", false, false, false},
  };
  testkit::ScratchDir dir;
  const std::string path = dir.File("ai_config.json");
  for (const FlagCase& c : cases) {
    test::WriteFile(path, c.json);
    const GtcrnFlags f = ReadGtcrnFlags(path);
    EXPECT_EQ(f.vvc, c.vvc) << c.json;
    EXPECT_EQ(f.qrtvc, c.qrtvc) << c.json;
    EXPECT_EQ(f.b2, c.b2) << c.json;
  }
}

struct ChunkCase {
  const char* value;  // JSON text of qrtvc.chunk_num, or null for no key
  // 4 is the default, so a case expecting 4 with no log means the value was ignored, and one with
  // a log means it was out of range.
  std::int32_t expected;
  bool logged;
};

// Numbers are truncated first and then checked against 1 to 50: 6.9 gives 6, while 0.5 becomes 0
// and is refused. Booleans count as 1 and 0; strings, null and arrays fall back silently. The huge
// values guard against a conversion that wraps into the valid range.
TEST(AiConfig, ChunkNum) {
  const ChunkCase cases[] = {
      {nullptr, 4, false}, {"6.9", 6, false}, {"\"6\"", 4, false}, {"true", 1, false},
      {"1", 1, false},     {"50", 50, false}, {"7", 7, false},     {"null", 4, false},
      {"[3]", 4, false},   {"-2", 4, true},   {"0", 4, true},      {"false", 4, true},
      {"0.5", 4, true},    {"51", 4, true},   {"1e30", 4, true},   {"18446744073709551615", 4, true},
      {"-9223372036854775808", 4, true},
  };
  testkit::ScratchDir dir;
  const std::string path = dir.File("ai_config.json");
  for (const ChunkCase& c : cases) {
    // The value is pasted in as raw JSON, so a quoted string, a fraction or an oversized integer
    // reaches the parser exactly as written.
    const std::string text = c.value ? std::string(R"({"qrtvc":{"chunk_num":)") + c.value + "}}"
                                     : std::string(R"({"qrtvc":{}})");
    test::WriteFile(path, text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadQrtvcChunkNum(path), c.expected) << text;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!err.empty(), c.logged) << text << " -> " << err;
  }
}

TEST(AiConfig, MissingOrUnreadableFileGivesDefaults) {
  testkit::ScratchDir dir;
  const std::string absent = dir.File("nope.json");
  EXPECT_EQ(ReadQrtvcChunkNum(absent), 4);
  const GtcrnFlags f = ReadGtcrnFlags(absent);
  EXPECT_FALSE(f.vvc || f.qrtvc || f.b2);
  EXPECT_FALSE(LoadAiConfig("").read);  // unknown executable folder: no file at the root
  EXPECT_FALSE(LoadAiConfig(dir.path()).read);  // a folder
  EXPECT_EQ(ReadQrtvcChunkNum(dir.path()), 4);
}

// Comments and trailing text are not tolerated: the second text holds a complete object with a
// usable chunk_num, yet both readers throw.
TEST(AiConfig, InvalidJsonIsRaised) {
  testkit::ScratchDir dir;
  const std::string path = dir.File("ai_config.json");
  for (const char* text : {"", "{\"qrtvc\":{\"chunk_num\":6}} // six", "/* c */ {}", "{"}) {
    test::WriteFile(path, text);
    EXPECT_THROW(ReadGtcrnFlags(path), nlohmann::json::parse_error) << text;
    EXPECT_THROW(ReadQrtvcChunkNum(path), nlohmann::json::parse_error) << text;
  }
}

// Each line gets a line feed back, including a last line that had none, and carriage returns stay
// in the text.
TEST(AiConfig, LinesAreJoinedWithLineFeeds) {
  testkit::ScratchDir dir;
  const std::string path = dir.File("ai_config.json");
  test::WriteFile(path, "{\r\n\"a\": 1\n}");
  const TextFileRead r = LoadAiConfig(path);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.text, "{\r\n\"a\": 1\n}\n");
}

}  // namespace
}  // namespace qm::convbridge
