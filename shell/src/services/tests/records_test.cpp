/*
 * Pins the exact compact JSON of the service records. Each case pairs a value built through ToJson
 * or AddDevices with the text CompactJson must give for it, so key order, escaping and empty lists
 * all count.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/base/Json.h"
#include "shell/services/Records.h"

using namespace qm::shell::services;
using qm::shell::base::CompactJson;
using qm::shell::base::Json;

TEST(Records, CompactForms) {
  struct Case {
    Json value;
    std::string text;
  };
  Json report = Json::object();
  report["effective"] = ToJson(AiMode::Quality);
  report["recommended"] = ToJson(AiMode::Performance);
  Json empty_list = Json::object();
  // An empty device list still gives a "devices" key with an empty array.
  AddDevices(empty_list, {});
  Json speakers = Json::object();
  // The literal is split after \x9f because the following e would be read as one more hex digit.
  // The lone \xff is not valid UTF-8; the expected text has U+FFFD (\xef\xbf\xbd) in its place.
  AddDevices(speakers, {{"{0.0.0.00000000}.{1}", "Lautsprecher (Gr\xc3\xb6\xc3\x9f" "e)"}, {"2", "Mic \xff"}});
  const Case cases[] = {
      {ToJson(FeaturedRow{"hot", "Hot \"new\" \\ voices", {}}), R"({"id":"hot","title":"Hot \"new\" \\ voices","keys":[]})"},
      {ToJson(std::vector<FeaturedRow>{{"a", "A", {"k1", "k2"}}, {"b", "B\n", {}}}),
       R"([{"id":"a","title":"A","keys":["k1","k2"]},{"id":"b","title":"B\n","keys":[]}])"},
      {empty_list, R"({"devices":[]})"},
      {speakers, "{\"devices\":[{\"id\":\"{0.0.0.00000000}.{1}\",\"name\":\"Lautsprecher (Gr\xc3\xb6\xc3\x9f" "e)\"},"
                 "{\"id\":\"2\",\"name\":\"Mic \xef\xbf\xbd\"}]}"},
      {ToJson(DeviceEntry{"id\x01", "\xe9\x9f\xb3"}), "{\"id\":\"id\\u0001\",\"name\":\"\xe9\x9f\xb3\"}"},
      {ToJson(DownloadCancelResult{"ai.alto", true}), R"({"id":"ai.alto","cancelled":true})"},
      {ToJson(DownloadCancelResult{"x", false}), R"({"id":"x","cancelled":false})"},
      {report, R"({"effective":"quality","recommended":"performance"})"},
      {ToJson(AiMode::Auto), R"("performance")"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactJson(c.value), c.text);
}
