/*
 * Fixes the exact results of the lookup helpers with tables of inputs, most rows sitting on a
 * boundary of the accepted form. Where a result is optional, nullopt means the input was refused,
 * which differs from an accepted empty text. The folder test writes its own files into a scratch
 * folder; the other tests work from literals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shell/paths/Lookup.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::paths;
using qm::shell::base::Json;
using qm::testkit::ScratchDir;

TEST(Lookup, SlugifyName) {
  struct Case {
    std::string in, out;
  };
  // A run of anything but ASCII letters and digits becomes one hyphen, and none stays at the ends:
  // ") #" in the first row gives a single "-". Lowering comes before this filter, which is why
  // U+212A survives as "k", while the U+0307 left from U+0130 turns into the hyphen of
  // "i-stanbul".
  const Case cases[] = {
      {"Deep Voice (Male) #2", "deep-voice-male-2"},
      {"  Robot!!", "robot"},
      {"---", ""},
      {"Caf\xc3\xa9 Noir", "caf-noir"},
      {"\xc4\xb0stanbul", "i-stanbul"},        // U+0130 lowers to "i" and U+0307
      {"\xe2\x84\xaa" "elvin", "kelvin"},      // U+212A lowers to "k"
      {"\xc3\x85ngstr\xc3\xb6m", "ngstr-m"},    // the rest of Unicode lowers outside ASCII
      {"A\xf0\x9f\x8e\xa4\xf0\x9f\x8e\xa4" "B", "a-b"},
      {"ABC_def 123", "abc-def-123"},
      {"\xff" "x\xff", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SlugifyName(c.in), c.out) << c.in;
}

TEST(Lookup, ParseNumberList) {
  struct Case {
    std::string in;
    std::optional<NumberList> out;
  };
  const std::nullopt_t none = std::nullopt;
  // Only the first two commas split, so "12,-3,a,b" keeps "a,b" as its text, and the text may be
  // empty but its comma must be there. The first number must fit 32 bits unsigned, the second 32
  // bits signed; one leading plus is accepted, spaces before a number are not.
  const Case cases[] = {
      {"12,-3,0.5", NumberList{12, -3, "0.5"}},
      {"12,-3,", NumberList{12, -3, ""}},
      {"12,-3,a,b", NumberList{12, -3, "a,b"}},
      {"+4294967295,+2147483647,r", NumberList{4294967295u, 2147483647, "r"}},
      {"0,-2147483648, x", NumberList{0, -2147483647 - 1, " x"}},
      {"12,-3", none},
      {"-1,3,x", none},
      {" 1,3,x", none},
      {"1, 3,x", none},
      {"4294967296,0,x", none},
      {"1,2147483648,x", none},
      {"1,-2147483649,x", none},
      {"+,1,x", none},
      {"1,-,x", none},
      {",1,x", none},
      {"1,,x", none},
      {"1,++2,x", none},
      {"99999999999999999999,1,x", none},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumberList(c.in), c.out) << c.in;
}

TEST(Lookup, ResolveLibraryRelativePath) {
  AppDirs dirs;
  dirs.library_dir = "/lib/library";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::nullopt_t none = std::nullopt;
  // Backslashes count as separators, then an empty, "." or ".." segment refuses the whole path, as
  // does a colon. Spaces within a segment are kept, but a path of blanks alone is refused.
  const Case cases[] = {
      {"sounds\\fx\\boom.mp3", "/lib/library/sounds/fx/boom.mp3"},
      {"vst/RoVee.dll", "/lib/library/vst/RoVee.dll"},
      {" a b /c", "/lib/library/ a b /c"},
      {"sounds//boom.mp3", none},
      {"/sounds/boom.mp3", none},
      {"sounds/", none},
      {"sounds/../../etc/passwd", none},
      {"./boom.mp3", none},
      {"C:\\voices\\a.mp3", none},
      {"a/b:stream", none},
      {"", none},
      {" \t ", none},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveLibraryRelativePath(dirs, c.in), c.out) << c.in;
}

TEST(Lookup, JsonStringField) {
  const Json value = Json::parse(R"({"a":"  abc  ","blank":"   ","n":3,"s":"x","null":null})");
  EXPECT_EQ(JsonStringField(value, "a"), "abc");
  EXPECT_EQ(JsonStringField(value, "blank"), std::nullopt);
  EXPECT_EQ(JsonStringField(value, "n"), std::nullopt);
  EXPECT_EQ(JsonStringField(value, "null"), std::nullopt);
  EXPECT_EQ(JsonStringField(value, "missing"), std::nullopt);
  // A value that is not an object gives nullopt too, rather than an exception.
  EXPECT_EQ(JsonStringField(Json::array({"a"}), "a"), std::nullopt);
  EXPECT_EQ(JsonStringField(nlohmann::json::parse(R"({"s":" x "})"), "s"), "x");
}

TEST(Lookup, UrlFileName) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::nullopt_t none = std::nullopt;
  // Query and fragment are cut off, but percent escapes stay undecoded, as in "alto%20v2.onnx". A
  // trailing "." segment is skipped, so "voices/alto/." gives "alto", while ".." gives nothing.
  const Case cases[] = {
      {"https://cdn.example/models/alto.onnx?sig=abc#x", "alto.onnx"},
      {"  https://cdn.example/models/alto%20v2.onnx  ", "alto%20v2.onnx"},
      {"https://cdn.example/models/", none},
      {"https://cdn.example", none},
      {"mailto:someone@example.com", none},
      {"voices\\alto.onnx", "alto.onnx"},
      {"voices/alto.onnx", "alto.onnx"},
      {"alto.onnx", "alto.onnx"},
      {"voices/alto/.", "alto"},
      {"voices/..", none},
      {"D:\\voices\\alto.onnx", none},
      {"   ", none},
      {none, none},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlFileName(c.in), c.out) << c.in.value_or("(none)");
}

TEST(Lookup, FolderFilters) {
  ScratchDir dir("qm-lookup");
  // The names test that case is ignored and that just the last extension counts: "b.mp3.part" is
  // out, and ".mp3" is a bare name without an extension.
  for (const char* name : {"a.MP3", "b.mp3.part", "c.mp4", ".mp3", "x.SVG", "y.png", "z.jpeg", "w.pNg", "v.mp3x"}) {
    qm::testkit::WriteFile(dir.File(name), "");
  }
  // Sorting keeps the comparison independent of the order in which the folder is read.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ListMp3Files(dir.path())), std::vector<std::string>{dir.File("a.MP3")});
  // The PNG list takes SVG files as well, but not JPEG.
  EXPECT_EQ(sorted(ListPngFiles(dir.path())),
            (std::vector<std::string>{dir.File("w.pNg"), dir.File("x.SVG"), dir.File("y.png")}));
  EXPECT_TRUE(ListMp3Files(dir.File("missing")).empty());
}
