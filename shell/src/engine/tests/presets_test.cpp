// The preset resolver, the local preset listing and the preset commands
// (through the dispatcher against the in-process fake engine).
#include "shell/engine/Presets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <set>
#include <tuple>

#include "shell/commands/testing/Harness.h"
#include "shell/paths/Lookup.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine::realtime {
namespace {

using base::Json;
using downloads::LegacyVoiceRow;
using downloads::LegacyVoiceSetting;
using Catalog = base::Result<std::vector<LegacyVoiceRow>>;

// Comparing bit patterns keeps apart values that == would merge, such as 0 and -0, and catches a
// difference in the last bit.
std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Class and hash are fixed so that the expected Head strings can end in "|Cls|hash" whenever a
// result came from a catalog row and not from the built-in table. With no settings and no volume
// the row shows the resolver's defaults.
LegacyVoiceRow Row(std::string name, std::vector<LegacyVoiceSetting> settings = {},
                   std::optional<float> volume = std::nullopt) {
  LegacyVoiceRow row;
  row.item_name = std::move(name);
  row.item_class = "Cls";
  row.item_hash = "hash";
  row.item_setting = std::move(settings);
  row.volume = volume;
  return row;
}

// A failed read, which is not the same as an empty catalog: it sends the resolver and the listing
// down their built-in routes.
Catalog NoCatalog() { return base::Fail("Failed to read voice catalog x: gone"); }

// "3=0.9f" (float, shortest form), "5=12i", "5=true"; "c" for COMMON, "?"
// when a field of another kind is set.
std::string Dump(const rudadazo::RealtimeParamValue2& v) {
  std::string out = std::to_string(v.key()) + "=";
  // Set when a field that does not belong to the value's kind holds something. Without this a
  // stray bool beside an int would pass unseen, as the text prints the kind's own field alone. The
  // float is tested by its bits, so a stray -0 counts too.
  bool other = false;
  switch (v.kind()) {
    case rudadazo::REALTIME_VALUE_KIND2_BOOL:
      out += v.bool_value() ? "true" : "false";
      other = v.int_value() != 0 || Bits(v.float_value()) != 0;
      break;
    case rudadazo::REALTIME_VALUE_KIND2_INT:
      out += std::to_string(v.int_value()) + "i";
      other = v.bool_value() || Bits(v.float_value()) != 0;
      break;
    // Floats land here, and so would any kind added later. fmt's "{}" prints the shortest text
    // that reads back to the same float, so 0.65 and its neighbour 0.65000004 stay distinct.
    default:
      out += fmt::format("{}f", v.float_value());
      other = v.bool_value() || v.int_value() != 0;
      break;
  }
  // INNER gets no suffix, so an expected text without "c" or "t" does not tell INNER from any
  // further scope; ExpectVst checks the scope itself.
  if (v.within() == rudadazo::REALTIME_VALUE_WITHIN2_COMMON) out += "c";
  if (v.within() == rudadazo::REALTIME_VALUE_WITHIN2_TUNE) out += "t";
  return other ? out + "?" : out;
}

// "vol 50 scene 60 | 901 file presets: 0=0.5f ... | ...".
std::string Dump(const rudadazo::RealtimeVoiceRequest2& r) {
  // Empty fields keep their separating space. "901  Studio:" is type 901 with no file and the
  // preset reference "Studio", and "900  :" has neither. Values follow in message order, so the
  // text also pins how they are sorted.
  std::string out = fmt::format("vol {} scene {}", r.volume(), r.scene_volume());
  for (const auto& vst : r.vsts()) {
    out += fmt::format(" | {} {} {}:", vst.type(), vst.file(), vst.presets());
    for (const auto& v : vst.values()) {
      out += ' ';
      out += Dump(v);
    }
  }
  return out;
}

// The identity fields that Dump leaves out. Name and display name are both shown because built-in
// voices have a different text in each, while catalog rows use the item name for both.
std::string Head(const rudadazo::RealtimeVoiceRequest2& r) {
  return r.name() + "|" + r.display_name() + "|" + r.category() + "|" + r.icon_md5();
}

// The eight values a VST 901 entry receives once it holds a "904,3,..." reference. Explicit values
// replace single keys of this set, whether they come before or after the reference: "3,2,0.9"
// turns 3=0f into 3=0.9f.
constexpr const char* kRoVeeDefaults = "0=0.5f 1=1.2468374e-28f 2=0f 3=0f 4=1f 5=0.5f 6=0.5f 7=0f";

// Each case resolves one catalog row and compares a single text, either the dump of the request or
// the error. Values come out sorted by key with the last text of a key winning: "2,2,0.25",
// "1,1,3", "2,0,1" gives 1=3i 2=true. VST entries keep the order of the settings instead.
TEST(PresetResolver, CatalogRows) {
  const struct {
    const char* what;
    // Pairs of a VST type and its texts, each "key,kind,value" with kind 0 bool, 1 int, 2 float
    // and 3 text. Only the first two commas separate, so "2,2,0.5,7" has the value "0.5,7" and is
    // refused as a float. A malformed text such as "1,2" or "x,2,1" is skipped, but a well-formed
    // one with a bad number fails the whole row. Bools are the exception: "12a" simply reads as
    // false.
    std::vector<LegacyVoiceSetting> settings;
    // Without a volume the request gets 50. The scene volume does not come from here: it is the
    // first value under type 602 that reads as a float, whatever its key and kind, and 60 if there
    // is none. "1,2,abc" followed by "1,2,35" therefore gives 35.
    std::optional<float> volume;
    std::string expect;  // Dump, or the error
  } cases[] = {
      {"no volume", {}, std::nullopt, "vol 50 scene 60"},
      {"volume", {}, 80.0f, "vol 80 scene 60"},
      {"value before the preset reference",
       {{901, {"3,2,0.9", "904,3,Studio"}}},
       std::nullopt,
       std::string("vol 50 scene 60 | 901  Studio: ") + kRoVeeDefaults},
      {"value after the preset reference",
       {{901, {"904,3,Studio", "3,2,0.9"}}},
       std::nullopt,
       "vol 50 scene 60 | 901  Studio: 0=0.5f 1=1.2468374e-28f 2=0f 3=0.9f 4=1f 5=0.5f 6=0.5f 7=0f"},
      {"a later reference replaces",
       {{901, {"904,3,A", "904,3,B"}}},
       std::nullopt,
       std::string("vol 50 scene 60 | 901  B: ") + kRoVeeDefaults},
      {"reference off 901", {{900, {"904,3,x"}}}, std::nullopt, "Unsupported preset reference on VST 900 key 904: x"},
      {"refused key", {{901, {"905,3,x"}}}, std::nullopt, "Unsupported preset reference on VST 901 key 905: x"},
      {"904 of another kind is a high key", {{900, {"904,2,x", "905,1,y"}}}, std::nullopt, "vol 50 scene 60 | 900  :"},
      {"bad integer", {{1, {"5,1,12a"}}}, std::nullopt, "Invalid integer value for VST 1 key 5: 12a (invalid digit)"},
      {"bad boolean is false",
       {{1, {"5,0,12a", "6,0,7", "7,0,0", "8,0,-1"}}},
       std::nullopt,
       "vol 50 scene 60 | 1  : 5=false 6=true 7=false 8=true"},
      {"integers",
       {{2, {"1,1,+5", "2,1,-2147483648", "3,1,2147483647"}}},
       std::nullopt,
       "vol 50 scene 60 | 2  : 1=5i 2=-2147483648i 3=2147483647i"},
      {"integer too large",
       {{2, {"1,1,2147483648"}}},
       std::nullopt,
       "Invalid integer value for VST 2 key 1: 2147483648 (number too large)"},
      {"integer too small",
       {{2, {"1,1,-2147483649"}}},
       std::nullopt,
       "Invalid integer value for VST 2 key 1: -2147483649 (number too small)"},
      {"empty integer", {{2, {"1,1,"}}}, std::nullopt, "Invalid integer value for VST 2 key 1:  (empty text)"},
      {"sign alone", {{2, {"1,1,-"}}}, std::nullopt, "Invalid integer value for VST 2 key 1: - (invalid digit)"},
      {"two signs", {{2, {"1,1,+-3"}}}, std::nullopt, "Invalid integer value for VST 2 key 1: +-3 (invalid digit)"},
      {"float with two signs",
       {{2, {"1,2,+-3"}}},
       std::nullopt,
       "Invalid float value for VST 2 key 1: +-3 (no float literal)"},
      {"high key, two files",
       {{3, {"250,2,1.0", "902,3,vst/a.dll", "902,3,vst/b.dll"}}},
       std::nullopt,
       "vol 50 scene 60 | 3 vst/b.dll :"},
      {"comma in a float",
       {{2, {"2,2,0.5,7"}}},
       std::nullopt,
       "Invalid float value for VST 2 key 2: 0.5,7 (no float literal)"},
      {"floats",
       {{2, {"1,2,+1.5", "2,2,-2e-3", "3,2,.5", "4,2,1e-50", "5,2,0.65000004"}}},
       std::nullopt,
       "vol 50 scene 60 | 2  : 1=1.5f 2=-0.002f 3=0.5f 4=0f 5=0.65000004f"},
      {"space in a float",
       {{2, {"1,2, 1"}}},
       std::nullopt,
       "Invalid float value for VST 2 key 1:  1 (no float literal)"},
      {"empty float", {{2, {"1,2,"}}}, std::nullopt, "Invalid float value for VST 2 key 1:  (empty text)"},
      {"inf", {{2, {"1,2,inf"}}}, std::nullopt, "Invalid float value for VST 2 key 1: inf (not a finite number)"},
      {"Infinity",
       {{2, {"1,2,-Infinity"}}},
       std::nullopt,
       "Invalid float value for VST 2 key 1: -Infinity (not a finite number)"},
      {"nan", {{2, {"1,2,NaN"}}}, std::nullopt, "Invalid float value for VST 2 key 1: NaN (not a finite number)"},
      {"beyond the float range",
       {{2, {"1,2,1e39"}}},
       std::nullopt,
       "Invalid float value for VST 2 key 1: 1e39 (not a finite number)"},
      {"below even the widest range is a zero of its sign",
       {{2, {"1,2,1e-5000", "2,2,-1e-5000", "3,2,0.0001e-4950", "4,2,1e-99999999999999999999999"}}},
       std::nullopt,
       "vol 50 scene 60 | 2  : 1=0f 2=-0f 3=0f 4=0f"},
      {"beyond even the widest range",
       {{2, {"1,2,1" + std::string(5000, '0') + "e-10"}}},
       std::nullopt,
       "Invalid float value for VST 2 key 1: 1" + std::string(5000, '0') + "e-10 (not a finite number)"},
      {"far exponent", {{2, {"1,2,-1e5000"}}}, std::nullopt, "Invalid float value for VST 2 key 1: -1e5000 (not a finite number)"},
      {"skipped texts",
       {{4, {"abc", "1,2", "x,2,1", "1,x,1", "7,3,text", "8,4,1", "9,-1,1"}}},
       std::nullopt,
       "vol 50 scene 60 | 4  :"},
      {"a key given twice keeps the last",
       {{5, {"2,2,0.25", "1,1,3", "2,0,1"}}},
       std::nullopt,
       "vol 50 scene 60 | 5  : 1=3i 2=true"},
      {"mutator values are common",
       {{911, {"0,2,0.5", "1,1,2"}}},
       std::nullopt,
       "vol 50 scene 60 | 911  : 0=0.5fc 1=2ic"},
      {"special settings only",
       {{601, {"1,2,5"}}, {602, {"1,2,70", "2,2,80"}}, {999, {"1,2,9"}}},
       std::nullopt,
       "vol 50 scene 70"},
      {"scene volume: first float of 602", {{602, {"1,2,abc", "1,2,35"}}}, std::nullopt, "vol 50 scene 35"},
      {"scene volume: key and kind ignored",
       {{602, {"x", "900,7,12.5"}}, {602, {"1,2,99"}}},
       std::nullopt,
       "vol 50 scene 12.5"},
      {"entries keep setting order",
       {{919, {"1,2,0.1"}}, {0, {}}, {36, {}}},
       70.0f,
       "vol 70 scene 60 | 919  : 1=0.1f | 0  : | 36  :"},
  };
  for (const auto& c : cases) {
    // Numbers too small for a float become a zero that keeps its sign (-1e-5000 gives -0f), while
    // numbers too large, such as 1e39, are errors. The two directions are deliberately not treated
    // alike in the expected texts.
    const auto resolved = ResolveCatalogRow(Row("Voice", c.settings, c.volume));
    // A failed result is compared by its error and a successful one by its dump, so a case that
    // goes the wrong way shows up as a text mismatch and value() is not read from a failure.
    EXPECT_EQ(resolved ? Dump(resolved.value()) : resolved.error(), c.expect) << c.what;
  }
}

// Refused are empty and blank names, absolute paths, "." and ".." parts, empty parts as in
// "vst//x.dll", and anything with a colon, which covers drive letters.
TEST(PresetResolver, PluginFileMustStayBelowTheLibrary) {
  for (const char* file :
       {"", " ", "/usr/lib/x.so", ".", "..", "../x.dll", "vst/../x.dll", "vst//x.dll", "c:/x.dll", "vst/a:b.dll"}) {
    // An acceptable file comes first on purpose. The later bad one has to fail the row; falling
    // back to the earlier file would hide the mistake.
    const auto resolved = ResolveCatalogRow(Row("V", {{901, {"902,3,vst/RoVee.dll", std::string("902,3,") + file}}}));
    ASSERT_FALSE(resolved) << file;
    EXPECT_EQ(resolved.error(), fmt::format("Unsupported plug-in file on VST 901 key 902: {}", file));
  }
  for (const char* file : {"vst/x.dll", "x.so", "vst\\x.dll"}) {
    const auto resolved = ResolveCatalogRow(Row("V", {{901, {std::string("902,3,") + file}}}));
    ASSERT_TRUE(resolved) << resolved.error();
    // The name is passed on exactly as written: a backslash is accepted and is not turned into a
    // slash here.
    EXPECT_EQ(resolved.value().vsts(0).file(), file);
  }
}

// Gives every test its own library folder below a scratch directory. Tests build the files they
// need with Make and hand dirs_ to the resolver or the listing, so the result depends on nothing
// installed on the machine.
class PresetLibrary : public ::testing::Test {
 protected:
  // This only sets the path. The folder itself appears with the first Make, or when a test creates
  // it.
  void SetUp() override { dirs_.library_dir = scratch_.path() + "/library"; }
  // `name` below the library ("x/" makes a folder).
  void Make(const std::string& name) {
    const std::string path = dirs_.library_dir + "/" + name;
    // The name must not be empty, since back() on an empty string is undefined.
    if (name.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      // Parents are created first because a file cannot be written into a folder that does not
      // exist. The content stays empty, as the tests using it depend only on whether a file is
      // there.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      testkit::WriteFile(path, "");
    }
  }
  // The scratch path is known only at run time, so expected errors write "{lib}" where the library
  // folder will appear.
  std::string Lib(std::string text) const {
    // Each search restarts at the beginning, so the loop ends only because the inserted path does
    // not itself contain "{lib}".
    for (auto at = text.find("{lib}"); at != std::string::npos; at = text.find("{lib}")) {
      text.replace(at, 5, dirs_.library_dir);
    }
    return text;
  }

  testkit::ScratchDir scratch_{"qm-presets"};
  paths::AppDirs dirs_;
};

// The cases fix the order of lookup: a catalog row whose slug equals the id, then the catalog row
// a built-in id stands for, then the built-in voice if its marker is a regular file, then
// "original". The first match is final, even when it fails: a "Young Female Voice" row with a
// refused reference gives its error, although the marker is present.
TEST_F(PresetLibrary, ResolvesIdsInOrder) {
  const std::vector<LegacyVoiceRow> young = {Row("Other"), Row("Young Female Voice", {}, 70.0f)};
  const struct {
    const char* what;
    // Ids are matched exactly, so "Young-Female" is unknown. The empty id is a real case: "!!" has
    // no letters or digits and thus an empty slug, which the empty id finds.
    const char* id;
    // No value stands for a catalog that could not be read, which is distinct from a catalog that
    // lacks the row.
    std::optional<std::vector<LegacyVoiceRow>> catalog;
    // Files to create below the library; a trailing slash makes a folder, used to show that a
    // folder does not count as a marker.
    std::vector<std::string> files;
    std::string expect;  // Head, or the error
  } cases[] = {
      {"slug", "young-female-voice", young, {}, "Young Female Voice|Young Female Voice|Cls|hash"},
      {"built-in alias by compact name",
       "young-female",
       std::vector{Row("young_female-voice")},
       {},
       "young_female-voice|young_female-voice|Cls|hash"},
      {"alias wins over the marker",
       "young-female",
       young,
       {"presets/YoungFemale.dat"},
       "Young Female Voice|Young Female Voice|Cls|hash"},
      {"first row of a slug", "a-b", std::vector{Row("A b", {}, 1.0f), Row("a_b")}, {}, "A b|A b|Cls|hash"},
      {"marker present",
       "young-female",
       std::nullopt,
       {"presets/YoungFemale.dat"},
       "Young Female Voice|MaleToFemale|Human|b335909fcd4f47e19d5a6a4fbb9a33c1"},
      {"marker present, catalog without the row",
       "gentle-lady",
       std::vector{Row("Other")},
       {"presets/GentleLady.dat"},
       "Gentle Lady Voice|MaleToFemale|Human|b335909fcd4f47e19d5a6a4fbb9a33c1"},
      {"marker absent",
       "young-female",
       std::nullopt,
       {},
       "Local voice preset file is missing: {lib}/presets/YoungFemale.dat"},
      {"marker is a folder",
       "lolita",
       std::nullopt,
       {"presets/Lolita.dat/"},
       "Local voice preset file is missing: {lib}/presets/Lolita.dat"},
      {"minions is Human",
       "minions",
       std::nullopt,
       {"presets/Minions.dat"},
       "Minions|MaleToFemale|Human|b335909fcd4f47e19d5a6a4fbb9a33c1"},
      {"built-in keys are exact",
       "Young-Female",
       std::nullopt,
       {"presets/YoungFemale.dat"},
       "Unknown local voice preset: Young-Female"},
      {"original", "original", std::nullopt, {}, "Original|Original|Human|5b4e10dd4e4de689db6fe845919983c2"},
      {"catalog Original wins", "original", std::vector{Row("Original")}, {}, "Original|Original|Cls|hash"},
      {"Original is not an id", "Original", std::nullopt, {}, "Unknown local voice preset: Original"},
      {"empty id takes the first row without letters",
       "",
       std::vector{Row("Alpha"), Row("!!"), Row("##")},
       {},
       "!!|!!|Cls|hash"},
      {"empty id without such a row", "", std::vector{Row("Alpha")}, {}, "Unknown local voice preset: "},
      {"unknown", "robot", young, {}, "Unknown local voice preset: robot"},
      {"female voice id without the row",
       "young-female-voice",
       std::nullopt,
       {"presets/YoungFemale.dat"},
       "Unknown local voice preset: young-female-voice"},
      {"a failing row is final",
       "young-female",
       std::vector{Row("Young Female Voice", {{900, {"904,3,x"}}})},
       {"presets/YoungFemale.dat"},
       "Unsupported preset reference on VST 900 key 904: x"},
  };
  for (const auto& c : cases) {
    // Markers of an earlier case would make a later "marker absent" case succeed, so the library
    // is emptied each time.
    std::filesystem::remove_all(dirs_.library_dir);
    std::filesystem::create_directories(dirs_.library_dir);
    for (const auto& f : c.files) Make(f);
    const Catalog catalog = c.catalog ? Catalog(*c.catalog) : NoCatalog();
    const auto resolved = ResolveVoicePreset(c.id, dirs_, catalog);
    EXPECT_EQ(resolved ? Head(resolved.value()) : resolved.error(), Lib(c.expect)) << c.what;
  }
}

using ValueBits = std::tuple<std::uint32_t, rudadazo::RealtimeValueWithin2, std::uint32_t>;

// Checks one VST entry exactly, including the order of its values. Floats are compared as bits
// because built-in values can differ by a single step, which a tolerance or a rounded text could
// hide.
void ExpectVst(const rudadazo::RealtimeVst2& vst, std::uint32_t type, const std::string& file,
               const std::vector<ValueBits>& values) {
  EXPECT_EQ(vst.type(), type);
  EXPECT_EQ(vst.file(), file);
  EXPECT_EQ(vst.presets(), "");
  // The loop below indexes vst.values by the expected count, so a mismatch has to stop here.
  // ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_EQ(vst.values_size(), static_cast<int>(values.size())) << type;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = vst.values(static_cast<int>(i));
    const auto& [key, within, bits] = values[i];
    EXPECT_EQ(v.key(), key) << type;
    EXPECT_EQ(v.kind(), rudadazo::REALTIME_VALUE_KIND2_FLOAT);
    EXPECT_EQ(v.within(), within) << type << " key " << key;
    // The fields of the other kinds must stay at their defaults, or the serialized request would
    // carry extra data.
    EXPECT_FALSE(v.bool_value());
    EXPECT_EQ(v.int_value(), 0);
    EXPECT_EQ(Bits(v.float_value()), bits) << type << " key " << key;
  }
}

// Ten keys from 1 to 28 in steps of 3, all INNER and all 0.5: 0x3f000000 has exponent field 126,
// which is 2^-1, and a zero fraction. The built-in voices and Original share this second entry.
std::vector<ValueBits> EqualiserBits() {
  std::vector<ValueBits> out;
  for (std::uint32_t key : {1u, 4u, 7u, 10u, 13u, 16u, 19u, 22u, 25u, 28u}) {
    out.emplace_back(key, rudadazo::REALTIME_VALUE_WITHIN2_INNER, 0x3f000000u);
  }
  return out;
}

// Pins the built-in table to exact bits, for which the shorter Head and Dump texts would not be
// enough.
TEST_F(PresetLibrary, BuiltinVoicesBitForBit) {
  constexpr auto kInner = rudadazo::REALTIME_VALUE_WITHIN2_INNER;
  const struct {
    const char* id;
    const char* name;
    const char* marker;
    // The only two VST values that differ between these voices. They are given as bits since some
    // are neighbours: key 6 is 0x3f266666 for young-female and 0x3f266667 for female-student.
    std::uint32_t key5, key6;
  } rows[] = {
      {"young-female", "Young Female Voice", "YoungFemale.dat", 0x3f800000, 0x3f266666},
      {"female-student", "Female Student", "FemaleStudent.dat", 0x3f6aaaab, 0x3f266667},
      {"gentle-lady", "Gentle Lady Voice", "GentleLady.dat", 0x3f555555, 0x3f59999a},
      {"girl-speech", "Girl Speech", "GirlSpeech.dat", 0x3f800000, 0x3f400000},
      {"lolita", "Lolita Voice", "Lolita.dat", 0x3f800000, 0x3f733333},
      {"middle-aged-lady", "Middle-Aged Lady", "MiddleAgedLady.dat", 0x3f400000, 0x3f19999a},
      {"minions", "Minions", "Minions.dat", 0x3f2aaaab, 0x3f651eb8},
  };
  for (const auto& row : rows) {
    Make(std::string("presets/") + row.marker);
    // With an unreadable catalog no row can match first, so the result has to come from the marker
    // and the built-in table. Markers of earlier rows may stay, as each id looks for its own.
    const auto resolved = ResolveVoicePreset(row.id, dirs_, NoCatalog());
    ASSERT_TRUE(resolved) << resolved.error();
    const auto& r = resolved.value();
    EXPECT_EQ(Head(r), std::string(row.name) + "|MaleToFemale|Human|b335909fcd4f47e19d5a6a4fbb9a33c1");
    // 0x42700000 is 60: 1.875 times 2^5. Built-in voices thus use volume 60, where a catalog row
    // without a volume gets 50.
    EXPECT_EQ(Bits(r.volume()), 0x42700000u);
    EXPECT_EQ(Bits(r.scene_volume()), 0x42700000u);
    ASSERT_EQ(r.vsts_size(), 2);
    // Apart from keys 5 and 6 these are the values of kRoVeeDefaults; 0x111e0e30 is the
    // 1.2468374e-28f shown there for key 1.
    ExpectVst(r.vsts(0), 901, "vst/RoVee.dll",
              {{0, kInner, 0x3f000000},
               {1, kInner, 0x111e0e30},
               {2, kInner, 0},
               {3, kInner, 0},
               {4, kInner, 0x3f800000},
               {5, kInner, row.key5},
               {6, kInner, row.key6},
               {7, kInner, 0}});
    ExpectVst(r.vsts(1), 919, "vst/geq31v.dll", EqualiserBits());
  }

  // Takes no library folder and no catalog, so it needs no marker and cannot fail for want of one.
  const auto original = OriginalVoicePreset();
  EXPECT_EQ(Head(original), "Original|Original|Human|5b4e10dd4e4de689db6fe845919983c2");
  EXPECT_EQ(Bits(original.volume()), 0x42700000u);
  EXPECT_EQ(Bits(original.scene_volume()), 0x42700000u);
  ASSERT_EQ(original.vsts_size(), 2);
  constexpr auto kCommon = rudadazo::REALTIME_VALUE_WITHIN2_COMMON;
  // Type 911 values carry the COMMON scope, unlike the INNER ones of the equaliser entry after it.
  // Key 1 is absent, not zero.
  ExpectVst(original.vsts(0), 911, "vst/mutatorevo.dll",
            {{0, kCommon, 0x3f000000}, {2, kCommon, 0x3f000000}, {3, kCommon, 0x3f000000}});
  ExpectVst(original.vsts(1), 919, "vst/geq31v.dll", EqualiserBits());
}

// The parameters are handed over as keys 9, 2, 5 and must come out as 2, 5, 9. A "?" in the dump
// would reveal a field set for the wrong kind.
TEST(PresetResolver, MakeVstSortsByKeyAndSetsOnlyTheKindsField) {
  const auto vst =
      MakeVst(7, "f", "p",
              {PresetParam::Float(9, 0.25f), PresetParam::Int(2, -4, rudadazo::REALTIME_VALUE_WITHIN2_COMMON),
               PresetParam::Bool(5, true, rudadazo::REALTIME_VALUE_WITHIN2_INNER)});
  std::string dump;
  for (const auto& v : vst.values()) dump += Dump(v) + " ";
  EXPECT_EQ(dump, "2=-4ic 5=true 9=0.25f ");
  EXPECT_EQ(vst.file() + vst.presets(), "fp");
}

// ---------------------------------------------------------------- listing

TEST_F(PresetLibrary, CatalogListing) {
  Make("vst/a.dll");
  // A folder with a plug-in's name, to show that mere existence is not enough to be "local".
  Make("vst/dir.dll/");
  Make("presets/Studio");
  // Adds download files to a row, which Row has no argument for.
  auto row = [](std::string name, std::vector<std::string> downloads, std::vector<LegacyVoiceSetting> settings = {}) {
    LegacyVoiceRow r = Row(std::move(name), std::move(settings));
    r.download_file = std::move(downloads);
    return r;
  };
  // A row is "local" when nothing it refers to is absent, so one with no files at all is local.
  // Download names may use either slash, but an empty name or one leading out of the library is
  // "missing". Settings count as well: "905,3,vst/none.dll" makes a row missing, while the same
  // file under key 902 with kind 2, or under key 903, is ignored.
  const struct {
    LegacyVoiceRow row;
    const char* status;
  } cases[] = {
      {row("Plain", {}), "local"},
      {row("Present", {"vst/a.dll", "vst\\a.dll"}), "local"},
      {row("Up", {"../x.dll"}), "missing"},
      {row("Empty", {""}), "missing"},
      {row("Folder", {"vst/dir.dll"}), "missing"},
      {row("Absent", {"vst/b.dll"}), "missing"},
      {row("Param file present", {}, {{602, {"902,3,vst/a.dll"}}, {901, {"904,3,presets/Studio"}}}), "local"},
      {row("Param file absent", {}, {{1, {"905,3,vst/none.dll"}}}), "missing"},
      {row("Params of other kinds", {}, {{1, {"902,2,vst/none.dll", "903,3,vst/none.dll"}}}), "local"},
  };
  std::vector<LegacyVoiceRow> rows;
  for (const auto& c : cases) rows.push_back(c.row);
  rows.push_back(Row("Plain"));  // a second row with one slug is kept
  const auto listed = ScanLocalVoicePresets(dirs_, Catalog(rows));
  // Guards the indexing below and shows that listing drops no row, not even a missing one or a
  // duplicate.
  ASSERT_EQ(listed.size(), rows.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& name = cases[i].row.item_name;
    // The id is the slug of the name and the source names the catalog entry; neither depends on
    // the status.
    EXPECT_EQ(listed[i], (LocalVoicePreset{paths::SlugifyName(name), name, "Cls", cases[i].status,
                                           "resources/library/conf/voices.json#" + name}));
  }
  EXPECT_EQ(listed.back().id, "plain");
}

// Without a catalog the listing starts with Original and the seven built-in voices, then adds one
// "legacy-" row for each distinct voice icon. Icon rows are "missing" in every case here, as a
// picture alone gives no voice to send.
TEST_F(PresetLibrary, FallbackListing) {
  Make("presets/Lolita.dat");
  // A folder in place of the marker leaves Minions "missing", whereas the Lolita file makes that
  // voice "local".
  Make("presets/Minions.dat/");
  // Names already listed, here Young Female Voice and Original, are not repeated. "notes.txt" and
  // the bare ".png" give no row, and the extension is matched without regard to case, as "cs
  // go.PNG" shows. "!!" has an empty slug and so gets the id "legacy-".
  for (const char* icon : {"Robot Voice.png", "Helium Man.png", "AI.png", "cs go.PNG", "Pennywise.svg", "Cat.png",
                           "Young Female Voice.png", "Original.svg", "a.png", "A.svg", "!!.png", "notes.txt", ".png",
                           "Aa b.png", "aa.png"}) {
    Make(std::string("icon/voices/") + icon);
  }
  const auto listed = ScanLocalVoicePresets(dirs_, NoCatalog());
  std::vector<std::string> rows;
  for (const auto& p : listed)
    rows.push_back(fmt::format("{} {} {} {} {}", p.id, p.name, p.category, p.status, p.source));
  ASSERT_GE(rows.size(), 2u);
  // a.png and A.svg share one compact name: either one, but only one.
  const bool a_png = rows[9].find("a.png") != std::string::npos;
  // Row 9 follows the eight fixed rows (0 to 7) and "legacy-" (8). Which of the two files wins
  // depends on the order in which the folder is read, so both answers are accepted.
  EXPECT_EQ(rows[9], a_png ? "legacy-a a Character missing icon/voices/a.png"
                           : "legacy-a A Character missing icon/voices/A.svg");
  // Replaced by a fixed text so that the whole list can be compared at once, whichever file won.
  rows[9] = "a";
  const std::vector<std::string> expect = {
      "original Original Clean local built-in",
      "young-female Young Female Voice Human missing YoungFemale.dat",
      "female-student Female Student Human missing FemaleStudent.dat",
      "gentle-lady Gentle Lady Voice Human missing GentleLady.dat",
      "girl-speech Girl Speech Human missing GirlSpeech.dat",
      "lolita Lolita Voice Human local Lolita.dat",
      "middle-aged-lady Middle-Aged Lady Human missing MiddleAgedLady.dat",
      "minions Minions Character missing Minions.dat",
      "legacy- !! Character missing icon/voices/!!.png",
      "a",
      "legacy-aa aa Character missing icon/voices/aa.png",
      "legacy-aa-b Aa b Character missing icon/voices/Aa b.png",
      "legacy-ai AI Robot missing icon/voices/AI.png",
      "legacy-cat Cat Character missing icon/voices/Cat.png",
      "legacy-cs-go cs go Game missing icon/voices/cs go.PNG",
      "legacy-helium-man Helium Man Human missing icon/voices/Helium Man.png",
      "legacy-pennywise Pennywise Horror missing icon/voices/Pennywise.svg",
      "legacy-robot-voice Robot Voice Robot missing icon/voices/Robot Voice.png",
  };
  EXPECT_EQ(rows, expect);
}

// The program's library makes every built-in voice available, and holds no
// marker the table does not name.
TEST(PresetListing, ProgramLibraryShipsTheBuiltinMarkers) {
  const std::filesystem::path presets = std::filesystem::path(QM_LIBRARY_DIR) / "presets";
  std::set<std::string> shipped, named;
  // Sets make the comparison independent of the folder's order. Every entry counts, so a stray
  // file in the presets folder fails the test as surely as an absent marker.
  for (const auto& entry : std::filesystem::directory_iterator(presets)) shipped.insert(entry.path().filename());
  for (const auto& row : kBuiltinVoicePresets) named.insert(std::string(row.marker_file));
  EXPECT_EQ(shipped, named);
  paths::AppDirs dirs;
  dirs.library_dir = QM_LIBRARY_DIR;
  // Covers the whole fallback listing, not just the built-in rows, so an icon that adds a
  // "legacy-" row with status "missing" would fail here too.
  for (const auto& preset : ScanLocalVoicePresets(dirs, NoCatalog())) EXPECT_EQ(preset.status, "local") << preset.id;
}

// Some keywords need whole words ("AI" but not "Aid", "cs go" but not "csgo"), and "original" must
// be the entire name. When several could apply, an earlier rule decides: "Digital Ghost" is Robot
// and "Ghost Girl" is Human. Letter case is ignored for ASCII only, so "ÉCHO" does not match
// "echo" and falls to the default, Character.
TEST(PresetListing, KeywordCategories) {
  const struct {
    const char* name;
    const char* category;
  } cases[] = {
      {"Robot Voice", "Robot"},      {"Helium Man", "Human"},     {"AI", "Robot"},
      {"Aid", "Character"},          {"cs go", "Game"},           {"csgo", "Character"},
      {"Pennywise", "Horror"},       {"Cat", "Character"},        {"ORIGINAL", "Human"},
      {"Original Mix", "Character"}, {"Ice King", "Game"},        {"Iceking", "Character"},
      {"Under Water", "Funny"},      {"Underwater", "Character"}, {"Echo Hall", "Reverb"},
      {"Sponge", "Cartoon"},         {"Santa", "Festival"},       {"Walkie Talkie", "Device"},
      {"Digital Ghost", "Robot"},    {"Ghost Girl", "Human"},     {"DJ", "Funny"},
      {"ÉCHO", "Character"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeywordCategory(c.name), c.category) << c.name;
}

// --------------------------------------------------------------- commands

std::string CodeReply(std::uint64_t code) {
  rudadazo::CommandReply2 reply;
  reply.set_code(code);
  return reply.SerializeAsString();
}

// Runs the commands through the dispatcher with the library and the engine's port supplied by
// environment variables. A test chooses UseFake or NoEngine before its first command that talks to
// the engine, and writes a catalog only if it wants one; otherwise the catalog is unreadable.
class PresetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = scratch_.path() + "/library";
    std::filesystem::create_directories(library_ + "/conf");
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    // nullopt unsets the variable, so a setting from the developer's own session cannot leak into
    // the test.
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    env_.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", library_);
    env_.Set("QUILLMERE_VOICE_CATALOG_JSON", std::nullopt);
    // The channel outlives a single test while the port changes from one to the next, so it is
    // dropped here and again in TearDown.
    InvalidateChannel();
    ASSERT_TRUE(BindPresetCommands(harness_.table));
  }
  void TearDown() override { InvalidateChannel(); }

  void UseFake() {
    ASSERT_TRUE(fake_.Running());
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
  }
  // Points at a loopback port that was free when asked for, so that connecting fails and shows
  // whether a command got as far as the engine.
  void NoEngine() { env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(testing::FreeLoopbackPort())); }
  void WriteCatalog(const std::string& voices) {
    // The argument is the JSON array alone; the enclosing object is added here.
    testkit::WriteFile(library_ + "/conf/voices.json", R"({"voices": )" + voices + "}");
  }
  // The reply a command gives for an engine code. It names the fake's own port, so it fits only
  // after UseFake. Doubled braces are fmt's escape for literal ones, and codeText is the code in
  // decimal here.
  std::string Result(std::uint64_t code) const {
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(fake_.Port());
    return fmt::format(R"({{"endpoint":"{}","code":{},"codeText":"{}"}})", endpoint, code, code);
  }
  // Serialized SetVoice2 requests in call order. Other methods are left out, so that any further
  // calls on the way do not disturb the counts.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : fake_.Calls()) {
      if (c.method == "SetVoice2") out.push_back(c.request);
    }
    return out;
  }
  commands::testing::Outcome Call(std::string_view name, const std::string& args = "{}") {
    return harness_.Call(name, Json::parse(args));
  }

  testkit::ScratchDir scratch_{"qm-preset-commands"};
  std::string library_;
  testing::EnvGuard env_;
  testing::FakeEngineService fake_;
  commands::testing::Harness harness_;
};

TEST_F(PresetCommands, SendsTheResolvedVoice) {
  UseFake();
  WriteCatalog(R"([{"item_name": "Deep Robot", "item_class": "Robot", "item_hash": "h1", "volume": 70,
                    "item_setting": [{"type": 901, "values": ["904,3,Studio", "5,2,0.25"]},
                                     {"type": 602, "values": ["1,2,40"]}]}])");
  // 0x10005 is 65536 + 5 = 65541, a code that would come back as 5 if it were cut to 16 bits
  // anywhere.
  fake_.Script("SetVoice2", testing::FakeReply::Ok(CodeReply(0x10005)));
  const auto out = Call("set_local_voice_preset", R"({"presetId": "deep-robot"})");
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, Result(65541));
  // This overload finds the library and the catalog by itself, through the same environment the
  // command used, so the bytes sent can be compared with its result.
  const auto expected = ResolveVoicePreset("deep-robot");
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(Sent(), std::vector{expected.value().SerializeAsString()});
  rudadazo::RealtimeVoiceRequest2 sent;
  ASSERT_TRUE(sent.ParseFromString(Sent().at(0)));
  // Repeats the check against written-out values, since the comparison above would also hold if
  // the resolver and the command were wrong in the same way. Volume 70 comes from the row, scene
  // 40 from type 602, and "5,2,0.25" replaces the default 0.5.
  EXPECT_EQ(Dump(sent), std::string("vol 70 scene 40 | 901  Studio: ") +
                            "0=0.5f 1=1.2468374e-28f 2=0f 3=0f 4=1f 5=0.25f 6=0.5f 7=0f");
  EXPECT_EQ(Head(sent), "Deep Robot|Deep Robot|Robot|h1");
}

// With no engine listening, the kind of error tells how far each command got. The first two report
// an unknown preset, so they resolve before connecting; set_original_voice has nothing to look up
// and reports the connection.
TEST_F(PresetCommands, ResolutionComesBeforeTheEngineAndOriginalAfterIt) {
  NoEngine();
  auto out = Call("set_local_voice_preset", R"({"presetId": "nope"})");
  EXPECT_EQ(out.error(), "Unknown local voice preset: nope");
  // This command asks for "young-female-voice", a catalog slug and not a built-in id, so without a
  // catalog it is unknown.
  out = Call("set_female_voice");
  EXPECT_EQ(out.error(), "Unknown local voice preset: young-female-voice");
  out = Call("set_original_voice");
  EXPECT_FALSE(out.ok);
  // rfind with position 0 is a prefix test; the rest of the message holds the port, which varies.
  EXPECT_EQ(out.error().rfind("Cannot connect to rudadazo at http://127.0.0.1:", 0), 0u) << out.error();
}

TEST_F(PresetCommands, FemaleAndOriginalVoices) {
  UseFake();
  // A catalog row named Original is not what set_original_voice sends.
  WriteCatalog(R"([{"item_name": "Young Female Voice", "item_class": "Human"},
                   {"item_name": "Original", "item_class": "Mine"}])");
  // No reply is scripted, and the fake then answers with code 0.
  EXPECT_EQ(Call("set_female_voice").json, Result(0));
  EXPECT_EQ(Call("set_original_voice").json, Result(0));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  rudadazo::RealtimeVoiceRequest2 female;
  ASSERT_TRUE(female.ParseFromString(sent[0]));
  // The row has no item_hash, so Head ends in an empty icon after the last bar.
  EXPECT_EQ(Head(female) + " " + Dump(female), "Young Female Voice|Young Female Voice|Human| vol 50 scene 60");
  EXPECT_EQ(sent[1], OriginalVoicePreset().SerializeAsString());
}

// Both listings go through one command, and the JSON texts also fix the order of the fields.
TEST_F(PresetCommands, ListsThroughTheCommand) {
  WriteCatalog(R"([{"item_name": "Echo Hall", "item_class": "Reverb", "downloadFile": ["vst/x.dll"]}])");
  const auto out = Call("list_local_voice_presets");
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, R"([{"id":"echo-hall","name":"Echo Hall","category":"Reverb","status":"missing",)"
                      R"("source":"resources/library/conf/voices.json#Echo Hall"}])");
  // Removing the file between two calls shows that the catalog is read anew for each: the second
  // call already gives the fallback listing.
  std::filesystem::remove(library_ + "/conf/voices.json");
  const auto fallback = Call("list_local_voice_presets").value();
  ASSERT_TRUE(fallback.is_array());
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(base::CompactJson(fallback[0]),
            R"({"id":"original","name":"Original","category":"Clean","status":"local","source":"built-in"})");
}

}  // namespace
}  // namespace qm::shell::engine::realtime
