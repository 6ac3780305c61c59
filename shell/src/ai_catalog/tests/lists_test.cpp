// Featured rows and the built-in sound and icon lists, through their
// commands.
#include "shell/ai_catalog/Lists.h"

#include <gtest/gtest.h>

#include "Fixture.h"

namespace qm::shell::ai_catalog {
namespace {

using testing::CatalogTest;
using testing::Put;

// Binds the commands to a hardware probe on a scratch path. The tests need no web service, because
// these lists are read from cache files alone.
class Lists : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    Bind(hardware_);
  }
  HardwareProbe hardware_{scratch_.File("no-machine")};
};

TEST_F(Lists, FeaturedRows) {
  struct Case {
    std::string file;
    const char* reply;  // exact JSON text
  };
  // Accepted rows come back with id, title and keys in that order, unknown members dropped and
  // escapes turned into UTF-8. Repeated ids stay as separate rows. An unknown member may occur
  // twice, a known one may not. A single bad row rejects the whole list, as do a byte order mark,
  // invalid UTF-8 and text after the array.
  const Case cases[] = {
      {"[]", "[]"},
      {R"( [ {"keys":["a","b"],"extra":{"x":[1]},"title":"Top","id":"top"}, {"id":"top","title":"Again","keys":[]} ] )",
       R"([{"id":"top","title":"Top","keys":["a","b"]},{"id":"top","title":"Again","keys":[]}])"},
      {R"([{"id":"e","title":"Say \"hi\" \u00e9\ud83d\ude00","keys":["\u0041"]}])",
       R"([{"id":"e","title":"Say \"hi\" é😀","keys":["A"]}])"},
      {R"([{"id":"a","title":"t","keys":[],"other":1,"other":2}])", R"([{"id":"a","title":"t","keys":[]}])"},
      {R"([{"id":"a","title":"t"}])", "null"},
      {R"([{"id":"a","title":"t","keys":[],"keys":[]}])", "null"},
      {R"([{"ID":"a","title":"t","keys":[]}])", "null"},
      {R"([{"id":"a","title":"t","keys":[1]}])", "null"},
      {R"([{"id":1,"title":"t","keys":[]}])", "null"},
      {R"([{"id":"a","title":"t","keys":[]},"row"])", "null"},
      {R"({"id":"a","title":"t","keys":[]})", "null"},
      {R"([] [])", "null"},
      {"\xEF\xBB\xBF[]", "null"},
      {"[\"\xff\"]", "null"},
  };
  EXPECT_EQ(Call("list_featured_rows").json, "null");  // no file yet
  for (const Case& c : cases) {
    Put(CacheFile(kFeaturedRowsFile), c.file);
    auto out = Call("list_featured_rows");
    // An unreadable file is no error for the caller: the command succeeds and replies null.
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, c.reply) << c.file;
  }
}

// Comparing as maps leaves the order of the entries in the reply open, unlike the exact text
// compared for the rows above.
TEST_F(Lists, BuiltinListsComparedAsMaps) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string file;
    std::optional<Map> reply;
  };
  // For a repeated name the last value wins, so Robot ends as r2.mp3. Every value must still be a
  // string, even one that is overridden: {"a":1,"a":"x"} is refused. An empty object is a valid
  // empty list and differs from null.
  const Case cases[] = {
      {"{}", Map{}},
      {R"( {"Robot":"https://h/r.mp3","Deep":"","Robot":"https://h/r2.mp3"} )",
       Map{{"Robot", "https://h/r2.mp3"}, {"Deep", ""}}},
      {R"({"Caf\u00e9 \"x\"":"https://h/\u00e9?a=1&b=\"2\""})", Map{{"Café \"x\"", "https://h/é?a=1&b=\"2\""}}},
      {R"({"a":"x","n":3})", std::nullopt},
      {R"({"a":1,"a":"x"})", std::nullopt},
      {R"({"a":{"b":"c"}})", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"a":"x"} ,)", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const char* command : {"list_builtin_sounds", "list_builtin_icons"}) {
    const std::string file = CacheFile(std::string(command) == "list_builtin_sounds" ? kBuiltinSoundsFile : kBuiltinIconsFile);
    // Without its file the command must reply null, so this is checked before the first case
    // writes one.
    std::filesystem::remove(file);
    EXPECT_EQ(Call(command).json, "null") << command;
    for (const Case& c : cases) {
      Put(file, c.file);
      auto out = Call(command);
      ASSERT_TRUE(out.ok) << out.json;
      // An absent expectation stands for the reply null; the rest of the loop body needs an object
      // to walk through.
      if (!c.reply) {
        EXPECT_EQ(out.json, "null") << command << " " << c.file;
        continue;
      }
      const base::Json reply = out.value();
      ASSERT_TRUE(reply.is_object()) << out.json;
      Map got;
      for (auto it = reply.begin(); it != reply.end(); ++it) got[it.key()] = it->get<std::string>();
      EXPECT_EQ(got, *c.reply) << command << " " << c.file;
    }
  }
}

}  // namespace
}  // namespace qm::shell::ai_catalog
