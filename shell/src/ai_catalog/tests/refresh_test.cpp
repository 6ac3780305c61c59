// The catalog refresh against the fake web service, and the caching of a
// reply's sections.
#include "shell/ai_catalog/Refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Fixture.h"
#include "shell/ai_catalog/Lists.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::ai_catalog {
namespace {

using namespace std::chrono_literals;
using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;
using testing::CatalogTest;
using testing::Put;

// Each refresh has to leave the cache either updated, section by section, or usable as it was, and
// these tests check that on the bytes in the folder. The Refresh fixture runs the whole command:
// endpoint, conditional request, HTTP reply, cached files, then the listing it returns. Sections
// skips the network and gives a parsed document to ParseAiCatalog, which splits it into the files
// named below. The entity tag ties the two halves together: it may be sent only while the catalog
// it belongs to is cached, and it is dropped before sections are replaced.
constexpr const char* kFiles[] = {kCatalogCacheFile, kVoicesOrderFile, kFeaturedRowsFile, kBuiltinIconsFile,
                                  kBuiltinSoundsFile, kBaseModuleFile, kEtagFile};

class Refresh : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    std::string endpoint = web_.BaseUrl() + "/api/voice/desktop// ";
    endpoint.insert(endpoint.begin(), ' ');  // trimmed, then its trailing slashes dropped
    env_.Set("QUILLMERE_AI_OPERATING_URL", endpoint);
    // Five seconds leaves ample room for a local server, so only the test that binds shorter
    // limits is meant to run into them.
    Bind(hardware_, RefreshTimeouts{5000ms, 5000ms});
  }
  std::string Url() const { return web_.BaseUrl() + "/api/voice/desktop/catalog"; }
  void Serve(FakeReply reply) { web_.Reply("/api/voice/desktop/catalog", std::move(reply)); }
  // Every file of the cache folder with its bytes (folders as "<dir>").
  std::map<std::string, std::string> CacheFiles() const {
    std::map<std::string, std::string> out;
    // A directory_iterator on an absent folder would throw, so no cache folder reads as an empty
    // map.
    if (!std::filesystem::exists(Cache())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(Cache())) {
      const std::string name = entry.path().filename();
      // Folders are marked instead of read because one test puts a folder where a cache file
      // belongs.
      out[name] = entry.is_directory() ? "<dir>" : qm::testkit::ReadFile(entry.path());
    }
    return out;
  }
  std::vector<std::string> Logged(logging::Level level, std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.level == level && r.target == target) out.push_back(r.message);
    }
    return out;
  }
  // Covers the shell's own log target only. Section notices go to kLogTarget, so a catalog without
  // featured rows still counts as no warning here; the fixture for sections below looks at the
  // other target.
  std::vector<std::string> Warnings() const { return Logged(logging::Level::Warn, logging::kShellTarget); }

  FakeWebService web_;
  qm::shell::testing::LogCapture logs_;
  HardwareProbe hardware_{scratch_.File("no-machine")};
};

// In the cache's form (members in byte order), so a cached copy has the same bytes.
constexpr const char* kCatalog = R"({"voices":[{"model_onnx_url":"https://h/a.onnx","name":"a"}]})";

TEST_F(Refresh, ConditionalOnlyWhileTheCatalogIsCached) {
  Put(CacheFile(kEtagFile), "\"stale\"");  // a tag without a cached catalog is never sent
  // The server answers 304 only to the exact tag it handed out, so a stale or altered tag would
  // show up as a full reply.
  web_.Route("/api/voice/desktop/catalog", [](const FakeRequest& request) {
    if (request.Header("if-none-match") == "\"v1\"") return MakeReply(304);
    return MakeReply(200, kCatalog, {{"ETag", "\"v1\""}});
  });
  // A limit of 0 shows all voices. With a single voice that equals the default listing, which lets
  // the second reply be compared byte for byte.
  auto first = Call("refresh_ai_voice_catalog", R"({"limit":0})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.value()["sourceKind"], "operating_voices_ai");
  EXPECT_EQ(first.value()["source"], CacheFile(kCatalogCacheFile));
  EXPECT_EQ(first.value()["totalVoices"], 1);
  EXPECT_EQ(qm::testkit::ReadFile(CacheFile(kEtagFile)), "\"v1\"");
  const auto cached = CacheFiles();

  auto second = Call("refresh_ai_voice_catalog");
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.json, first.json);
  EXPECT_EQ(CacheFiles(), cached);
  EXPECT_EQ(Logged(logging::Level::Info, kLogTarget),
            std::vector<std::string>{"[ai_catalog] catalog not modified; keeping the cached one"});

  // The first value must be trimmed to "v1" before it is sent. The second is blank after trimming
  // and must lead to an unconditional request, although the catalog is cached.
  for (const char* tag_file : {" \"v1\"\r\n", " \n\t"}) {
    Put(CacheFile(kEtagFile), tag_file);
    ASSERT_TRUE(Call("refresh_ai_voice_catalog").ok);
  }
  const auto requests = web_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> sent;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/voice/desktop/catalog");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("user-agent"), "");
    // Counting the header tells an absent one from one sent with no value.
    sent.push_back(r.headers.count("if-none-match") ? r.Header("if-none-match") : "<none>");
  }
  // In order: no catalog yet, tag stored by the first reply, tag trimmed from its file, blank tag
  // file.
  EXPECT_EQ(sent, (std::vector<std::string>{"<none>", "\"v1\"", "\"v1\"", "<none>"}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(Refresh, FailuresKeepTheCacheAndWarn) {
  Serve(MakeReply(200, kCatalog, {{"ETag", "\"v1\""}}));
  ASSERT_TRUE(Call("refresh_ai_voice_catalog").ok);
  // Taken after one good refresh; every failing reply below must leave exactly these files, the
  // tag included.
  const auto cached = CacheFiles();
  struct Case {
    FakeReply reply;
    std::string error;  // its start
  };
  // The table covers three stages: the status, the JSON syntax and the shape of the document. 399
  // shows that a status outside the 2xx range without a known name still yields a complete
  // message.
  const Case cases[] = {
      {MakeReply(500, "oops"), "AI catalog request failed for " + Url() + ": HTTP 500 Internal Server Error"},
      {MakeReply(404), "AI catalog request failed for " + Url() + ": HTTP 404 Not Found"},
      {MakeReply(399), "AI catalog request failed for " + Url() + ": HTTP 399 <unknown status code>"},
      {MakeReply(200, ""), "Failed to parse AI catalog response from " + Url() + ": "},
      {MakeReply(200, "{\"voices\":[]} trailing"), "Failed to parse AI catalog response from " + Url() + ": "},
      {MakeReply(200, R"({"voices":{}})"), "AI catalog response has no voices array"},
      {MakeReply(200, R"([1])"), "AI catalog response has no voices array"},
  };
  std::vector<std::string> errors;
  for (const Case& c : cases) {
    Serve(c.reply);
    auto out = Call("refresh_ai_voice_catalog");
    ASSERT_FALSE(out.ok) << out.json;
    // Only the start is compared, because the parser's own detail follows the colon.
    EXPECT_EQ(out.error().substr(0, c.error.size()), c.error) << out.error();
    EXPECT_EQ(CacheFiles(), cached) << c.error;
    errors.push_back("AI catalog refresh failed; keeping the cached catalog: " + out.error());
  }
  // One warning for each failure, in order, and none from the successful refresh at the start.
  EXPECT_EQ(Warnings(), errors);
}

TEST_F(Refresh, NotModifiedWithoutACachedCatalog) {
  Serve(MakeReply(200, kCatalog, {{"ETag", "\"v1\""}}));
  ASSERT_TRUE(Call("refresh_ai_voice_catalog").ok);
  // The tag file stays behind, which is the state where a 304 would confirm a catalog that is no
  // longer there.
  std::filesystem::remove(CacheFile(kCatalogCacheFile));
  Serve(MakeReply(304));
  auto out = Call("refresh_ai_voice_catalog");
  const std::string error =
      "Failed to read cached AI catalog " + CacheFile(kCatalogCacheFile) + ": No such file or directory (os error 2)";
  EXPECT_EQ(out.error(), error);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"AI catalog refresh failed; keeping the cached catalog: " + error});
  // The leftover tag was not sent; the server's 304 came unasked and ends as a read error, not as
  // an empty catalog.
  EXPECT_EQ(web_.Requests().back().Header("if-none-match"), "");
}

TEST_F(Refresh, AnySuccessStatusAndTagRules) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> tag_file;
  };
  // A tab inside a tag is kept. The two bytes of the accented letter, C3 and A9, lie above 0x7E,
  // so that tag is discarded, though the catalog beside it is stored as usual.
  const Case cases[] = {
      {203, {{"ETag", "W/\"a\tb\""}}, "W/\"a\tb\""},
      {200, {{"ETag", "\"caf\xc3\xa9\""}}, std::nullopt},  // a byte above 0x7E: no tag kept
      {200, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // An old tag is planted each time, so its absence afterwards shows that it was removed and not
    // merely never written.
    Put(CacheFile(kEtagFile), "\"old\"");
    Serve(MakeReply(c.status, kCatalog, c.headers));
    auto out = Call("refresh_ai_voice_catalog");
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(qm::testkit::ReadFile(CacheFile(kCatalogCacheFile)), kCatalog);
    EXPECT_EQ(testing::Exists(CacheFile(kEtagFile)), c.tag_file.has_value()) << c.status;
    if (c.tag_file) {
      EXPECT_EQ(qm::testkit::ReadFile(CacheFile(kEtagFile)), *c.tag_file);
    }
  }
}

TEST_F(Refresh, SectionFilesBytes) {
  Serve(MakeReply(200, R"({"zeta":1,
    "voices":[{"name":"","sound_key":"  word  ","model_onnx":" https://h/m/file.onnx?sig=1 ","b":2,"a":{"y":1,"x":2}},
              {"name":"keep","sound_key":"other","model_onnx":"bare.onnx","pitch":3.0,"samplerate":40000},
              {"name":"slash","model_onnx":"https://h/m/"}],
    "model_table":{"VoicesOrder":[["a",3,2]],"Other":1},
    "featured_rows":[{"title":"T","id":"r1","keys":["a"],"extra":1}],
    "builtin_icons":{"e":"","n":3,"s":"https://h/i.png"},
    "builtin_sounds":{"Robot":"https://h/r.mp3"},
    "base_module":{"url":"https://h/base.zip","size":10,"md5":"abc"}})", {{"ETag", "\"etag-1\""}}));
  auto out = Call("refresh_ai_voice_catalog");
  ASSERT_TRUE(out.ok) << out.json;
  // The trimmed sound key "word" fills the name, but the key itself keeps its blanks. Objects are
  // sorted by member name, except featured rows, which have the fixed order id, title, keys.
  // Unknown members of the envelope, the model table and the rows are dropped, as is the icon
  // whose value is a number; 3.0 keeps its fraction.
  EXPECT_EQ(CacheFiles(), (std::map<std::string, std::string>{
      {kCatalogCacheFile,
       R"({"voices":[{"a":{"x":2,"y":1},"b":2,"model_onnx":"file.onnx","name":"word","sound_key":"  word  "},)"
       R"({"model_onnx":"bare.onnx","name":"keep","pitch":3.0,"samplerate":40000,"sound_key":"other"},{"name":"slash"}]})"},
      {kVoicesOrderFile, R"({"VoicesOrder":[["a",3,2]]})"},
      {kFeaturedRowsFile, R"([{"id":"r1","title":"T","keys":["a"]}])"},
      {kBuiltinIconsFile, R"({"s":"https://h/i.png"})"},
      {kBuiltinSoundsFile, R"({"Robot":"https://h/r.mp3"})"},
      {kBaseModuleFile, R"({"md5":"abc","size":10,"url":"https://h/base.zip"})"},
      {kEtagFile, "\"etag-1\""}}));
  const base::Json reply = out.value();
  EXPECT_EQ(reply["totalVoices"], 3);
  // Voices "keep" and "word" are both catalog-only, so their names decide which comes first.
  EXPECT_EQ(reply["voices"][0]["id"], "keep");  // catalog-only before invalid ("slash" has no model file)
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(Refresh, AFailedWriteLeavesThePartsFiles) {
  // Recognisable old contents show afterwards which files were reached before the failure.
  for (const char* name : kFiles) Put(CacheFile(name), std::string("old ") + name);
  std::filesystem::remove(CacheFile(kBuiltinIconsFile));
  // A folder under the icon file's name stops the refresh in the middle of its writes.
  std::filesystem::create_directories(CacheFile(kBuiltinIconsFile));
  Serve(MakeReply(200, R"({"voices":[],"model_table":{"VoicesOrder":[]},"featured_rows":[{"id":"r","title":"t","keys":[]}],)"
                       R"("builtin_icons":{"a":"b"},"builtin_sounds":{"c":"d"},"base_module":{"url":"u"}})",
                  {{"ETag", "\"new\""}}));
  auto out = Call("refresh_ai_voice_catalog");
  EXPECT_EQ(out.error(), "Failed to cache " + CacheFile(kBuiltinIconsFile) + ": Is a directory (os error 21)");
  auto files = CacheFiles();
  // The result shows the order of the writes. Voice order and featured rows are already new;
  // sounds, base module and the catalog are still old, so they come after the icons. The tag is
  // gone, so the next refresh asks for the full catalog instead of having this mixture confirmed
  // by a 304.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
      {kCatalogCacheFile, std::string("old ") + kCatalogCacheFile},
      {kVoicesOrderFile, R"({"VoicesOrder":[]})"},
      {kFeaturedRowsFile, R"([{"id":"r","title":"t","keys":[]}])"},
      {kBuiltinIconsFile, "<dir>"},
      {kBuiltinSoundsFile, std::string("old ") + kBuiltinSoundsFile},
      {kBaseModuleFile, std::string("old ") + kBaseModuleFile}}));
  EXPECT_EQ(Warnings().size(), 1u);
}

TEST_F(Refresh, TimeOutsAndSchemes) {
  Bind(hardware_, RefreshTimeouts{800ms, 800ms});
  // Silent before the head, and silent after it.
  web_.Route("/api/voice/desktop/catalog", [](const FakeRequest&) {
    // Far beyond the 800 ms limit. The 2000 ms bound below lies between the two, so it passes only
    // if the client gave up before the handler answered.
    std::this_thread::sleep_for(2500ms);
    return MakeReply(200, kCatalog);
  });
  const auto started = std::chrono::steady_clock::now();
  auto head = Call("refresh_ai_voice_catalog");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  EXPECT_EQ(head.error().rfind("AI catalog request failed for " + Url() + ": ", 0), 0u) << head.error();
  EXPECT_NE(head.error().find("timed out"), std::string::npos) << head.error();
  FakeReply stalled = MakeReply(200, kCatalog);
  stalled.stall_after = 5;
  web_.Reply("/stalled/catalog", stalled);
  env_.Set("QUILLMERE_AI_OPERATING_URL", web_.Url("/stalled"));
  auto body = Call("refresh_ai_voice_catalog");
  // Once the head has arrived, a stalled body is reported as a parse failure and no longer as a
  // failed request.
  EXPECT_EQ(body.error().rfind("Failed to parse AI catalog response from " + web_.Url("/stalled/catalog") + ": ", 0), 0u)
      << body.error();
  web_.ReleaseStalls();
  // Only http and https are fetched.
  Put(scratch_.File("local/catalog"), kCatalog);
  // A valid catalog does exist at this path, so the error comes from the scheme and not from an
  // absent file.
  env_.Set("QUILLMERE_AI_OPERATING_URL", "file://" + scratch_.File("local"));
  auto file = Call("refresh_ai_voice_catalog");
  EXPECT_EQ(file.error().rfind("AI catalog request failed for file://" + scratch_.File("local/catalog") + ": builder error: ", 0),
            0u)
      << file.error();
  // The port belongs to the running fake server, so again the scheme is what is refused, not the
  // connection.
  env_.Set("QUILLMERE_AI_OPERATING_URL", "ftp://127.0.0.1:" + std::to_string(web_.port()));
  EXPECT_EQ(Call("refresh_ai_voice_catalog").error(), "AI catalog request failed for ftp://127.0.0.1:" +
                                                          std::to_string(web_.port()) +
                                                          "/catalog: builder error: URL scheme is not allowed: ftp");
  // None of the four failures may create even the cache folder.
  EXPECT_FALSE(testing::Exists(Cache()));
}

TEST_F(Refresh, TwoRefreshesRunOneAfterTheOther) {
  std::atomic<int> running{0}, most{0};
  web_.Route("/api/voice/desktop/catalog", [&](const FakeRequest&) {
    const int now = ++running;
    most = std::max(most.load(), now);
    // Holds each request open long enough for a second one to overlap it if the refreshes were not
    // run in turn.
    std::this_thread::sleep_for(150ms);
    --running;
    return MakeReply(200, kCatalog, {{"ETag", "\"v1\""}});
  });
  auto a = harness_.Start("refresh_ai_voice_catalog");
  auto b = harness_.Start("refresh_ai_voice_catalog");
  EXPECT_TRUE(a.Wait().ok);
  EXPECT_TRUE(b.Wait().ok);
  EXPECT_EQ(most.load(), 1);
  // The second refresh waits and then makes its own request; it is not merged into the first.
  EXPECT_EQ(web_.Requests().size(), 2u);
}

TEST_F(Refresh, Endpoint) {
  // A blank value counts as unset and gives the built-in https address.
  env_.Set("QUILLMERE_AI_OPERATING_URL", " \t ");
  EXPECT_EQ(CatalogEndpoint().rfind("https://", 0), 0u);
  // 18 is the length of the expected ending.
  EXPECT_EQ(CatalogEndpoint().substr(CatalogEndpoint().size() - 18), "/api/voice/desktop");
  env_.Set("QUILLMERE_AI_OPERATING_URL", "\thttp://x/y/ ");
  // Only surrounding blanks go here. The trailing slash survives and is dropped later, when the
  // refresh builds the catalog address.
  EXPECT_EQ(CatalogEndpoint(), "http://x/y/");
}

class Sections : public CatalogTest {
 protected:
  // Calling it without a tag stands for a reply that had none, so a stored tag must disappear.
  base::Status Parse(const std::string& reply, std::optional<std::string> tag = std::nullopt) {
    base::JsonReadOptions options;
    // Repeated keys do not fail the document as a whole but the read of the section that holds
    // them, which lets the row with two id members cost only the featured rows.
    options.repeated_keys = base::RepeatedKeys::kRefuseRead;
    auto document = base::JsonDocument::Read(reply, options);
    EXPECT_TRUE(document) << reply;
    return ParseAiCatalog(Cache(), document.value(), tag);
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.target == kLogTarget && r.level == logging::Level::Warn) out.push_back(r.message);
    }
    return out;
  }
  qm::shell::testing::LogCapture logs_;
};

TEST_F(Sections, KeptOrReplacedBySection) {
  struct Case {
    const char* reply;
    std::map<std::string, std::string> changed;  // file -> new bytes ("" : removed)
    std::vector<std::string> warnings;
  };
  const std::string no_rows = "[ai_catalog] catalog has no featured rows; keeping the cached ones";
  // Rows without content keep the cached ones with a warning, while an empty sounds object is a
  // valid value and is written. Icons of the wrong type and a base module without a usable url
  // keep the old file silently. Columns count within the whole reply, not the section: 104 is the
  // end of null in the second row.
  const Case cases[] = {
      {R"({"voices":[]})", {{kCatalogCacheFile, R"({"voices":[]})"}}, {no_rows}},
      {R"({"voices":["s",{"model_onnx":"x.onnx","sound_key":" k "}],"model_table":{"Other":1},"featured_rows":null})",
       {{kCatalogCacheFile, R"({"voices":["s",{"model_onnx":"x.onnx","name":"k","sound_key":" k "}]})"}},
       {"[ai_catalog] model_table has no VoicesOrder; model table not refreshed",
        "[ai_catalog] featured rows not refreshed: invalid type: null, expected a sequence at line 1, column 104"}},
      {R"({"voices":[],"model_table":[],"featured_rows":[],"builtin_sounds":{},"builtin_icons":[1],"base_module":{"url":"  "}})",
       {{kCatalogCacheFile, R"({"voices":[]})"}, {kBuiltinSoundsFile, "{}"}},
       {"[ai_catalog] model_table has no VoicesOrder; model table not refreshed", no_rows}},
      {R"({"voices":[],"featured_rows":[{"id":"a","title":"t","keys":[],"id":"b"}],"base_module":{"url":1}})",
       {{kCatalogCacheFile, R"({"voices":[]})"}},
       {"[ai_catalog] featured rows not refreshed: duplicate field `id` at line 1, column 70"}},
  };
  for (const Case& c : cases) {
    // The previous reply changed some of these files and removed the tag, so all are written anew.
    for (const char* name : kFiles) Put(CacheFile(name), std::string("old ") + name);
    // The log capture keeps growing over the loop; the count marks where this reply's warnings
    // start.
    const std::size_t logged = Warnings().size();
    auto parsed = Parse(c.reply);
    ASSERT_TRUE(parsed) << parsed.error();
    for (const char* name : kFiles) {
      auto it = c.changed.find(name);
      if (std::string(name) == kEtagFile) {
        EXPECT_FALSE(testing::Exists(CacheFile(name))) << c.reply;
      } else {
        EXPECT_EQ(qm::testkit::ReadFile(CacheFile(name)), it == c.changed.end() ? std::string("old ") + name : it->second)
            << c.reply << " " << name;
      }
    }
    const auto all = Warnings();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()), c.warnings) << c.reply;
  }
}

TEST_F(Sections, EnvelopeAndFolderFailuresTouchNothing) {
  Put(CacheFile(kEtagFile), "\"keep\"");
  // The shape is checked before the tag is removed, so a reply without a lower-case voices array
  // leaves even the tag in place.
  for (const char* reply : {R"([{"voices":[]}])", R"({"voices":{}})", R"({"Voices":[]})"}) {
    auto parsed = Parse(reply);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "AI catalog response has no voices array");
    EXPECT_EQ(qm::testkit::ReadFile(CacheFile(kEtagFile)), "\"keep\"");
  }
  std::filesystem::remove_all(scratch_.File("cache"));
  // A plain file where the parent folder should be makes creating the cache folder fail.
  Put(scratch_.File("cache"), "a file");
  auto folder = Parse(R"({"voices":[]})", "\"t\"");
  EXPECT_EQ(folder.error().rfind("Failed to create AI cache dir " + Cache() + ": ", 0), 0u) << folder.error();
}

}  // namespace
}  // namespace qm::shell::ai_catalog
