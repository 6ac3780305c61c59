/*
 * Covers the files that belong to a voice: the JSON sidecar with state shapes, flags and speaker
 * embedding, and the model file with the key that unscrambles it. Sidecar tests write a text and
 * compare the parsed result, including malformed and oversized input. Model tests scramble bytes
 * in memory, write them out and read them back through TEncryption or ReadModelBytes, which must
 * use the same key. Failures show up in several ways, as exceptions, as return values or as exact
 * console lines, and the tests pin down which one applies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "convbridge/encryption/TEncryption.h"
#include "convbridge/model/VoiceConfig.h"
#include "test_util.h"

namespace qm::convbridge {
namespace {

// Builds a key of full length from the characters 0x21 to 0x7e and a word of four letters, which
// is the form LoadModelKey accepts. Neighbouring characters differ, so a key position that is off
// by one changes the result.
ModelKey TestKey() {
  ModelKey k{std::string(kModelKeyLength, ' '), "QmTk"};
  for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<char>(0x21 + (i * 31 + 7) % 94);
  return k;
}

// ---- state shapes ----

struct ShapesCase {
  const char* json;
  std::vector<std::vector<std::int64_t>> shapes;
};

TEST(StateShapes, BuildsStatesInDocumentOrder) {
  // The names contents, f0, spk_emb and energy are inputs, not states, and are skipped. The others
  // keep the order of the text, so h1 comes before h0. Dimensions are truncated to integers, with
  // true counting as 1, and an array may stand in for the object.
  const ShapesCase cases[] = {
      {R"({"param_shapes":{"contents":[1,256,8],"f0":[1,8],"h1":[1,2,64],"spk_emb":[1,192],
          "energy":[1,8],"h0":[1,64]}})",
       {{1, 2, 64}, {1, 64}}},
      {R"({"param_shapes":{"z":[3],"a":[2]}})", {{3}, {2}}},  // not sorted by name
      {R"({"param_shapes":{}})", {}},
      {R"({"param_shapes":null})", {}},
      {R"({"other":1})", {}},
      {R"({"param_shapes":{"s":[2.9,true]}})", {{2, 1}}},
      {R"({"param_shapes":{"s":[]}})", {{}}},
      {R"({"param_shapes":{"s":null}})", {{}}},
      {R"({"param_shapes":{"s":[4,0]}})", {{4, 0}}},
      {R"({"param_shapes":[[1,2],[3]]})", {{1, 2}, {3}}},
      {R"({"param_shapes":{"s":[-2,-3]}})", {{-2, -3}}},
  };
  testkit::ScratchDir dir;
  const std::string path = dir.File("voice.json");
  for (const ShapesCase& c : cases) {
    test::WriteFile(path, c.json);
    QrtvcStateList states;
    states.buffers.resize(3);  // replaced, not appended to
    ReadStateShapes(path, states);
    EXPECT_EQ(states.shapes, c.shapes) << c.json;
    ASSERT_EQ(states.buffers.size(), c.shapes.size()) << c.json;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      // Starts at 1 so that a shape without dimensions stands for one element. A zero dimension
      // gives an empty buffer, and -2 times -3 gives 6, because only the product is checked for
      // its sign.
      std::int64_t n = 1;
      for (auto d : c.shapes[i]) n *= d;
      EXPECT_EQ(static_cast<std::int64_t>(states.buffers[i].size()), n) << c.json;
      for (float v : states.buffers[i]) ASSERT_EQ(v, 0.0f);
    }
  }
}

// A message part means the JSON library's own exception is expected, and its text is compared in
// part.
struct BadShapesCase {
  const char* json;
  const char* message_part;  // nullptr: a length error
};

TEST(StateShapes, MalformedSidecarsRaise) {
  // Wrong types surface as errors of the JSON library, while sizes that cannot be allocated raise
  // std::length_error. -1 times 4 gives a negative count, and 16777217 is one more than 2^24, the
  // largest total allowed.
  const BadShapesCase cases[] = {
      {R"([1,2])", "cannot use operator[] with a string argument with array"},
      {R"("text")", "cannot use operator[] with a string argument with string"},
      {R"({"param_shapes":5})", "cannot use operator[] with a numeric argument with number"},
      {R"({"param_shapes":"x"})", "cannot use operator[] with a numeric argument with string"},
      {R"({"param_shapes":{"s":7}})", "cannot use operator[] with a numeric argument with number"},
      {R"({"param_shapes":{"s":{"a":1}}})", "cannot use operator[] with a numeric argument with object"},
      {R"({"param_shapes":{"s":[1,"2"]}})", "type must be number, but is string"},
      {R"({"param_shapes":{"s":[1,null]}})", "type must be number, but is null"},
      {R"({"param_shapes":{"s":[-1,4]}})", nullptr},
      // Hostile sizes: 2^48 elements, or 2^64 that a 32-bit product wraps to 0.
      {R"({"param_shapes":{"s":[65536,65536,65536]}})", nullptr},
      {R"({"param_shapes":{"s":[65536,65536,65536,65536]}})", nullptr},
      {R"({"param_shapes":{"s":[16777217]}})", nullptr},
      {R"({"param_shapes":{"s":[1e300]}})", nullptr},
  };
  testkit::ScratchDir dir;
  const std::string path = dir.File("voice.json");
  for (const BadShapesCase& c : cases) {
    test::WriteFile(path, c.json);
    QrtvcStateList states;
    if (c.message_part) {
      try {
        ReadStateShapes(path, states);
        ADD_FAILURE() << "no error for " << c.json;
      } catch (const nlohmann::json::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      }
    } else {
      EXPECT_THROW(ReadStateShapes(path, states), std::length_error) << c.json;
    }
    // A failed read leaves both lists empty, so a caller that catches the error never sees shapes
    // without matching buffers.
    EXPECT_TRUE(states.buffers.empty() && states.shapes.empty()) << c.json;
  }
}

// The limit applies to the sum over all states, not to each one: 16 times 2^20 is 2^24, which is
// still accepted.
TEST(StateShapes, TotalElementsAreCapped) {
  testkit::ScratchDir dir;
  const std::string path = dir.File("voice.json");
  // 16 states of 2^20 elements reach the cap exactly; one more element fails.
  std::string text = R"({"param_shapes":{)";
  // The text ends with a comma, which is cut off for the first file and used to attach one more
  // state in the second.
  for (int i = 0; i < 16; ++i) text += "\"s" + std::to_string(i) + "\":[1024,1024],";
  test::WriteFile(path, text.substr(0, text.size() - 1) + "}}");
  QrtvcStateList states;
  ReadStateShapes(path, states);
  EXPECT_EQ(states.buffers.size(), 16u);
  test::WriteFile(path, text + R"("extra":[1]}})");
  EXPECT_THROW(ReadStateShapes(path, states), std::length_error);
}

TEST(StateShapes, UnreadableSidecar) {
  testkit::ScratchDir dir;
  QrtvcStateList states;
  // A missing file counts as a voice without states and raises nothing; only a file that exists
  // and holds broken JSON throws.
  ReadStateShapes(dir.File("missing.json"), states);
  EXPECT_TRUE(states.buffers.empty());
  test::WriteFile(dir.File("bad.json"), "{\"param_shapes\": ");
  EXPECT_THROW(ReadStateShapes(dir.File("bad.json"), states), nlohmann::json::parse_error);
}

// ---- sidecar fields ----

TEST(VoiceConfig, ScramblingFlags) {
  struct Case {
    const char* json;
    int vc;
    bool vc_message;
  };
  // Numbers are truncated towards zero, so 0.5 turns into 0 and -3.7 into -3, and 1e20 is clamped
  // to the largest int. A string or null silently gives 0. The message appears only when the field
  // is absent or the root is not an object.
  const Case cases[] = {
      {R"({"vcmodel_encryption":true})", 1, false},
      {R"({"vcmodel_encryption":1})", 1, false},
      {R"({"vcmodel_encryption":0.5})", 0, false},
      {R"({"vcmodel_encryption":-3.7})", -3, false},
      {R"({"vcmodel_encryption":"1"})", 0, false},
      {R"({"vcmodel_encryption":null})", 0, false},
      {R"({"vcmodel_encryption":1e20})", 2147483647, false},
      {R"({"other":1})", 0, true},
      {R"([1])", 0, true},
  };
  testkit::ScratchDir dir;
  const std::string path = dir.File("voice.json");
  for (const Case& c : cases) {
    test::WriteFile(path, c.json);
    QrtvcVoiceConfig cfg;
    // Parse accepts any valid JSON, even an array at the root; the accessors deal with a missing
    // field later.
    ASSERT_EQ(cfg.Parse(path), 0) << c.json;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.VcModelScrambled(), c.vc) << c.json;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.vc_message ? "Field 'vcmodel_encryption' does not exist.\n" : "") << c.json;
  }
  test::WriteFile(path, R"({"vcmodel_encryption":1})");
  QrtvcVoiceConfig cfg;
  ASSERT_EQ(cfg.Parse(path), 0);
  testing::internal::CaptureStdout();
  // The two flags are independent: setting the one for the voice model does not affect the one for
  // the pitch model.
  EXPECT_EQ(cfg.PitchModelScrambled(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Field 'pitchmodel_encryption' does not exist.\n");
}

TEST(VoiceConfig, SpeakerEmbedding) {
  struct Case {
    const char* json;
    std::vector<float> expected;
  };
  // Booleans become 1 and 0. A single entry of another type discards the whole list instead of
  // leaving a shorter one, so a caller gets either the full embedding or nothing.
  const Case cases[] = {
      {R"({"spk_emb":[1,2.5,true,false,-4]})", {1.0f, 2.5f, 1.0f, 0.0f, -4.0f}},
      {R"({"spk_emb":[]})", {}},
      {R"({"spk_emb":[1,"2"]})", {}},
      {R"({"spk_emb":3})", {}},
      {R"({})", {}},
      {R"([1,2])", {}},
  };
  testkit::ScratchDir dir;
  const std::string path = dir.File("voice.json");
  for (const Case& c : cases) {
    test::WriteFile(path, c.json);
    QrtvcVoiceConfig cfg;
    ASSERT_EQ(cfg.Parse(path), 0);
    EXPECT_EQ(cfg.SpeakerEmbedding(), c.expected) << c.json;
  }
}

// Unlike ReadStateShapes, Parse does not throw on broken JSON but returns -1, and the document
// from the last successful call stays readable.
TEST(VoiceConfig, ParseFailuresKeepTheDocument) {
  testkit::ScratchDir dir;
  test::WriteFile(dir.File("good.json"), R"({"spk_emb":[7]})");
  test::WriteFile(dir.File("bad.json"), R"({"spk_emb":[7)");
  QrtvcVoiceConfig cfg;
  ASSERT_EQ(cfg.Parse(dir.File("good.json")), 0);
  EXPECT_EQ(cfg.Parse(dir.File("bad.json")), -1);
  EXPECT_EQ(cfg.Parse(dir.File("missing.json")), -1);
  EXPECT_EQ(cfg.Parse(dir.path()), -1);
  EXPECT_EQ(cfg.SpeakerEmbedding(), std::vector<float>{7.0f});
}

TEST(VoiceConfig, ReadTextFileKeepsCarriageReturns) {
  testkit::ScratchDir dir;
  test::WriteFile(dir.File("t.txt"), "a\r\nb");
  const TextRead r = ReadTextFile(dir.File("t.txt"));
  EXPECT_TRUE(r.ok);
  // The text gets a line feed after its last line even though the file has none, and the carriage
  // return is kept.
  EXPECT_EQ(r.text, "a\r\nb\n");
  EXPECT_FALSE(ReadTextFile(dir.File("none")).ok);
}

// Random bytes and truncations of a valid sidecar: errors are raised or
// tolerated, never a crash (run under AddressSanitizer too).
TEST(VoiceConfig, HostileSidecarsDoNotCrash) {
  const std::string valid =
      R"({"spk_emb":[0.1,0.2],"param_shapes":{"contents":[1,2],"h":[1,2,3]},"vcmodel_encryption":1})";
  testkit::ScratchDir dir;
  const std::string path = dir.File("voice.json");
  // A fixed seed repeats the same 400 texts on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    // Cuts at a random length from 0 to the full text, both included.
    std::string text = valid.substr(0, rng() % (valid.size() + 1));
    // Every second text also gets up to three random bytes, which can break the UTF-8 encoding or
    // the structure in the middle.
    if (i % 2 && !text.empty()) {
      for (int j = 0; j < 3; ++j) text[rng() % text.size()] = static_cast<char>(rng());
    }
    test::WriteFile(path, text);
    QrtvcVoiceConfig cfg;
    // The accessors are called only after a successful parse. Their output is captured because a
    // missing field prints a message.
    if (cfg.Parse(path) == 0) {
      testing::internal::CaptureStdout();
      (void)cfg.SpeakerEmbedding();
      (void)cfg.VcModelScrambled();
      (void)cfg.PitchModelScrambled();
      testing::internal::GetCapturedStdout();
    }
    QrtvcStateList states;
    // Whether an error is raised depends on the random text, so both outcomes count as a pass.
    try {
      ReadStateShapes(path, states);
    } catch (const std::exception&) {
    }
  }
}

// ---- model files ----

TEST(ModelKey, TransformRoundTrips) {
  const ModelKey key = TestKey();
  std::vector<std::uint8_t> data(1000);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> x = data;
  ScrambleBytes(x.data(), x.size(), key);
  // Without this check, a transform that does nothing would pass the round trip.
  EXPECT_NE(x, data);
  DescrambleBytes(x.data(), x.size(), key);
  EXPECT_EQ(x, data);

  // Key positions 0..490, 0..490, 0..17 and word positions 0..3 in turn.
  std::vector<std::uint8_t> zeros(1000, 0);
  DescrambleBytes(zeros.data(), zeros.size(), key);
  // The indexes sit on both sides of the points where the key starts over, 491 and 982. The word
  // runs on its own cycle of 4, so index 491 pairs key position 0 with word position 3.
  for (std::size_t i : {0u, 3u, 4u, 490u, 491u, 981u, 982u, 999u}) {
    const auto mask = static_cast<std::uint8_t>(key.word[i % 4] ^ key.key[i % 491]);
    // Descrambling subtracts the mask modulo 256. At index 0, 'Q' (0x51) xor 0x28 is 0x79, and 0 -
    // 0x79 leaves 0x87.
    EXPECT_EQ(zeros[i], static_cast<std::uint8_t>(0 - mask)) << i;
  }
}

TEST(ModelKey, DescrambleReadsTheFileIntoTheBuffer) {
  testkit::ScratchDir dir;
  const ModelKey key = TestKey();
  std::vector<std::uint8_t> plain(777);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> scrambled = plain;
  ScrambleBytes(scrambled.data(), scrambled.size(), key);
  test::WriteFile(dir.File("m.bin"), scrambled);

  // One byte larger than the file, so a count of 777 shows that the read stopped at the end of the
  // file and not at the capacity.
  std::vector<std::uint8_t> buffer(plain.size() + 1);
  TEncryption reader(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  reader.SetKey(key);
  const TEncryption::Result r = reader.ReadModelFile(dir.File("m.bin"), true);
  // The result points into the caller's buffer, so the buffer has to outlive both the reader and
  // the result.
  EXPECT_EQ(r.data, buffer.data());
  ASSERT_EQ(r.count, 777);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));

  // The capacity bounds the read.
  TEncryption small(buffer.data(), 10);
  EXPECT_EQ(small.ReadModelFile(dir.File("m.bin"), false).count, 10);
  // Without a buffer nothing is read, whatever capacity is given.
  TEncryption none(nullptr, 100);
  EXPECT_EQ(none.ReadModelFile(dir.File("m.bin"), false).count, 0);
}

// An empty file and a missing one look the same to the caller: a count of 0 and one line on
// stderr.
TEST(ModelKey, NothingReadWritesTheFailureLine) {
  testkit::ScratchDir dir;
  test::WriteFile(dir.File("empty.onnx"), "");
  std::vector<std::uint8_t> buffer(8);
  for (const std::string& path : {dir.File("empty.onnx"), dir.File("missing.onnx")}) {
    TEncryption reader(buffer.data(), 8);
    reader.SetKey(TestKey());
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.Descramble(path).count, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Finding the text at position 0 with rfind is a test for the prefix; the part after it is
    // left open.
    EXPECT_EQ(err.rfind("B(c=0x1, e=", 0), 0u) << err;
    EXPECT_NE(err.find("encryption/TEncryption"), std::string::npos) << err;
    // This line ends with a carriage return and a line feed, unlike the other messages checked in
    // these tests.
    EXPECT_EQ(err.substr(err.size() - 2), "\r\n");
  }
}

TEST(ModelKey, KeyFileIsValidatedAndNeverQuoted) {
  testkit::ScratchDir dir;
  const ModelKey good = TestKey();
  struct Case {
    std::string key, word;
    bool valid;
  };
  std::string with_control = good.key;
  with_control[100] = '\t';
  // The key must have exactly kModelKeyLength characters without control characters, and the word
  // exactly four letters, so a digit or a fifth letter is refused.
  const Case cases[] = {
      {good.key, good.word, true},
      {good.key.substr(1), good.word, false},
      {good.key + "x", good.word, false},
      {with_control, good.word, false},
      {good.key, "Ab1d", false},
      {good.key, "Abcde", false},
  };
  const std::string path = dir.File("model_key.json");
  for (const Case& c : cases) {
    // Dumping through the library escapes the tab, so it reaches the key check as part of a valid
    // string and does not fail earlier as broken JSON.
    test::WriteFile(path, nlohmann::json{{"key", c.key}, {"word", c.word}}.dump());
    std::string why;
    const auto k = LoadModelKey(path, &why);
    EXPECT_EQ(k.has_value(), c.valid) << c.word;
    if (!c.valid) {
      EXPECT_FALSE(why.empty());
      // The reason may end up in a log, so it must not contain even the first 20 characters of the
      // key.
      EXPECT_EQ(why.find(c.key.substr(0, 20)), std::string::npos);
    }
  }
  // An empty file, a wrong root, a missing field and a wrong type all give an empty result without
  // an exception. The reason argument is optional and is left out here.
  for (const char* text : {"", "[]", R"({"key":"abc"})", R"({"key":1,"word":"abcd"})"}) {
    test::WriteFile(path, text);
    EXPECT_FALSE(LoadModelKey(path).has_value()) << text;
  }
  EXPECT_FALSE(LoadModelKey(dir.File("missing.json")).has_value());
  EXPECT_TRUE(LoadModelKey(QM_DEFAULT_MODEL_KEY).has_value()) << "the shipped default key";
}

TEST(ModelKey, KeyFileBesideTheExecutableIsUsed) {
  // The build puts the default model_key.json beside the test binaries.
  const auto key = LoadModelKey(ModelKeyPath());
  ASSERT_TRUE(key.has_value()) << ModelKeyPath();
  testkit::ScratchDir dir;
  std::vector<std::uint8_t> plain(300);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> scrambled = plain;
  ScrambleBytes(scrambled.data(), scrambled.size(), *key);
  test::WriteFile(dir.File("m.bin"), scrambled);
  // Called without a key, ReadModelBytes takes the one from the file at ModelKeyPath, the same one
  // used for scrambling above.
  EXPECT_EQ(ReadModelBytes(dir.File("m.bin"), true), plain);
}

TEST(ModelFiles, SizesAndLimits) {
  testkit::ScratchDir dir;
  test::WriteFile(dir.File("five"), "12345");
  EXPECT_EQ(FileSize(dir.File("five")), 5);
  testing::internal::CaptureStderr();
  // -1 marks a size that could not be read, which keeps it apart from an empty file with size 0.
  EXPECT_EQ(FileSize(dir.File("missing")), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error: ", 0), 0u);
  EXPECT_EQ(ReadModelBytes(dir.File("five"), false), (std::vector<std::uint8_t>{'1', '2', '3', '4', '5'}));
  testing::internal::CaptureStderr();
  // A missing file gives an empty vector rather than an exception, so callers have to test for
  // empty before they use the bytes.
  EXPECT_TRUE(ReadModelBytes(dir.File("missing"), false).empty());
  testing::internal::GetCapturedStderr();

  // A sparse file of 2 GiB is refused before anything is allocated.
  const std::string big = dir.File("big");
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to 2^31 without writing data, so the file takes up almost no disk space. That
  // is one more than a signed 32-bit size can hold.
  ASSERT_EQ(::ftruncate(fd, std::int64_t{1} << 31), 0);
  ::close(fd);
  EXPECT_THROW(ReadModelBytes(big, false), std::length_error);
}

}  // namespace
}  // namespace qm::convbridge
