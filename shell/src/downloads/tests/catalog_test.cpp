/*
 * Tests the two catalog readers against files written into scratch folders. The voice catalog
 * tests compare whole rows and exact error sentences, since that loader returns a result that can
 * fail. The soundboard loader has no error to return: a broken catalog shows as an empty list, so
 * those tests look at the items and the totals. SoundboardTest points each source path into its
 * scratch folder, and a test writes the catalog, media files and manifests it needs before
 * loading. The remaining tests steer the paths through environment variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/Paths.h"
#include "shell/base/Json.h"
#include "shell/downloads/Soundboard.h"
#include "shell/downloads/VoiceCatalog.h"
#include "shell/testing/Env.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::downloads;
using qm::shell::base::Json;
using qm::shell::testing::EnvGuard;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

// Writes a file after making the folders above it. The path needs a slash, as the text before the
// last one is taken as the folder.
void Put(const std::string& path, const std::string& bytes) {
  qm::platform::MakeDirs(path.substr(0, path.rfind('/')));
  WriteFile(path, bytes);
}

}  // namespace

// Covers what a row may leave out. An unknown field is ignored, even when it appears twice as
// "comment" does, whereas a repeated known field is an error in the Failures test.
TEST(VoiceCatalog, Rows) {
  ScratchDir dir("qm-voices");
  const std::string path = dir.File("voices.json");
  WriteFile(path, R"({"comment": 1, "voices": [
      {"item_class": "Fun", "item_name": "Robot", "comment": "x", "comment": "y"},
      {"downloadFile": ["a.bin"], "item_class": "Fun", "item_hash": "h", "item_name": "Deep",
       "item_setting": [{"type": 7, "values": ["1", "2"]}, {"type": 4294967295}], "volume": 80},
      {"item_class": "C", "item_name": "N", "volume": 80.5},
      {"item_class": "C", "item_name": "M", "volume": null}]})");
  auto rows = LoadVoiceCatalog(path);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows.value().size(), 4u);
  EXPECT_EQ(rows.value()[0], (LegacyVoiceRow{{}, "Fun", "", "Robot", {}, std::nullopt}));
  // The file's key is downloadFile, unlike its snake_case neighbours. 4294967295 is the largest
  // type a 32-bit field holds, a setting without values gets an empty list, and the whole number
  // 80 is accepted as a float.
  EXPECT_EQ(rows.value()[1], (LegacyVoiceRow{{"a.bin"}, "Fun", "h", "Deep", {{7, {"1", "2"}}, {4294967295u, {}}}, 80.0f}));
  // 80.5 has an exact binary form, so comparing floats for equality is sound here.
  EXPECT_EQ(rows.value()[2].volume, 80.5f);
  // A null volume reads the same as one left out.
  EXPECT_EQ(rows.value()[3].volume, std::nullopt);
}

TEST(VoiceCatalog, Failures) {
  ScratchDir dir("qm-voices");
  const std::string path = dir.File("voices.json");
  const std::string parse = "Failed to parse voice catalog " + path + ": ";
  struct Case {
    std::string text, sentence;
  };
  // The columns follow a pattern. A missing field is reported at the closing brace of its object:
  // in the item_name case 12 characters precede the row and the row has 18, giving column 30. A
  // wrong type is reported at the last character of the value, and a duplicate field at the end of
  // its second value.
  const Case cases[] = {
      {R"({"voices": []})", "Voice catalog is empty: " + path},
      {R"({})", parse + "missing field `voices` at line 1, column 2"},
      {R"("voices")", parse + "invalid type: string \"voices\", expected a map at line 1, column 8"},
      {"\xEF\xBB\xBF{\"voices\": []}", parse + "byte-order mark is not allowed at line 1, column 1"},
      {R"({"voices": [{"item_name": "a"}]})", parse + "missing field `item_class` at line 1, column 30"},
      {R"({"voices": [{"item_class": "a"}]})", parse + "missing field `item_name` at line 1, column 31"},
      {R"({"voices": [{"item_class": "a", "item_name": "x", "item_name": "y"}]})",
       parse + "duplicate field `item_name` at line 1, column 66"},
      {R"({"voices": [{"item_class": "a", "item_name": "x", "volume": "80"}]})",
       parse + "invalid type: string \"80\", expected a number at line 1, column 64"},
      {R"({"voices": [{"item_class": "a", "item_name": "x", "item_setting": [{"type": -1}]}]})",
       parse + "invalid value: integer `-1`, expected u32 at line 1, column 78"},
      {R"({"voices": [{"item_class": "a", "item_name": "x", "item_setting": [{"type": 1.5}]}]})",
       parse + "invalid type: floating point `1.5`, expected u32 at line 1, column 79"},
      {R"({"voices": [{"item_class": "a", "item_name": "x", "item_setting": [{"values": []}]}]})",
       parse + "missing field `type` at line 1, column 81"},
      {R"({"voices": [{"item_class": "a", "item_name": "x", "downloadFile": [1]}]})",
       parse + "invalid type: integer `1`, expected a string at line 1, column 68"},
      {R"({"voices": [{"item_class": "a", "item_name": "x"}]} [])",
       parse + "syntax error while parsing value - unexpected '['; expected end of input at line 1, column 53"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.text);
    auto rows = LoadVoiceCatalog(path);
    // Ends the test at the first text that loads, because there would be no error to compare
    // below.
    ASSERT_FALSE(rows) << c.text;
    EXPECT_EQ(rows.error(), c.sentence);
  }
}

TEST(VoiceCatalog, PathFromTheEnvironment) {
  ScratchDir dir("qm-voices");
  Put(dir.File("lib/conf/voices.json"), R"({"voices": [{"item_class": "a", "item_name": "x"}]})");
  EnvGuard env;
  env.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", dir.File("lib"));
  // With this variable unset, the path comes from the library folder set above.
  env.Set("QUILLMERE_VOICE_CATALOG_JSON", std::nullopt);
  auto rows = LoadVoiceCatalog();
  ASSERT_TRUE(rows) << rows.error();
  // Takes precedence over the library folder, whose valid file is still there: the load fails on
  // the missing file and does not fall back. It also shows that the path is worked out anew for
  // each call.
  env.Set("QUILLMERE_VOICE_CATALOG_JSON", dir.File("missing.json"));
  EXPECT_EQ(LoadVoiceCatalog().error(),
            "Failed to read voice catalog " + dir.File("missing.json") + ": No such file or directory (os error 2)");
  env.Set("QUILLMERE_VOICE_CATALOG_JSON", "");
  EXPECT_EQ(LoadVoiceCatalog().error(), "Failed to read voice catalog : No such file or directory (os error 2)");
}

TEST(Soundboard, LanguageLabels) {
  using L = std::vector<std::string>;
  // English wins over an earlier entry in another language, and the blanks around the text are cut
  // off.
  EXPECT_EQ(LocalizedLabel(L{"ChineseSimp:cn", "English:  Rain  "}), "Rain");
  // The language tag is compared without regard to case.
  EXPECT_EQ(LocalizedLabel(L{"english:e"}), "e");
  // An English entry with nothing but blanks ends the search; the Chinese text is not used in its
  // place.
  EXPECT_EQ(LocalizedLabel(L{"English: ", "ChineseSimp:cn"}), std::nullopt);
  // Without an English entry the first one with a colon is taken. Only its first colon separates
  // tag and text, so "fr:x" keeps the second.
  EXPECT_EQ(LocalizedLabel(L{"French:fr:x", "German:de"}), "fr:x");
  EXPECT_EQ(LocalizedLabel(L{" English:e"}), "e");  // no tag match: the first entry with ":"
  EXPECT_EQ(LocalizedLabel(L{"none", "at all"}), std::nullopt);
  // Looks for the given tag alone, without the fallback that gives "e" for the same list above.
  EXPECT_EQ(LanguageEntryText(L{" English:e"}, "English"), std::nullopt);
}

// Holds a scratch tree and the source paths leading into it. Tests may change sources_ before they
// load, as the one without a cache folder does.
class SoundboardTest : public ::testing::Test {
 protected:
  SoundboardTest() : dir_("qm-soundboard") {
    sources_.catalog_path = dir_.File("lib/conf/soundboard.json");
    sources_.library_dir = dir_.File("lib");
    sources_.project_root = dir_.File("root");
    sources_.manifests_dir = dir_.File("manifests");
    sources_.cache_dir = dir_.File("cache");
    // Only the manifests folder is made here; the others appear when Put writes a file into them.
    qm::platform::MakeDirs(sources_.manifests_dir);
  }

  // Wraps the items in a version 1 document and saves it as <name>.manifest.json. The name
  // matters, since items report it as their download_manifest.
  void Manifest(const std::string& name, const Json& items) {
    Put(dir_.File("manifests/" + name + ".manifest.json"), Json{{"version", 1}, {"items", items}}.dump());
  }
  // A complete manifest entry in which only id, type, groupId and localPath matter to these tests;
  // the other fields are filler of the right type.
  static Json Item(const std::string& id, const std::string& type, const std::string& group_id, const std::string& local) {
    return Json{{"id", id},          {"name", id},         {"type", type},        {"url", "https://cdn.example/" + id},
                {"size", 1},         {"sha256", std::string(64, '0')},           {"md5", ""},
                {"localPath", local}, {"unpackRule", "none"}, {"appMode", 0},     {"group", "g"},
                {"groupId", group_id}};
  }
  // Searches by the displayed label, not by the name in the catalog file. A miss records a failure
  // and returns null, so callers assert before they use the pointer, which points into `s`.
  const SoundboardItem* Find(const SoundboardCatalogSummary& s, const std::string& name) {
    for (const auto& item : s.sounds) {
      if (item.name == name) return &item;
    }
    ADD_FAILURE() << "no sound " << name;
    return nullptr;
  }

  ScratchDir dir_;
  SoundboardSources sources_;
};

TEST_F(SoundboardTest, JoinsCatalogFilesAndManifests) {
  // Eight sounds in all: seven in "fx" and one in "second". "noname" has none and so adds no item.
  Put(sources_.catalog_path, R"({"soundboard": [
    {"category": "fx", "languages": ["ChineseSimp:cn", "English: Effects "], "sound": [
      {"duration": 1200, "name": "007", "languages": ["English:Bond"], "md5": "m"},
      {"duration": 5, "name": "Rain Drop", "languages": ["English:Rain"]},
      {"duration": 6, "name": "dl", "languages": ["English:Downloaded"]},
      {"duration": 7, "name": "both", "languages": ["English:Both"]},
      {"duration": 8, "name": "other", "languages": ["English:Other"]},
      {"duration": 9, "name": "", "languages": ["English:Nameless"]},
      {"duration": 10, "name": "x/..", "languages": ["English:Unsafe"]}
    ]},
    {"category": "second", "sound": [{"duration": 0, "name": "007"}]},
    {"category": "noname", "languages": ["English:"]}
  ]})");
  // Library sounds are found by their labels, category first: "English: Effects " and
  // "English:Bond" lead to Effects/Bond.mp3. Icons go by the catalog's own names instead, hence
  // 007.svg and fx_nor.svg.
  Put(dir_.File("lib/sound/soundboard/Effects/Bond.mp3"), "mp3");
  Put(dir_.File("lib/sound/soundboard/Effects/Both.mp3"), "mp3");
  Put(dir_.File("lib/icon/soundboard/sound/all/007.svg"), "<svg/>");
  Put(dir_.File("lib/icon/soundboard/category/fx_nor.svg"), "<svg/>");
  Put(dir_.File("lib/icon/soundboard/sound/all/x/...svg"), "<svg/>");  // reachable only through the unsafe name
  // A manifest's localPath counts from cache/downloads, so "sb/dl.mp3" is this file.
  Put(dir_.File("cache/downloads/sb/dl.mp3"), "mp3");
  Put(dir_.File("cache/downloads/sb/both.mp3"), "mp3");
  // "dl-audio-a" names a file that is not written, so the sound is local only if manifest b's item
  // replaces it. "skip" has a group that starts with "sounds" instead of "soundboard" and must not
  // be matched.
  Manifest("a", Json::array({Item("dl-audio-a", "soundboard-audio", "soundboard.all.dl", "sb/none.mp3"),
                             Item("other-item", "video", "soundboard.all.other", "sb/o"),
                             Item("skip", "soundboard-audio", "sounds.all.dl", "sb/x")}));
  Manifest("b", Json::array({Item("dl-audio", "soundboard-audio", "soundboard.all.dl", "sb/dl.mp3"),
                             Item("dl-icon", "soundboard-icon", "soundboard.all.dl", "sb/dl.svg"),
                             Item("both-audio", "soundboard-audio", "soundboard.all.both", "sb/both.mp3")}));
  // The localPath leads out of the download folder, which makes the whole manifest unusable.
  Manifest("c", Json::array({Item("broken", "soundboard-audio", "soundboard.all.Rain Drop", "../x")}));

  const SoundboardCatalogSummary s = LoadSoundboardCatalog(sources_);
  EXPECT_EQ(s.source, sources_.catalog_path);
  ASSERT_EQ(s.sounds.size(), 8u);
  EXPECT_EQ(s.total_sounds, 8u);
  // Bond and Both have library files, and Downloaded has its file in the cache.
  EXPECT_EQ(s.local_sounds, 3u);
  // Downloaded and Both have a soundboard-audio item. Other has a manifest but only a video item,
  // so it does not count.
  EXPECT_EQ(s.downloadable_sounds, 2u);

  const SoundboardItem& bond = s.sounds[0];
  EXPECT_EQ(bond.id, "007");
  EXPECT_EQ(bond.key, "007");
  EXPECT_EQ(bond.name, "Bond");
  EXPECT_EQ(bond.category, "Effects");
  EXPECT_EQ(bond.category_id, "fx");
  EXPECT_EQ(bond.duration_ms, 1200u);
  EXPECT_EQ(bond.status, "local");
  // Library sources are relative to the library folder, while cached ones further down are full
  // paths.
  EXPECT_EQ(bond.source, "sound/soundboard/Effects/Bond.mp3");
  // The sound's icon is embedded as a data URL; the category's icon stays a file path.
  EXPECT_EQ(bond.icon_source, "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(bond.category_icon_source, dir_.File("lib/icon/soundboard/category/fx_nor.svg"));
  EXPECT_EQ(bond.download_manifest, std::nullopt);
  EXPECT_EQ(s.sounds[7].id, "007");  // digit names share their id across categories
  EXPECT_EQ(s.sounds[7].category, "second");
  EXPECT_EQ(s.sounds[7].category_icon_source, std::nullopt);

  const SoundboardItem* rain = Find(s, "Rain");
  ASSERT_TRUE(rain);
  EXPECT_EQ(rain->key, "rain-drop");
  EXPECT_EQ(rain->status, "missing");
  // A missing sound still names the place in the library where its file would be.
  EXPECT_EQ(rain->source, "sound/soundboard/Effects/Rain.mp3");
  EXPECT_EQ(rain->download_manifest, std::nullopt);  // its manifest does not load
  EXPECT_EQ(rain->icon_source, std::nullopt);

  const SoundboardItem* dl = Find(s, "Downloaded");
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, "local");
  EXPECT_EQ(dl->source, dir_.File("cache/downloads/sb/dl.mp3"));
  EXPECT_EQ(dl->download_manifest, "a");  // first manifest with the group; items of the later one
  EXPECT_EQ(dl->download_item_id, "dl-audio");
  EXPECT_EQ(dl->icon_download_item_id, "dl-icon");

  const SoundboardItem* both = Find(s, "Both");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->source, "sound/soundboard/Effects/Both.mp3");  // the library's file first

  const SoundboardItem* other = Find(s, "Other");
  ASSERT_TRUE(other);
  // The manifest is found by group alone, whatever the item's type. The two item ids stay empty
  // because a video is neither audio nor icon.
  EXPECT_EQ(other->download_manifest, "a");
  EXPECT_EQ(other->download_item_id, std::nullopt);
  EXPECT_EQ(other->icon_download_item_id, std::nullopt);

  // The name "x/.." is refused as a path part. Its sound icon stays empty although a file exists
  // at the joined path, and so does the category icon that Bond gets from the same category.
  const SoundboardItem* unsafe = Find(s, "Unsafe");
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->status, "missing");
  EXPECT_EQ(unsafe->icon_source, std::nullopt);
  EXPECT_EQ(unsafe->category_icon_source, std::nullopt);
}

TEST_F(SoundboardTest, Identifiers) {
  // 64-bit FNV-1a of the ASCII-lower-cased "category/name".
  auto fnv = [](const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    return std::to_string(h);
  };
  Put(sources_.catalog_path, R"({"soundboard": [
    {"category": "FX", "sound": [{"duration": 1, "name": "Rain"}, {"duration": 1, "name": ""}, {"duration": 1, "name": "12a"}]},
    {"category": "fx", "sound": [{"duration": 1, "name": "rAIN"}]}]})");
  const SoundboardCatalogSummary s = LoadSoundboardCatalog(sources_);
  ASSERT_EQ(s.sounds.size(), 4u);
  EXPECT_EQ(s.sounds[0].id, fnv("fx/rain"));
  // "FX/Rain" and "fx/rAIN" both become "fx/rain", so ids are not unique across rows.
  EXPECT_EQ(s.sounds[3].id, s.sounds[0].id);
  EXPECT_EQ(s.sounds[1].id, fnv("fx/"));
  EXPECT_EQ(s.sounds[1].key, "");
  EXPECT_EQ(s.sounds[1].status, "missing");
  // One letter is enough for the hash: "12a" gets one, whereas the all-digit "007" in the test
  // above is used as the id unchanged.
  EXPECT_EQ(s.sounds[2].id, fnv("fx/12a"));
  EXPECT_EQ(s.sounds[2].key, "12a");
}

TEST_F(SoundboardTest, InvalidCatalogsGiveAnEmptyList) {
  const std::string row = R"({"duration": 1, "name": "a"})";
  // Each text breaks one rule, and one bad field discards the whole catalog. Repeated fields are
  // refused even when unknown, like "x", which the voice catalog tolerates. A duration must be a
  // whole number that fits 32 bits, so -1, 1.0 and 4294967296 all fail. A null is not the same as
  // a field left out.
  const std::string texts[] = {
      "\xEF\xBB\xBF{\"soundboard\": [{\"category\": \"c\"}]}",
      R"({"soundboard": [{"category": "c",}]})",
      R"({"soundboard": [{"category": "c"}]} x)",
      R"({"soundboard": []})",
      R"({"soundboard": [{"category": "c", "category": "d"}]})",
      R"({"soundboard": [{"category": "c", "x": 1, "x": 2}]})",
      R"({"soundboard": [{"category": "c", "sound": [{"duration": -1, "name": "a"}]}]})",
      R"({"soundboard": [{"category": "c", "sound": [{"duration": 1.0, "name": "a"}]}]})",
      R"({"soundboard": [{"category": "c", "sound": [{"duration": 4294967296, "name": "a"}]}]})",
      R"({"soundboard": [{"category": "c", "sound": [{"name": "a"}]}]})",
      R"({"soundboard": [{"category": "c", "sound": [{"duration": 1, "name": null}]}]})",
      R"({"soundboard": [{"category": "c", "languages": null}]})",
      R"({"soundboard": [{"category": "c", "sound": [{"duration": 1, "name": "a", "md5": 1}]}]})",
      R"({"soundboard": [{"languages": []}]})",
      R"([])",
  };
  for (const std::string& text : texts) {
    Put(sources_.catalog_path, text);
    const SoundboardCatalogSummary s = LoadSoundboardCatalog(sources_);
    EXPECT_TRUE(s.sounds.empty()) << text;
    EXPECT_EQ(s.total_sounds, 0u) << text;
  }
  // The counterpart: the same shape with a valid row gives one sound, so the loader does not
  // simply answer everything with an empty list.
  Put(sources_.catalog_path, R"({"soundboard": [{"category": "c", "sound": [)" + row + "]}]}");
  EXPECT_EQ(LoadSoundboardCatalog(sources_).sounds.size(), 1u);
}

// Without a cache folder, downloads are looked up under .cache in the project root: localPath
// "sb/s.mp3" becomes root/.cache/downloads/sb/s.mp3.
TEST_F(SoundboardTest, DownloadsWithoutACacheFolderUseTheProjectRoot) {
  Put(sources_.catalog_path, R"({"soundboard": [{"category": "c", "sound": [{"duration": 1, "name": "s"}]}]})");
  Manifest("m", Json::array({Item("s-audio", "soundboard-audio", "soundboard.all.s", "sb/s.mp3")}));
  Put(dir_.File("root/.cache/downloads/sb/s.mp3"), "mp3");
  sources_.cache_dir = std::nullopt;
  const SoundboardCatalogSummary s = LoadSoundboardCatalog(sources_);
  ASSERT_EQ(s.sounds.size(), 1u);
  EXPECT_EQ(s.sounds[0].status, "local");
  EXPECT_EQ(s.sounds[0].source, dir_.File("root/.cache/downloads/sb/s.mp3"));
}

TEST(SoundboardPath, FromTheEnvironment) {
  EnvGuard env;
  env.Set("QUILLMERE_SOUNDBOARD_CATALOG_JSON", "");
  EXPECT_EQ(SoundboardCatalogPath(), "");
  // The overload without arguments takes its sources from the environment. A catalog that cannot
  // be read gives no error, only an empty list that still names its source.
  const SoundboardCatalogSummary s = LoadSoundboardCatalog();
  EXPECT_EQ(s.source, "");
  EXPECT_TRUE(s.sounds.empty());
  env.Set("QUILLMERE_SOUNDBOARD_CATALOG_JSON", std::nullopt);
  // The folder need not exist, because only the path is put together and nothing is opened.
  env.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", "/lib");
  EXPECT_EQ(SoundboardCatalogPath(), "/lib/conf/soundboard.json");
}
