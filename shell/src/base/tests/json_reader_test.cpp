#include <gtest/gtest.h>

#include <string>

#include "shell/base/JsonReader.h"

using namespace qm::shell::base;

namespace {

struct Outcome {
  bool ok;
  JsonReadError error;
  JsonValue root;
};

Outcome ReadText(const std::string& text, JsonReadOptions options = {}) {
  JsonReadError error;
  auto doc = JsonDocument::Read(text, options, &error);
  if (!doc) {
    EXPECT_EQ(doc.error(), error.Text());
    return {false, error, {}};
  }
  return {true, {}, doc.value().root()};
}

}  // namespace

TEST(JsonReader, Table) {
  const JsonReadOptions refuse{};
  const JsonReadOptions later{RepeatedKeys::kLaterWins, false, 128};
  const JsonReadOptions bom_ok{RepeatedKeys::kRefuse, true, 128};
  struct Case {
    const char* name;
    std::string text;
    JsonReadOptions options;
    bool ok;
    std::size_t line, column;
    std::string message_part;
  };
  const Case cases[] = {
      {"bom refused", "\xEF\xBB\xBF{}", refuse, false, 1, 1, "byte-order mark"},
      {"bom allowed", "\xEF\xBB\xBF{\"a\":1}", bom_ok, true, 0, 0, ""},
      {"repeated key refused", "{\"a\":1,\n\"a\":2}", refuse, false, 2, 3, "duplicate field `a`"},
      {"repeated nested key", "{\"x\":{\"a\":1,\"a\":1}}", refuse, false, 1, 15, "duplicate field `a`"},
      {"repeated key later wins", "{\"a\":1,\"a\":2}", later, true, 0, 0, ""},
      {"trailing text", "{} x", refuse, false, 1, 4, "expected end of input"},
      {"trailing white space", "{}\n\t \r\n", refuse, true, 0, 0, ""},
      {"second value", "{}{}", refuse, false, 1, 3, "expected end of input"},
      {"error on line 3", "{\n  \"a\": 1,\n  \"b\": tru\n}", refuse, false, 3, 11, "invalid literal"},
      {"trailing comma", "[1,]", refuse, false, 1, 4, ""},
      {"empty text", "", refuse, false, 1, 1, ""},
      {"too deep", std::string(200, '['), refuse, false, 1, 129, "nesting deeper than 128"},
      {"bad utf-8 in string", "[\"\xff\"]", refuse, false, 1, 3, "UTF-8"},
  };
  for (const Case& c : cases) {
    Outcome out = ReadText(c.text, c.options);
    EXPECT_EQ(out.ok, c.ok) << c.name;
    if (c.ok || out.ok) continue;
    EXPECT_EQ(out.error.line, c.line) << c.name << ": " << out.error.Text();
    EXPECT_EQ(out.error.column, c.column) << c.name << ": " << out.error.Text();
    EXPECT_NE(out.error.message.find(c.message_part), std::string::npos) << c.name << ": " << out.error.Text();
    EXPECT_EQ(out.error.message.find("json.exception"), std::string::npos) << c.name;
  }
  EXPECT_EQ(ReadText("{\"a\":1,\"a\":2}", later).root.at("a"), 2);
}

TEST(JsonReader, NumbersKeepTheirTokenKind) {
  auto doc = JsonDocument::Read(R"({"a":1.0,"b":1e3,"c":7,"d":-7,"e":18446744073709551615,"f":18446744073709551616})");
  ASSERT_TRUE(doc) << doc.error();
  JsonView root(doc.value());
  struct Case {
    const char* key;
    bool u32, u64, i64;
  };
  const Case cases[] = {
      {"a", false, false, false}, {"b", false, false, false}, {"c", true, true, true},
      {"d", false, false, true},  {"e", false, true, false},  {"f", false, false, false},
  };
  for (const Case& c : cases) {
    auto v = root.Required(c.key);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v.value().U32().ok(), c.u32) << c.key;
    EXPECT_EQ(v.value().U64().ok(), c.u64) << c.key;
    EXPECT_EQ(v.value().I64().ok(), c.i64) << c.key;
    EXPECT_TRUE(v.value().Number().ok()) << c.key;
  }
  auto a = root.Required("a").value().U32();
  EXPECT_EQ(a.error(), "invalid type: floating point `1.0`, expected u32 at line 1, column 8");
  EXPECT_EQ(root.Required("d").value().U32().error(), "invalid value: integer `-7`, expected u32 at line 1, column 29");
}

TEST(JsonReader, RecordErrorsNameTheValue) {
  const std::string text = "{\n \"rows\": [\n  {\"name\": \"x\", \"name\": \"y\", \"skip\": 1, \"skip\": 2},\n  {\"n\": 5}\n ]\n}";
  auto doc = JsonDocument::Read(text, {RepeatedKeys::kRefuseRead, false, 128});
  ASSERT_TRUE(doc) << doc.error();
  JsonView root(doc.value());
  auto rows = root.Required("rows").value().Elements();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows.value().size(), 2u);
  // A repeated key fails where it is read, at its second occurrence; one
  // nobody reads passes.
  EXPECT_EQ(rows.value()[0].Required("name").error(), "duplicate field `name` at line 3, column 27");
  EXPECT_TRUE(rows.value()[0].ExpectObject());
  EXPECT_EQ(rows.value()[1].Required("name").error(), "missing field `name` at line 4, column 10");
  EXPECT_EQ(rows.value()[1].Required("n").value().String().error(),
            "invalid type: integer `5`, expected a string at line 4, column 9");
  EXPECT_EQ(root.Required("rows").value().String().error(),
            "invalid type: sequence, expected a string at line 5, column 2");
  auto missing = root.Member("none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());
}
