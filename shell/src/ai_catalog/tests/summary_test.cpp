// list_ai_voice_preflight over a fixture catalog and install tree.
#include <gtest/gtest.h>

#include "Fixture.h"
#include "shell/ai_catalog/Catalog.h"

namespace qm::shell::ai_catalog {
namespace {

using testing::CatalogTest;
using testing::Put;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// This note and the next open every reply, whatever the source; a third one, chosen by the source
// kind, follows them.
constexpr const char* kNote1 =
    "This preflight only reads catalog metadata and target paths; it does not download or apply AI voices.";
constexpr const char* kNote2 = "Phase 7 must still wire AiSetVoice/AiStart/AiAudition after model installation is complete.";

class Preflight : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    Bind(hardware_);
  }
  // One byte is enough, since an installed voice is recognised by its files being there and not by
  // what they contain.
  void InstallFile(const std::string& relative) { Put(Install() + "/" + relative, "x"); }

  // No tree is ever written under this root, so results cannot depend on the hardware of the
  // machine running the tests.
  HardwareProbe hardware_{scratch_.File("no-machine")};
};

TEST_F(Preflight, GoldenReply) {
  // The voices cover every status and are listed out of order, so the sorting has work to do. The
  // last one has no model_onnx, and its file name must come from its URL, with the ?sig=abc cut
  // off. The path "../escape.onnx" is refused as a file name, and the voice becomes invalid
  // although it has a download URL.
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[
    {"name":"alpha","name_languages":["English:alpha"],"model_onnx":"alpha.onnx","model_qrtvc_url":"https://h/q/alpha.onnx",
     "icon_url":"https://h/i/alpha.png","sound_url":"https://h/s/alpha.mp3","samplerate":40000,"version":2},
    {"name":"broken"},
    {"name":"half","model_onnx":"half.onnx","model_qrtvc_url":"https://h/q/half.onnx"},
    {"name":"zed","name_languages":["English:Zed"],"model_onnx":"zed.onnx","model_onnx_url":"https://h/v/zed.onnx",
     "icon_url":"https://h/i/zed.png","sound_url":"https://h/s/zed.mp3"},
    {"name":"listed","model_onnx":"listed.onnx"},
    {"name":"unsafe","model_onnx":"../escape.onnx","model_b2_url":"https://h/b/x.onnx",
     "icon_url":"https://h/i/u.png","sound_url":"https://h/s/u.mp3"},
    {"name":"b2only","model_b2_url":"https://h/b/b2only.onnx?sig=abc"}]})");
  InstallFile("voices_onnx_qrtvc2/alpha.onnx");
  // A model in this folder is ready only together with its .json; half.onnx below has none and
  // stays downloadable.
  InstallFile("voices_onnx_qrtvc2/alpha.json");
  // In voices_onnx the model file alone is enough.
  InstallFile("voices_onnx/zed.onnx");
  InstallFile("voices_onnx_qrtvc2/half.onnx");  // without its .json
  InstallFile("voices_onnx_b2/b2only.onnx");    // without its companions
  auto out = Call("list_ai_voice_preflight");
  ASSERT_TRUE(out.ok) << out.json;
  // Installed voices come first, then downloadable, catalog-only and invalid ones. Within a status
  // the display name decides by byte value, so "Zed" precedes "alpha". The four downloadable
  // voices include the two installed ones, but not the invalid one with a URL. A voice without a
  // usable file name gets the bare folders as its targets.
  const std::string expected = Replace(Replace(R"({"source":"$C","sourceKind":"operating_cache",)"
      R"("totalVoices":7,"shownVoices":7,"downloadableVoices":4,"locallyReadyVoices":2,"installRoot":"$I","materialsRoot":"$I",)"
      R"("notes":["$N1","$N2","Loaded the cached desktop catalog; use Fetch From Server to refresh."],"voices":[)"
      R"({"id":"zed","displayName":"Zed","modelFile":"zed.onnx","samplerate":null,"version":null,"hasModelOnnxUrl":true,)"
      R"("hasModelQrtvcUrl":false,"hasModelB2Url":false,"hasIconUrl":true,"hasSoundUrl":true,"modelType":2,)"
      R"("modelTarget":"$I/voices_onnx/zed.onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2/zed.onnx","b2Target":"$I/voices_onnx_b2/zed.onnx",)"
      R"("iconUrl":"https://h/i/zed.png","modelReady":true,"qrtvcReady":false,"b2Ready":false,"status":"installed","issues":[]},)"
      R"({"id":"alpha","displayName":"alpha","modelFile":"alpha.onnx","samplerate":40000,"version":2,"hasModelOnnxUrl":false,)"
      R"("hasModelQrtvcUrl":true,"hasModelB2Url":false,"hasIconUrl":true,"hasSoundUrl":true,"modelType":3,)"
      R"("modelTarget":"$I/voices_onnx/alpha.onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2/alpha.onnx","b2Target":"$I/voices_onnx_b2/alpha.onnx",)"
      R"("iconUrl":"https://h/i/alpha.png","modelReady":false,"qrtvcReady":true,"b2Ready":false,"status":"installed","issues":[]},)"
      R"({"id":"b2only","displayName":"b2only","modelFile":"b2only.onnx","samplerate":null,"version":null,"hasModelOnnxUrl":false,)"
      R"("hasModelQrtvcUrl":false,"hasModelB2Url":true,"hasIconUrl":false,"hasSoundUrl":false,"modelType":4,)"
      R"("modelTarget":"$I/voices_onnx/b2only.onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2/b2only.onnx","b2Target":"$I/voices_onnx_b2/b2only.onnx",)"
      R"("iconUrl":"","modelReady":false,"qrtvcReady":false,"b2Ready":false,"status":"downloadable","issues":["missing icon_url","missing sound_url"]},)"
      R"({"id":"half","displayName":"half","modelFile":"half.onnx","samplerate":null,"version":null,"hasModelOnnxUrl":false,)"
      R"("hasModelQrtvcUrl":true,"hasModelB2Url":false,"hasIconUrl":false,"hasSoundUrl":false,"modelType":3,)"
      R"("modelTarget":"$I/voices_onnx/half.onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2/half.onnx","b2Target":"$I/voices_onnx_b2/half.onnx",)"
      R"("iconUrl":"","modelReady":false,"qrtvcReady":false,"b2Ready":false,"status":"downloadable","issues":["missing icon_url","missing sound_url"]},)"
      R"({"id":"listed","displayName":"listed","modelFile":"listed.onnx","samplerate":null,"version":null,"hasModelOnnxUrl":false,)"
      R"("hasModelQrtvcUrl":false,"hasModelB2Url":false,"hasIconUrl":false,"hasSoundUrl":false,"modelType":3,)"
      R"("modelTarget":"$I/voices_onnx/listed.onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2/listed.onnx","b2Target":"$I/voices_onnx_b2/listed.onnx",)"
      R"("iconUrl":"","modelReady":false,"qrtvcReady":false,"b2Ready":false,"status":"catalog-only",)"
      R"("issues":["missing model download URLs","missing icon_url","missing sound_url"]},)"
      R"({"id":"broken","displayName":"broken","modelFile":"","samplerate":null,"version":null,"hasModelOnnxUrl":false,)"
      R"("hasModelQrtvcUrl":false,"hasModelB2Url":false,"hasIconUrl":false,"hasSoundUrl":false,"modelType":3,)"
      R"("modelTarget":"$I/voices_onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2","b2Target":"$I/voices_onnx_b2",)"
      R"("iconUrl":"","modelReady":false,"qrtvcReady":false,"b2Ready":false,"status":"invalid",)"
      R"("issues":["missing model_onnx filename","missing model download URLs","missing icon_url","missing sound_url"]},)"
      R"({"id":"unsafe","displayName":"unsafe","modelFile":"","samplerate":null,"version":null,"hasModelOnnxUrl":false,)"
      R"("hasModelQrtvcUrl":false,"hasModelB2Url":true,"hasIconUrl":true,"hasSoundUrl":true,"modelType":4,)"
      R"("modelTarget":"$I/voices_onnx","qrtvcTarget":"$I/voices_onnx_qrtvc2","b2Target":"$I/voices_onnx_b2",)"
      R"("iconUrl":"https://h/i/u.png","modelReady":false,"qrtvcReady":false,"b2Ready":false,"status":"invalid",)"
      R"("issues":["missing model_onnx filename"]}]})", "$I", Install()), "$C", CacheFile(kCatalogCacheFile));
  // The notes go in last, after the paths, because both are the same for every test and hold no
  // placeholders.
  EXPECT_EQ(out.json, Replace(Replace(expected, "$N1", kNote1), "$N2", kNote2));
}

TEST_F(Preflight, LimitsCutAfterCounting) {
  std::string voices;
  // Sixty voices exceed the default limit of 48, so the cut becomes visible.
  for (int i = 0; i < 60; ++i) {
    if (i) voices += ",";
    // Starting at 100 keeps all numbers at three digits, so that text order equals numeric order
    // and v100 is first.
    voices += R"({"name":"v)" + std::to_string(100 + i) + R"(","model_onnx_url":"https://h/v.onnx"})";
  }
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[)" + voices + "]}");
  struct Case {
    const char* args;
    std::size_t shown;
  };
  // Leaving the limit out and passing null both mean the default of 48. Zero lifts the limit, and
  // one above the total shows everything.
  for (const Case& c : {Case{"{}", 48}, Case{R"({"limit":null})", 48}, Case{R"({"limit":0})", 60},
                        Case{R"({"limit":100})", 60}, Case{R"({"limit":5})", 5}}) {
    auto out = Call("list_ai_voice_preflight", c.args);
    ASSERT_TRUE(out.ok) << out.json;
    const base::Json reply = out.value();
    // Both counts cover the whole catalog; the limit affects only the voices listed and
    // shownVoices.
    EXPECT_EQ(reply["totalVoices"], 60) << c.args;
    EXPECT_EQ(reply["downloadableVoices"], 60) << c.args;
    EXPECT_EQ(reply["shownVoices"], c.shown) << c.args;
    ASSERT_EQ(reply["voices"].size(), c.shown) << c.args;
    EXPECT_EQ(reply["voices"][0]["id"], "v100");
  }
  // A negative or quoted number is refused as an argument instead of being taken for the default.
  EXPECT_FALSE(Call("list_ai_voice_preflight", R"({"limit":-1})").ok);
  EXPECT_FALSE(Call("list_ai_voice_preflight", R"({"limit":"5"})").ok);
}

TEST_F(Preflight, SourceKindsAndTheirNotes) {
  const std::string env_file = scratch_.File("override.json");
  struct Case {
    std::string file;
    bool env;
    std::string kind;
    std::string note;
  };
  // The order of the rows matters. Files of earlier rows stay in place, so each row also proves
  // that its source wins over the ones before it: the cache over the shipped catalog, the override
  // over both.
  const Case cases[] = {
      {Shipped(), false, "project_resource_json",
       "Bundled local catalog has no model URLs; use Fetch From Server to get downloadable AI voices."},
      {CacheFile(kCatalogCacheFile), false, "operating_cache",
       "Loaded the cached desktop catalog; use Fetch From Server to refresh."},
      {env_file, true, "env_json", "Using QUILLMERE_AI_CATALOG_JSON override."},
  };
  for (const Case& c : cases) {
    Put(c.file, R"({"voices":[]})");
    // Set only by the last row, because the override would hide the other two sources.
    if (c.env) env_.Set("QUILLMERE_AI_CATALOG_JSON", c.file);
    auto out = Call("list_ai_voice_preflight");
    ASSERT_TRUE(out.ok) << out.json;
    const std::string expected = R"({"source":")" + c.file + R"(","sourceKind":")" + c.kind +
                                 R"(","totalVoices":0,"shownVoices":0,"downloadableVoices":0,"locallyReadyVoices":0,)"
                                 R"("installRoot":")" + Install() + R"(","materialsRoot":")" + Install() +
                                 R"(","notes":[")" + kNote1 + R"(",")" + kNote2 + R"(",")" + c.note + R"("],"voices":[]})";
    EXPECT_EQ(out.json, expected);
  }
}

TEST_F(Preflight, ModelTypeFollowsTheModeAndTheOrder) {
  // One voice offers two kinds of download, one offers a single kind and one has no URL at all, so
  // a preference for a type can be met, impossible or without effect.
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[{"name":"both","model_onnx_url":"https://h/o/b.onnx","model_qrtvc_url":"https://h/q/b.onnx"},)"
                                    R"({"name":"b2","model_b2_url":"https://h/b/b2.onnx"},{"name":"none","model_onnx":"n.onnx"}]})");
  struct Case {
    const char* mode;   // ai_mode.json, or none
    const char* order;  // voices_public.online.json, or none
    int both, b2, none;
  };
  // Without an order entry the mode decides: 3 for performance, 2 for quality. In an order entry
  // the first number applies to performance and the second to quality, so ["both",2,3] gives 3
  // under quality. A voice with only a B2 URL stays at 4, and the entry that asks for 4 does
  // nothing for the voice without URLs. The unreadable "Quality" behaves like no file.
  const Case cases[] = {
      {nullptr, nullptr, 3, 4, 3},
      {R"({"preference":"quality"})", nullptr, 2, 4, 2},
      {R"({"preference":"Quality"})", nullptr, 3, 4, 3},
      {nullptr, R"({"VoicesOrder":[["both*",2,3],["none",4,4]]})", 2, 4, 3},
      {R"({"preference":"quality"})", R"({"VoicesOrder":[["both",2,3]]})", 3, 4, 2},
  };
  for (const Case& c : cases) {
    // Both files are removed first because a row without them must not inherit those of the row
    // before; removing an absent file is no error.
    std::filesystem::remove(Config() + "/ai_mode.json");
    std::filesystem::remove(CacheFile(kVoicesOrderFile));
    if (c.mode) Put(Config() + "/ai_mode.json", c.mode);
    if (c.order) Put(CacheFile(kVoicesOrderFile), c.order);
    auto out = Call("list_ai_voice_preflight");
    ASSERT_TRUE(out.ok) << out.json;
    std::map<std::string, int> types;
    const base::Json reply = out.value();
    for (const auto& v : reply["voices"]) types[v["id"].get<std::string>()] = v["modelType"].get<int>();
    EXPECT_EQ(types, (std::map<std::string, int>{{"both", c.both}, {"b2", c.b2}, {"none", c.none}}))
        << (c.mode ? c.mode : "-") << " " << (c.order ? c.order : "-");
  }
}

TEST_F(Preflight, Failures) {
  // Neither an override, a cache nor a shipped file exists yet, and the message names the shipped
  // path as the place to provide one.
  auto none = Call("list_ai_voice_preflight");
  EXPECT_EQ(none.error(), "No readable AI voice JSON catalog found. Set QUILLMERE_AI_CATALOG_JSON or provide " +
                              Shipped() + ".");
  Put(Shipped(), R"({"voices":[{"name":"a"},7]})");
  // A single element that is not an object fails the whole listing. Its position counts from zero,
  // so the 7 is voices[1].
  EXPECT_EQ(Call("list_ai_voice_preflight").error(), "AI catalog voices[1] must be an object");
  Put(Shipped(), "{");
  // 26 characters cover the fixed start of the message; the rest depends on the path and the
  // parser.
  EXPECT_EQ(Call("list_ai_voice_preflight").error().substr(0, 26), "Failed to parse AI catalog");
}

TEST_F(Preflight, EmptyInstallFolderGivesRelativeTargets) {
  env_.Set("QUILLMERE_AI_INSTALL_DIR", "");
  Put(Shipped(), R"({"voices":[{"name":"a","model_onnx":"a.onnx"}]})");
  auto out = Call("list_ai_voice_preflight");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.value()["installRoot"], "");
  // The subfolder is joined without a leading slash; with one, the target would point at the root
  // of the file system.
  EXPECT_EQ(out.value()["voices"][0]["modelTarget"], "voices_onnx/a.onnx");
  EXPECT_EQ(out.value()["voices"][0]["b2Target"], "voices_onnx_b2/a.onnx");
}

}  // namespace
}  // namespace qm::shell::ai_catalog
