// Model files and the base module through the download task, against the
// fake web service.
#include "shell/ai_catalog/BaseModule.h"
#include "shell/ai_catalog/ModelDownload.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <thread>

#include "Fixture.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::ai_catalog {
namespace {

using namespace std::chrono_literals;
using base::Json;
using qm::shell::testing::FakeFile;
using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;
using qm::shell::testing::ServeFile;
using testing::CatalogTest;
using testing::Exists;
using testing::Put;

// A voice test writes a one-voice catalog into the cache, serves the bytes from web_, runs the
// command and then checks the reply, the requests web_ recorded, the usage events and the files on
// disk. BaseModule below builds on the same setup for the archive tests.
class Downloads : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    for (const char* name : {"QUILLMERE_AI_BASE_MODULE_URL", "QUILLMERE_AI_BASE_MODULE_BACKUP_URL",
                             "QUILLMERE_AI_BASE_MODULE_MD5", "QUILLMERE_AI_BASE_MODULE_SIZE"}) {
      // Unset rather than blank, because a blank value counts as given: it can override the record
      // or be refused as a size. This also keeps variables of the host machine out of the results.
      env_.Set(name, std::nullopt);
    }
    Bind(hardware_);
  }
  // The catalog with one voice "aria" of these members.
  void Catalog(const std::string& members) {
    // The members are pasted in as raw JSON after the name, so they need commas between them but
    // none at either end. A new call replaces the voice, which lets a table of cases reuse one
    // cache file.
    Put(CacheFile(kCatalogCacheFile), R"({"voices":[{"name":"aria",)" + members + "}]}");
  }
  std::string Model(const std::string& folder, const std::string& file) const {
    return Install() + "/" + folder + "/" + file;
  }
  // Serves `bytes` at `path`; the first request holds after two bytes until
  // the stalls are released.
  void StallFirst(const std::string& path, const std::string& bytes) {
    // The flag sits behind a shared pointer so that copies of the handler share it, and it is
    // atomic because requests may arrive on different threads. exchange(false) returns true
    // exactly once, so a single request stalls and later ones get the whole body.
    auto first = std::make_shared<std::atomic<bool>>(true);
    web_.Route(path, [first, bytes](const FakeRequest& request) {
      FakeReply reply = ServeFile(FakeFile{bytes, std::nullopt, std::nullopt}, request);
      if (first->exchange(false)) reply.stall_after = 2;
      return reply;
    });
  }
  std::vector<std::string> Targets() const {
    // Targets keep the query string and the order of arrival, so a comparison checks the download
    // sequence as well as the URLs.
    std::vector<std::string> out;
    for (const auto& r : web_.Requests()) out.push_back(r.target);
    return out;
  }
  // The log is not cleared between calls, so a test that makes two calls sees the events of both.
  std::vector<std::string> Events() const { return harness_.doubles.usage.log.Calls(); }

  FakeWebService web_;
  HardwareProbe hardware_{scratch_.File("no-machine")};
};

// The usage event's name and properties without the duration.
std::string Event(std::string call) {
  const auto at = call.find(",\"duration_ms\"");
  // Cuts from the comma before the duration up to the closing brace, which stays:
  // {"bytes":9,"duration_ms":12} becomes {"bytes":9}. The duration varies from run to run and
  // could not be compared. Text without a duration passes through unchanged.
  if (at != std::string::npos) call.erase(at, call.find('}', at) - at);
  return call;
}

TEST_F(Downloads, CompanionUrlKeepsTheQueryAndTheCacheAnswersAgain) {
  // The URL spells the name Aria.ONNX while the catalog says aria.onnx. Requests must follow the
  // spelling of the URL, and the files on disk that of the catalog.
  Catalog(R"("model_onnx":"aria.onnx","model_qrtvc_url":")" + web_.Url("/v/Aria.ONNX?sig=1") + "\"");
  web_.File("/v/Aria.json", FakeFile{"{}", std::nullopt, std::nullopt});
  web_.File("/v/Aria.ONNX", FakeFile{"model-3", std::nullopt, std::nullopt});
  const std::string model = Model("voices_onnx_qrtvc2", "aria.onnx");
  const std::string json = Model("voices_onnx_qrtvc2", "aria.json");
  // modelBytes counts the companion too: 2 bytes of "{}" plus 7 of "model-3" make 9.
  // downloadedFiles lists the companion before the model, in the order of the requests.
  const Json expected = {{"voiceId", "aria"}, {"modelType", 3}, {"modelPath", model}, {"modelBytes", 9},
                         {"downloadedFiles", {json, model}}};
  auto first = Call("download_ai_voice", R"({"voiceId":"aria","modelType":3})");
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value(), expected);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/v/Aria.json?sig=1", "/v/Aria.ONNX?sig=1"}));
  EXPECT_EQ(qm::testkit::ReadFile(model), "model-3");
  EXPECT_EQ(qm::testkit::ReadFile(json), "{}");

  // Forgets the two downloads, so that the empty list below speaks for the second call alone.
  web_.ClearRequests();
  auto second = Call("download_ai_voice", R"({"voiceId":"aria","modelType":3})");
  ASSERT_TRUE(second.ok) << second.error();
  // The reply does not reveal a cache hit: it still names both files as downloaded and gives the
  // same byte count.
  EXPECT_EQ(second.value(), expected);
  EXPECT_TRUE(web_.Requests().empty());
  const auto events = Events();
  // Two events for each call, a start and a success, so a call answered from the cache is tracked
  // as well.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"(TrackEvent ai_download_start {"voice_id":"aria","model_type":3})");
  EXPECT_EQ(Event(events[1]), R"(TrackEvent ai_download_success {"voice_id":"aria","model_type":3,"bytes":9})");
}

TEST_F(Downloads, TypeTwoByDefault) {
  Catalog(R"("model_onnx":"aria.onnx","model_onnx_url":")" + web_.Url("/v/aria.onnx") + "\"");
  web_.File("/v/aria.onnx", FakeFile{"vvc", std::nullopt, std::nullopt});
  auto reply = Call("download_ai_voice", R"({"voiceId":"aria"})");
  ASSERT_TRUE(reply.ok) << reply.error();
  const std::string model = Model("voices_onnx", "aria.onnx");
  // This type has no companion file: the model is the only entry, and modelBytes is the 3 bytes of
  // "vvc".
  EXPECT_EQ(reply.value(), (Json{{"voiceId", "aria"}, {"modelType", 2}, {"modelPath", model}, {"modelBytes", 3},
                                 {"downloadedFiles", {model}}}));
  // The event records the argument as it was given, with -1 for an absent type, while the reply
  // above carries the type actually used, 2.
  EXPECT_EQ(Events()[0], R"(TrackEvent ai_download_start {"voice_id":"aria","model_type":-1})");
}

TEST_F(Downloads, TypeFourFetchesEveryFileAnewAndKeepsWhatCameBeforeAFailure) {
  // The stored name has a dot in its stem. Only the final .onnx may be swapped for a suffix, so
  // the first companion is aria.v2.json and not aria.json.
  Catalog(R"("model_onnx":"aria.v2.onnx","model_b2_url":")" + web_.Url("/v/aria") + "\"");
  const std::vector<std::string> suffixes = {".json", ".a", ".b", ".c", ".d", ".e"};
  std::vector<std::string> files, requested;
  for (const std::string& s : suffixes) {
    web_.File("/v/aria" + s, FakeFile{"new" + s, std::nullopt, std::nullopt});
    files.push_back(Model("voices_onnx_b2", "aria.v2" + s));
    requested.push_back("/v/aria" + s);
  }
  // The model is added last because the test expects it to be fetched after its six companions;
  // files.back() further down relies on this.
  web_.File("/v/aria.onnx", FakeFile{"new-model", std::nullopt, std::nullopt});
  files.push_back(Model("voices_onnx_b2", "aria.v2.onnx"));
  requested.push_back("/v/aria.onnx");
  // A file is already present at every target. Had any been taken as a cache hit, its request
  // would be missing and the byte sum would be off.
  for (const auto& f : files) Put(f, "old");

  auto reply = Call("download_ai_voice", R"({"voiceId":"aria","modelType":4})");
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.value()["downloadedFiles"], Json(files));
  EXPECT_EQ(reply.value()["modelPath"], files.back());
  // "new.json" has 8 bytes, the five files .a to .e have 5 each and "new-model" has 9, together
  // 42.
  EXPECT_EQ(reply.value()["modelBytes"], 8 + 5 * 5 + 9);
  EXPECT_EQ(Targets(), requested);
  EXPECT_EQ(qm::testkit::ReadFile(files[3]), "new.c");

  // The first call left all seven files in place. The second must clear them before it fetches,
  // then gets .json, .a and .b and stops at .c.
  web_.Reply("/v/aria.c", MakeReply(404));
  qm::shell::testing::LogCapture logs;
  auto failed = Call("download_ai_voice", R"({"voiceId":"aria","modelType":4})");
  ASSERT_FALSE(failed.ok);
  // Indexes 0 to 2 are the files fetched before the failure, and they remain. From index 3 on
  // nothing may exist, not even the copies of the first call, so old and new parts never mix.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Exists(files[i]), i < 3) << files[i];
  const auto events = Events();
  EXPECT_NE(events.back().find(R"(TrackEvent ai_download_failure {"voice_id":"aria","model_type":4,"reason":"error")"),
            std::string::npos);
  bool warned = false;
  for (const auto& m : logs.Messages()) {
    // The log line shows the optional type as Some(4) and ends with the same error text the caller
    // receives.
    warned |= m == "AI voice aria (model type Some(4)) download failed: " + failed.error();
  }
  EXPECT_TRUE(warned);
}

TEST_F(Downloads, RefusedBeforeAnyRequest) {
  const std::string url = web_.Url("/v/x.onnx");
  struct Case {
    std::string members;
    std::string args;
    std::string error;
  };
  // The cases are an unknown type, a file name that climbs out of its folder, a URL from which no
  // companion URL can be formed, and a blank URL, which is treated like a missing one. The first
  // two have a well-formed URL, so the refusal must come from the type or the name.
  const Case cases[] = {
      {R"("model_onnx":"aria.onnx","model_onnx_url":")" + url + "\"", R"({"voiceId":"aria","modelType":5})",
       "Unsupported AI model type 5; expected 2 (VVC), 3 (QRTVC), or 4 (B2)"},
      {R"("model_onnx":"../aria.onnx","model_onnx_url":")" + url + "\"", R"({"voiceId":"aria"})",
       "AI voice aria has no usable model file name"},
      {R"("model_onnx":"aria.onnx","model_qrtvc_url":")" + web_.Url("/v/x.bin") + "\"",
       R"({"voiceId":"aria","modelType":3})", "AI model URL has no .onnx suffix to replace: " + web_.Url("/v/x.bin")},
      {R"("model_onnx":"aria.onnx","model_b2_url":" ")", R"({"voiceId":"aria","modelType":4})",
       "AI voice aria has no model_b2_url; refresh the online catalog first"},
  };
  for (const Case& c : cases) {
    Catalog(c.members);
    auto reply = Call("download_ai_voice", c.args);
    EXPECT_EQ(reply.error(), c.error) << c.members;
  }
  // Checked once after the loop, so it covers all the cases. The install folder must not exist
  // either, which shows that a refusal comes before any folder is made.
  EXPECT_TRUE(web_.Requests().empty());
  EXPECT_FALSE(Exists(Install()));
}

TEST_F(Downloads, CallsForOneVoiceRunOneAfterTheOther) {
  Catalog(R"("model_onnx":"aria.onnx","model_b2_url":")" + web_.Url("/v/aria.onnx") + "\"");
  for (const char* s : {".json", ".a", ".b", ".c", ".d", ".e"}) {
    web_.File(std::string("/v/aria") + s, FakeFile{s, std::nullopt, std::nullopt});
  }
  // The model is the last file of this type, so when it stalls the first call has already stored
  // its six companions, and these are what an overlapping second call would remove.
  StallFirst("/v/aria.onnx", "model");
  auto first = harness_.Start("download_ai_voice", Json::parse(R"({"voiceId":"aria","modelType":4})"));
  // The second call may start only once the first is known to be inside its download; otherwise
  // either of them could be the one that stalls.
  ASSERT_TRUE(web_.WaitForStalls(1));
  auto second = harness_.Start("download_ai_voice", Json::parse(R"({"voiceId":"aria","modelType":4})"));
  // Nothing signals that a call is waiting its turn, so the test gives the second one time to show
  // itself by a deleted file or another request.
  std::this_thread::sleep_for(300ms);
  // The second call's stale-file step has not run: the first call's files stay.
  EXPECT_TRUE(Exists(Model("voices_onnx_b2", "aria.json")));
  EXPECT_EQ(web_.Requests("/v/aria.json").size(), 1u);
  web_.ReleaseStalls();
  auto a = first.Wait();
  auto b = second.Wait();
  EXPECT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(b.ok) << b.error();
  // The second request for the companion appears only after the release, because this type
  // downloads anew on each call.
  EXPECT_EQ(web_.Requests("/v/aria.json").size(), 2u);
  EXPECT_EQ(qm::testkit::ReadFile(Model("voices_onnx_b2", "aria.onnx")), "model");
}

TEST(ReplaceOnnxSuffix, FirstMatchInAnyCase) {
  struct Case {
    std::string url, suffix;
    std::optional<std::string> out;
  };
  // The match ignores case and keeps what follows it. With two matches only the first is replaced,
  // even in a folder name: x.onnx/y.onnx becomes x.a/y.onnx. Without a match the result is an
  // error, which the loop turns into nullopt for the comparison.
  const Case cases[] = {
      {"https://h/v/Aria.ONNX?sig=1", ".json", "https://h/v/Aria.json?sig=1"},
      {"https://h/x.onnx/y.onnx", ".a", "https://h/x.a/y.onnx"},
      {"https://h/v/aria.onn", ".json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = ReplaceOnnxSuffix(c.url, c.suffix);
    EXPECT_EQ(out ? std::optional<std::string>(out.value()) : std::nullopt, c.out) << c.url;
  }
}

// ---- the base module ----

// A ZIP archive at `path` holding `entries` (name, content).
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content] : entries) {
    // The final 0 tells libzip not to free the buffer. It does not copy the data either and reads
    // it as late as zip_close, so the strings must live until then; they belong to the caller's
    // vector.
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // zip_close is the step that writes the archive, so errors in the entries can first show here.
  ASSERT_EQ(zip_close(zip), 0);
}

class BaseModule : public Downloads {
 protected:
  std::string Module() const { return scratch_.File("module"); }
  // Builds the archive on disk and returns its bytes for Serve. The scratch file is truncated on
  // each call and is separate from the module's own archive path.
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = scratch_.File("archive.zip");
    WriteZip(path, entries);
    return qm::testkit::ReadFile(path);
  }
  void Serve(const std::string& bytes) {
    web_.File("/m.zip", FakeFile{bytes, std::nullopt, std::nullopt});
    env_.Set("QUILLMERE_AI_BASE_MODULE_URL", web_.Url("/m.zip"));
    env_.Set("QUILLMERE_AI_BASE_MODULE_MD5", "");
    // The size is that of the bytes served, so that a body which is no archive at all still gets
    // as far as unpacking.
    env_.Set("QUILLMERE_AI_BASE_MODULE_SIZE", std::to_string(bytes.size()));
  }
};

TEST_F(BaseModule, Sources) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::optional<std::string> record;
    std::vector<std::string> urls;
    std::optional<std::string> md5;
    std::uint64_t size = 0;
  };
  const std::string builtin_md5 = BuiltinBaseModuleMd5();
  // The environment goes before the cached record, and the record before the built-ins. A record
  // without a usable url is dropped whole, its backup, md5 and size included. One with a url but
  // no md5 or a negative size yields no md5 and size 0 instead of borrowing the built-in values.
  // Texts are trimmed, " +42 " reads as 42, and a backup equal to the main URL is listed once.
  const Case cases[] = {
      {"built-ins", {}, std::nullopt, {DefaultBaseModuleUrl()}, builtin_md5, kBuiltinBaseModuleSize},
      {"record", {}, R"({"url":" https://r/m.zip ","backup_url":"https://r/b.zip","md5":"ab","size":7})",
       {"https://r/m.zip", "https://r/b.zip"}, "ab", 7},
      {"record without md5 or size", {}, R"({"url":"https://r/m.zip","size":-1})", {"https://r/m.zip"}, std::nullopt, 0},
      {"record without url", {}, R"({"url":" ","backup_url":"https://r/b.zip","md5":"ab","size":7})",
       {DefaultBaseModuleUrl()}, builtin_md5, kBuiltinBaseModuleSize},
      {"environment over the record",
       {{"QUILLMERE_AI_BASE_MODULE_URL", " https://e/m.zip"}, {"QUILLMERE_AI_BASE_MODULE_BACKUP_URL", "https://e/m.zip"},
        {"QUILLMERE_AI_BASE_MODULE_MD5", "  "}, {"QUILLMERE_AI_BASE_MODULE_SIZE", " +42 "}},
       R"({"url":"https://r/m.zip","md5":"ab","size":7})", {"https://e/m.zip"}, std::nullopt, 42},
      {"environment md5", {{"QUILLMERE_AI_BASE_MODULE_MD5", " CD "}}, std::nullopt, {DefaultBaseModuleUrl()}, "CD",
       kBuiltinBaseModuleSize},
  };
  for (const Case& c : cases) {
    // Each case starts from a clean state: variables it does not name are unset and the previous
    // record is removed, or they would leak into the next row.
    for (const char* name : {"QUILLMERE_AI_BASE_MODULE_URL", "QUILLMERE_AI_BASE_MODULE_BACKUP_URL",
                             "QUILLMERE_AI_BASE_MODULE_MD5", "QUILLMERE_AI_BASE_MODULE_SIZE"}) {
      auto it = c.env.find(name);
      env_.Set(name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    std::filesystem::remove(CacheFile(kBaseModuleFile));
    if (c.record) Put(CacheFile(kBaseModuleFile), *c.record);
    auto item = BaseModuleItem(AiCacheDir(), Module());
    ASSERT_TRUE(item) << c.label << ": " << item.error();
    EXPECT_EQ(item.value().id, "ai.base-module");
    EXPECT_EQ(item.value().sources, c.urls) << c.label;
    EXPECT_EQ(item.value().md5, c.md5) << c.label;
    EXPECT_EQ(item.value().size, c.size) << c.label;
    // The archive is stored next to the module folder and not inside it, so deleting the folder
    // leaves the archive for a later unpack.
    EXPECT_EQ(item.value().target, Module() + ".zip");
    EXPECT_TRUE(item.value().unpack);
  }
  EXPECT_EQ(DefaultBaseModuleUrl().rfind("https://", 0), 0u);
  EXPECT_EQ(builtin_md5.size(), 32u);
}

TEST_F(BaseModule, SizeTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The message quotes the value untrimmed, with quotes, backslashes and line breaks escaped. The
  // third text is 2 to the power of 64, one more than the largest value accepted, which is checked
  // after the loop.
  const Case cases[] = {
      {"abc", R"(Invalid QUILLMERE_AI_BASE_MODULE_SIZE value "abc": invalid digit found in string)"},
      {"   ", R"(Invalid QUILLMERE_AI_BASE_MODULE_SIZE value "   ": cannot parse integer from empty string)"},
      {"18446744073709551616",
       R"(Invalid QUILLMERE_AI_BASE_MODULE_SIZE value "18446744073709551616": number too large to fit in target type)"},
      {"-1", R"(Invalid QUILLMERE_AI_BASE_MODULE_SIZE value "-1": invalid digit found in string)"},
      {"4\"2\\\n", R"(Invalid QUILLMERE_AI_BASE_MODULE_SIZE value "4\"2\\\n": invalid digit found in string)"},
  };
  for (const Case& c : cases) {
    env_.Set("QUILLMERE_AI_BASE_MODULE_SIZE", c.text);
    auto reply = Call("download_ai_base_module");
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(ParseSizeText("18446744073709551615").value(), UINT64_MAX);
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  // A size that cannot be read ends the call early, yet it is still tracked as a failed download.
  EXPECT_NE(events.back().find(R"("result":"error")"), std::string::npos);
}

TEST_F(BaseModule, InstallsThenAnswersReadyAndUnpacksACachedArchiveAgain) {
  Serve(Archive({{"768_12.onnx", "probe"}, {"default.index", "i"}}));
  // Makes a folder where the probe file belongs. The module must not pass as installed because of
  // it, and unpacking has to put the file in its place.
  Put(Module() + "/768_12.onnx/inner", "a folder does not count");
  auto fresh = Call("download_ai_base_module");
  ASSERT_TRUE(fresh.ok) << fresh.error();
  EXPECT_EQ(fresh.value()["state"], "ready");
  EXPECT_EQ(fresh.value()["path"], Module());
  EXPECT_EQ(fresh.value()["cacheHit"], false);
  EXPECT_EQ(qm::testkit::ReadFile(Module() + "/768_12.onnx"), "probe");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Event(Events()[0]).rfind(R"(TrackEvent ai_base_module_download {"result":"success","bytes":)", 0), 0u);

  web_.ClearRequests();
  auto installed = Call("download_ai_base_module");
  ASSERT_TRUE(installed.ok) << installed.error();
  // Once installed, path names the probe file instead of the module folder, and bytes is the size
  // of that file, 5 for "probe".
  EXPECT_EQ(installed.value(), (Json{{"id", "ai.base-module"}, {"state", "ready"}, {"path", Module() + "/768_12.onnx"},
                                     {"bytes", 5}, {"sha256", ""}, {"cacheHit", true}}));

  // Only the unpacked folder goes. The archive beside it survives, so the next call unpacks it
  // again without a request and answers "cached" instead of "ready".
  std::filesystem::remove_all(Module());
  auto cached = Call("download_ai_base_module");
  ASSERT_TRUE(cached.ok) << cached.error();
  EXPECT_EQ(cached.value()["state"], "cached");
  EXPECT_EQ(cached.value()["cacheHit"], true);
  EXPECT_TRUE(Exists(Module() + "/768_12.onnx"));
  EXPECT_TRUE(web_.Requests().empty());
  // Still the one event of the first call: neither the installed nor the cached answer is tracked,
  // unlike voice downloads.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(BaseModule, ArchiveWithoutTheProbe) {
  Serve(Archive({{"other.onnx", "x"}}));
  auto reply = Call("download_ai_base_module");
  EXPECT_EQ(reply.error(), "AI base module unpacked without 768_12.onnx: " + Module() + "/768_12.onnx");
}

TEST_F(BaseModule, CorruptArchiveKeepsTheEarlierModule) {
  // The earlier folder lacks the probe file, so the call does not answer as installed and goes on
  // to download and unpack.
  Put(Module() + "/default.index", "earlier");
  Serve("not a zip archive");
  auto reply = Call("download_ai_base_module");
  EXPECT_EQ(reply.error().rfind("Failed to read ZIP archive: ", 0), 0u) << reply.error();
  // The old content may be replaced only after the new archive has proved readable.
  EXPECT_EQ(qm::testkit::ReadFile(Module() + "/default.index"), "earlier");
}

TEST_F(BaseModule, SecondCallAtOnceGetsTheInstalledReply) {
  const std::string bytes = Archive({{"768_12.onnx", "probe"}});
  Serve(bytes);
  // Must follow Serve, which registers a plain reply for the same path; this one takes its place.
  StallFirst("/m.zip", bytes);
  auto first = harness_.Start("download_ai_base_module");
  ASSERT_TRUE(web_.WaitForStalls(1));
  auto second = harness_.Start("download_ai_base_module");
  std::this_thread::sleep_for(200ms);
  web_.ReleaseStalls();
  auto a = first.Wait();
  auto b = second.Wait();
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(b.ok) << b.error();
  // The two paths tell the answers apart: the call that installed names the folder, and the one
  // that waited finds the module in place and names the probe file.
  EXPECT_EQ(a.value()["path"], Module());
  EXPECT_EQ(b.value()["path"], Module() + "/768_12.onnx");
  EXPECT_EQ(b.value()["cacheHit"], true);
}

}  // namespace
}  // namespace qm::shell::ai_catalog
