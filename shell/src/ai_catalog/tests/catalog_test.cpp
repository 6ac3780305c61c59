// Catalog sources, voice records, the lookup, the model table, audition
// sample names and the resolution of a voice's installed files.
#include "shell/ai_catalog/Catalog.h"

#include <gtest/gtest.h>

#include "Fixture.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/ai_catalog/Service.h"
#include "shell/downloads/Digests.h"

namespace qm::shell::ai_catalog {
namespace {

using testing::CatalogTest;
using testing::Put;

// Parses one entry as if it were first in the list. A refused entry fails the test but still
// yields an empty record, so the comparisons in the caller can go on.
AiCatalogVoice Record(const std::string& entry) {
  auto voice = VoiceRecord(base::JsonValue::parse(entry), 0);
  EXPECT_TRUE(voice) << entry << ": " << voice.error();
  return voice ? voice.value() : AiCatalogVoice{};
}

TEST(VoiceRecord, Names) {
  struct Case {
    const char* entry;
    const char* name;
    const char* display;
  };
  // The name is trimmed. The display name is the text after an exact "English:" and is not
  // trimmed, so it may start with a space or be empty. Other languages, other spellings and items
  // that are not strings are skipped; without a match, or without a list, the name itself is
  // shown.
  const Case cases[] = {
      {R"({"name":"  deep  "})", "deep", "deep"},
      {R"({"name":"v","name_languages":["French:Voix","English:Deep Voice"]})", "v", "Deep Voice"},
      {R"({"name":"v","name_languages":["English: Deep"]})", "v", " Deep"},
      {R"({"name":"v","name_languages":["English:"]})", "v", ""},
      {R"({"name":"v","name_languages":["english:low","Engl",7,"English:Up"]})", "v", "Up"},
      {R"({"name":"v","name_languages":"English:Not a list"})", "v", "v"},
  };
  for (const Case& c : cases) {
    const AiCatalogVoice voice = Record(c.entry);
    EXPECT_EQ(voice.name, c.name) << c.entry;
    EXPECT_EQ(voice.display_name, c.display) << c.entry;
  }
}

TEST(VoiceRecord, ModelFileNames) {
  struct Case {
    const char* entry;
    const char* model_file;
  };
  // A nonblank model_onnx wins and is trimmed; otherwise the last path segment of a model URL is
  // used. The query is cut off first, or "voice_a.onnx?sig=1&x=/y" would give "y". A URL ending in
  // a slash has no segment, so the next URL is tried. Backslashes separate too, and "%20" stays
  // undecoded.
  const Case cases[] = {
      {R"({"name":"v","model_onnx":" v.onnx "})", "v.onnx"},
      {R"({"name":"v","model_onnx_url":"https://h/m/voice_a.onnx?sig=1&x=/y"})", "voice_a.onnx"},
      {R"({"name":"v","model_onnx_url":"https://h/m/","model_qrtvc_url":"https://h/q/q.onnx"})", "q.onnx"},
      {R"({"name":"v","model_b2_url":"https://h/b/b%20two.onnx#frag"})", "b%20two.onnx"},
      {R"({"name":"v","model_onnx":"  ","model_qrtvc_url":"models\\win.onnx"})", "win.onnx"},
      {R"({"name":"v"})", ""},
      // One plain file-name component only.
      {R"({"name":"v","model_onnx":"../escape.onnx"})", ""},
      {R"({"name":"v","model_onnx":"a/b.onnx"})", ""},
      {R"({"name":"v","model_onnx":"a\\b.onnx"})", ""},
      {R"({"name":"v","model_onnx":".."})", ""},
      {R"({"name":"v","model_onnx":"."})", ""},
      {R"({"name":"v","model_onnx":"a\u0000b.onnx"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Record(c.entry).model_file, c.model_file) << c.entry;
}

TEST(VoiceRecord, NumbersAndTexts) {
  // Whole numbers and exponents are both accepted as pitch. A version of 0 is a value and not the
  // same as an absent one, while a blank text or a number in place of a URL counts as absent.
  const AiCatalogVoice a = Record(
      R"({"name":"v","samplerate":40000,"version":0,"pitch":3,"pitch_qrtvc":3.5,"pitch_b2":-2e0,)"
      R"("icon_url":" https://h/i.png ","sound_url":"  ","model_b2_url":7})");
  EXPECT_EQ(a.samplerate, 40000u);
  EXPECT_EQ(a.version, 0u);
  EXPECT_EQ(a.pitch, 3.0);
  EXPECT_EQ(a.pitch_qrtvc, 3.5);
  EXPECT_EQ(a.pitch_b2, -2.0);
  EXPECT_EQ(a.icon_url, "https://h/i.png");
  EXPECT_EQ(a.sound_url, std::nullopt);
  EXPECT_EQ(a.model_b2_url, std::nullopt);
  // Only a nonnegative JSON integer that fits 64 bits counts. 40000.0 and 4e4 have the right value
  // but are floating-point numbers, and the last text is 2^64, one too many.
  for (const char* samplerate : {"40000.0", "-1", "4e4", "\"40000\"", "18446744073709551616"}) {
    const AiCatalogVoice b = Record(std::string(R"({"name":"v","samplerate":)") + samplerate + "}");
    EXPECT_EQ(b.samplerate, std::nullopt) << samplerate;
  }
  // 2^64 - 1, the largest number that still fits.
  EXPECT_EQ(Record(R"({"name":"v","version":18446744073709551615})").version, 18446744073709551615u);
}

TEST(CatalogVoiceRecords, Failures) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"name":"a"}])", "AI catalog S: voices must be an array"},
      {R"({"voices":{"name":"a"}})", "AI catalog S: voices must be an array"},
      {R"({"voice":[]})", "AI catalog S: voices must be an array"},
      {R"({"voices":[{"name":"a"},"b"]})", "AI catalog voices[1] must be an object"},
      {R"({"voices":[{"name":"a"},{"name":" "},{"name":"c"}]})", "AI catalog voices[1].name is required"},
      {"{\"voices\":[\n  {\"name\":}]}", "Failed to parse AI catalog S: invalid JSON at line 2, column 11: "},
      {"\xEF\xBB\xBF{\"voices\":[]}", "Failed to parse AI catalog S: invalid JSON at line 1, column 1: "},
  };
  for (const Case& c : cases) {
    auto records = CatalogVoiceRecords(c.text, "S");
    ASSERT_FALSE(records) << c.text;
    // Compares only as many characters as the expected text has, because the parser's own wording
    // follows the position.
    EXPECT_EQ(records.error().substr(0, std::string(c.error).size()), c.error) << records.error();
  }
  // An empty list is a valid catalog, and members other than "voices" do not disturb it.
  auto empty = CatalogVoiceRecords(R"({"voices":[],"other":1})", "S");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
}

class Sources : public CatalogTest {};

TEST_F(Sources, ChoosesTheFirstRegularFile) {
  const std::string env_file = scratch_.File("override.json");
  Put(env_file, "not even JSON");
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[]})");
  Put(Shipped(), R"({"voices":[]})");
  struct Case {
    std::optional<std::string> env;
    bool cache_dir;
    AiCatalogSource expected;
  };
  // The override comes before the cache, and the cache before the shipped file. A folder or a
  // missing path in the variable is passed over without an error, and without a cache folder the
  // search goes straight on to the shipped file.
  const Case cases[] = {
      {env_file, true, {env_file, "env_json"}},  // chosen unopened, broken or not
      {scratch_.path(), true, {CacheFile(kCatalogCacheFile), "operating_cache"}},
      {scratch_.File("missing.json"), true, {CacheFile(kCatalogCacheFile), "operating_cache"}},
      {std::nullopt, false, {Shipped(), "project_resource_json"}},
  };
  for (const Case& c : cases) {
    // An empty optional removes the variable, so the last case is not affected by the one before
    // it.
    env_.Set("QUILLMERE_AI_CATALOG_JSON", c.env);
    auto source = LoadAiCatalog(c.cache_dir ? AiCacheDir() : std::nullopt);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source.value(), c.expected);
  }
}

// Neither the override, the cache nor the shipped file exists here; the error names the shipped
// path where a catalog could be put.
TEST_F(Sources, NoCandidate) {
  auto source = LoadAiCatalog(AiCacheDir());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(),
            "No readable AI voice JSON catalog found. Set QUILLMERE_AI_CATALOG_JSON or provide " + Shipped() + ".");
}

TEST_F(Sources, FindsAVoiceByItsExactName) {
  // The stored name is trimmed, so " Deep " is found as "Deep". Upper and lower case stay
  // distinct, which keeps the two entries apart and leaves "DEEP" unknown.
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[{"name":" Deep "},{"name":"deep","model_onnx":"second.onnx"}]})");
  auto found = FindCatalogVoice(AiCacheDir(), "Deep");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found.value().model_file, "");
  auto lower = FindCatalogVoice(AiCacheDir(), "deep");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower.value().model_file, "second.onnx");
  auto missing = FindCatalogVoice(AiCacheDir(), "DEEP");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "AI voice DEEP not found in catalog " + CacheFile(kCatalogCacheFile));
  // One entry without a name spoils every lookup.
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[{"name":"ok"},{"model_onnx":"x.onnx"}]})");
  auto spoiled = FindCatalogVoice(AiCacheDir(), "ok");
  ASSERT_FALSE(spoiled);
  EXPECT_EQ(spoiled.error(), "AI catalog voices[1].name is required");
}

TEST_F(Sources, VoicesOrder) {
  // Rows that are not a text followed by two integers are skipped one by one, without spoiling the
  // rest. "short" lacks a number, 3.0 is not an integer and 9223372036854775808 is 2^63, one above
  // the signed 64-bit range.
  Put(CacheFile(kVoicesOrderFile),
      R"({"VoicesOrder":[["Alto**",3,2],["short",3],["float",3.0,2],["wide",4294967298,-1],)"
      R"(["huge",9223372036854775808,2],[5,3,2],"row",["later",2,2,"extra"],["later",4,3]]})");
  const AiVoicesOrder order = LoadVoicesOrder(AiCacheDir(), true);
  EXPECT_TRUE(order.quality);
  // Trailing asterisks are dropped from the name. 4294967298 is 2^32 + 2 and is cut to 2, negative
  // numbers stay, extra items in a row are ignored, and the last of two rows with one name wins.
  const paths::ModelTable expected = {{"Alto", {3, 2}}, {"wide", {2, -1}}, {"later", {4, 3}}};
  // Equal sizes together with the lookups below prove that no skipped row slipped in.
  EXPECT_EQ(order.entries.size(), expected.size());
  for (const auto& [name, types] : expected) {
    ASSERT_TRUE(order.entries.count(name)) << name;
    EXPECT_EQ(order.entries.at(name).performance, types.performance) << name;
    EXPECT_EQ(order.entries.at(name).quality, types.quality) << name;
  }
  // The bare list is accepted as well as the object around it.
  Put(CacheFile(kVoicesOrderFile), R"([["bare",4,4]])");
  EXPECT_EQ(LoadVoicesOrder(AiCacheDir(), false).entries.count("bare"), 1u);
  // Unlike the catalog, a broken table is no error: bad JSON, a wrong shape or a byte order mark
  // just leaves it empty, as does a missing cache folder.
  for (const char* bad : {"[[\"a\",2,2]", R"({"VoicesOrder":{"a":[2,2]}})", "\xEF\xBB\xBF[]"}) {
    Put(CacheFile(kVoicesOrderFile), bad);
    EXPECT_TRUE(LoadVoicesOrder(AiCacheDir(), false).entries.empty()) << bad;
  }
  EXPECT_TRUE(LoadVoicesOrder(std::nullopt, false).entries.empty());
}

TEST(AuditionCachePath, NamesBySegmentOrDigest) {
  // The expected digest is computed over the complete URL text, query and fragment included.
  auto sha = [](std::string_view text) {
    downloads::DigestState state;
    state.Update(text.data(), text.size());
    return state.Finish().sha256;
  };
  const std::string hex(64, 'A');
  const std::string lower(64, 'a');
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  // A last segment of 64 hex digits is used as the name in lower case, and a fragment does not
  // matter. Any query, even an empty one, switches to the digest of the whole URL, so different
  // queries get different files. The extension is put in lower case; one that is missing, too long
  // or not alphanumeric becomes ".mp3". Addresses without a host get no path.
  const Case cases[] = {
      {"https://h/s/" + hex + ".MP3", lower + ".mp3"},
      {"https://h/s/" + hex + ".wav#x", lower + ".wav"},
      {"https://h/s/" + hex + ".wav?", sha("https://h/s/" + hex + ".wav?") + ".wav"},
      {"https://h/s/voice.ogg", sha("https://h/s/voice.ogg") + ".ogg"},
      {"https://h/s/voice.toolong", sha("https://h/s/voice.toolong") + ".mp3"},
      {"https://h/s/voice.m-4", sha("https://h/s/voice.m-4") + ".mp3"},
      {"https://h/s/", sha("https://h/s/") + ".mp3"},
      {"https://h", sha("https://h") + ".mp3"},
      {"https://h/s/" + hex + ".mp3?a=1", sha("https://h/s/" + hex + ".mp3?a=1") + ".mp3"},
      {"https://h/s/.ogg", sha("https://h/s/.ogg") + ".ogg"},
      {"https://h/s/voice.FLAC", sha("https://h/s/voice.FLAC") + ".flac"},
      {"https://h/s/voice.", sha("https://h/s/voice.") + ".mp3"},
      {"https://h/s/voice", sha("https://h/s/voice") + ".mp3"},
      {"mailto:someone@h", std::nullopt},
      {"data:audio/mpeg;base64,AAAA", std::nullopt},
      {"relative/voice.mp3", std::nullopt},
  };
  for (const Case& c : cases) {
    auto path = AuditionCachePath("/c/ai", c.url);
    EXPECT_EQ(path, c.name ? std::optional<std::string>("/c/ai/audition/" + *c.name) : std::nullopt) << c.url;
  }
}

// This Install hides the fixture's function of the same name, which is why the folder has to be
// asked for as CatalogTest::Install().
class Resolution : public CatalogTest {
 protected:
  // The main .onnx file is written every time; the suffixes name the companion files that share
  // its stem, such as v.json beside v.onnx.
  void Install(const std::string& folder, const std::string& file, std::initializer_list<const char*> suffixes) {
    Put(CatalogTest::Install() + "/" + folder + "/" + file + ".onnx", "model");
    for (const char* suffix : suffixes) Put(CatalogTest::Install() + "/" + folder + "/" + file + suffix, "x");
  }
};

TEST_F(Resolution, NamesWhatIsMissing) {
  const AiCatalogVoice voice = Record(R"({"name":"v","model_onnx":"v.onnx","model_qrtvc_url":"https://h/q"})");
  // Everything but ".c" is there, so a single absent companion must be enough to refuse the group.
  Install("voices_onnx_b2", "v", {".json", ".a", ".b", ".d", ".e"});
  // The model alone, without its .json, does not make a complete group either.
  Install("voices_onnx_qrtvc2", "v", {});
  const std::string i = CatalogTest::Install();
  struct Case {
    std::optional<std::int32_t> type;
    std::string error;
  };
  // Without a given type the empty table leads to type 3 for this voice, which has a QRTVC URL. A
  // given type is used as it is, so 5 reaches the refusal of unknown types.
  const Case cases[] = {
      {4, "AI voice v B2 model group is incomplete: " + i + "/voices_onnx_b2/v.onnx + .json/.a/.b/.c/.d/.e"},
      {std::nullopt, "AI voice v QRTVC model group is incomplete: " + i + "/voices_onnx_qrtvc2/v.onnx + .json"},
      {2, "AI voice v VVC model is not downloaded yet: " + i + "/voices_onnx/v.onnx"},
      {5, "Unsupported AI model type 5; expected 2 (VVC), 3 (QRTVC), or 4 (B2)"},
  };
  for (const Case& c : cases) {
    auto selection = ResolveAiVoice(AiCacheDir(), voice, AiVoicesOrder{}, c.type);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), c.error);
  }
}

TEST_F(Resolution, GivesTheInstalledFiles) {
  const std::string sound = "https://h/s/v.mp3";
  const AiCatalogVoice voice = Record(R"({"name":"v","model_onnx":"v.onnx","model_qrtvc_url":"https://h/q",)"
                                      R"("pitch":1.5,"pitch_qrtvc":-3,"samplerate":40000,"version":2,)"
                                      R"("sound_url":"https://h/s/v.mp3"})");
  // Two groups are installed and B2 is not, so the selection must show both paths and leave the
  // third one unset although only type 3 was chosen.
  Install("voices_onnx", "v", {});
  Install("voices_onnx_qrtvc2", "v", {".json"});
  Put(*AuditionCachePath(*AiCacheDir(), sound), "mp3");
  const std::string i = CatalogTest::Install();
  auto selection = ResolveAiVoice(AiCacheDir(), voice, AiVoicesOrder{}, std::nullopt);
  ASSERT_TRUE(selection) << selection.error();
  const services::AiVoiceSelection& s = selection.value();
  EXPECT_EQ(s.model_type, 3);
  EXPECT_EQ(s.model, i + "/voices_onnx/v.onnx");
  EXPECT_EQ(s.model_qrtvc, i + "/voices_onnx_qrtvc2/v.onnx");
  EXPECT_EQ(s.model_b2, std::nullopt);
  // No such index file was created: the path is handed out without a check that it exists.
  EXPECT_EQ(s.model_idx, scratch_.File("module/default.index"));
  EXPECT_EQ(s.audition, AuditionCachePath(*AiCacheDir(), sound));
  // The catalog has no volume for the voice, and the resolution leaves the field unset.
  EXPECT_EQ(s.volume, std::nullopt);
  EXPECT_EQ(s.pitch, -3.0f);
  EXPECT_EQ(s.samplerate, 40000u);
  EXPECT_EQ(s.version, 2u);
  // Type 2 takes the plain pitch; a sample not yet cached is absent.
  std::filesystem::remove(*AuditionCachePath(*AiCacheDir(), sound));
  auto plain = ResolveAiVoice(AiCacheDir(), voice, AiVoicesOrder{}, 2);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain.value().pitch, 1.5f);
  EXPECT_EQ(plain.value().audition, std::nullopt);
}

TEST_F(Resolution, PitchPerTypeAndNumbersCutTo32Bits) {
  // Both numbers lie just above 2^32: 4294967297 is 2^32 + 1 and 4294967298 is 2^32 + 2, which
  // leaves 1 and 2 in the low 32 bits.
  const AiCatalogVoice voice = Record(R"({"name":"v","model_onnx":"v.onnx","pitch":2,"pitch_qrtvc":-3,)"
                                      R"("samplerate":4294967297,"version":4294967298})");
  // All three groups are complete, so each type resolves and the pitch is the only thing that
  // varies.
  Install("voices_onnx", "v", {});
  Install("voices_onnx_qrtvc2", "v", {".json"});
  Install("voices_onnx_b2", "v", {".json", ".a", ".b", ".c", ".d", ".e"});
  // Type 4 expects 2 because the voice has no pitch_b2 and falls back to the plain pitch.
  const std::pair<std::int32_t, float> cases[] = {{2, 2.0f}, {3, -3.0f}, {4, 2.0f}};
  for (const auto& [type, pitch] : cases) {
    auto selection = ResolveAiVoice(AiCacheDir(), voice, AiVoicesOrder{}, type);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(selection.value().pitch, pitch) << type;
    EXPECT_EQ(selection.value().samplerate, 1u);
    EXPECT_EQ(selection.value().version, 2u);
  }
}

TEST_F(Resolution, ServiceReadsTheCatalogAndTheMode) {
  Put(CacheFile(kCatalogCacheFile),
      R"({"voices":[{"name":"v","model_onnx":"v.onnx","model_onnx_url":"https://h/o","model_qrtvc_url":"https://h/q"}]})");
  // Both variants have a URL but only the plain model is installed, so success or failure tells
  // which type the mode picked.
  Install("voices_onnx", "v", {});
  HardwareProbe hardware(scratch_.File("no-machine"));
  ShellAiCatalog catalog(hardware);
  // Performance (no ai_mode.json) prefers type 3, which is not installed.
  auto performance = catalog.ResolveVoice("v", std::nullopt);
  ASSERT_FALSE(performance);
  EXPECT_NE(performance.error().find("QRTVC model group is incomplete"), std::string::npos);
  // The same service object is used again after this write; the changed mode must take effect at
  // the next call.
  Put(Config() + "/ai_mode.json", R"({"preference":"quality"})");
  auto quality = catalog.ResolveVoice("v", std::nullopt);
  ASSERT_TRUE(quality) << quality.error();
  EXPECT_EQ(quality.value().model_type, 2);
  EXPECT_TRUE(catalog.ModeSettings().quality);
  EXPECT_EQ(catalog.ModeSettings().preference, services::AiMode::Quality);
  auto entry = catalog.FindVoice("v");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry.value().model_onnx, "v.onnx");
  // The probe's folder does not exist, so there is no adapter to choose.
  EXPECT_EQ(catalog.BestGpuIndex(), std::nullopt);
}

}  // namespace
}  // namespace qm::shell::ai_catalog
