/*
 * Checks how a download manifest gets from a file on disk to parsed items, and how manifests are
 * found in a folder. Most cases start from one valid manifest, break a single thing, write it out
 * and compare the full error sentence. Others fix the rules for values that do parse: which of
 * several key spellings wins, what is trimmed, how URLs are resolved and which numbers fit. Local
 * paths are kept as written by the parser, and a separate join turns them into real paths or
 * refuses them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/base/Json.h"
#include "shell/downloads/Manifest.h"
#include "shell/downloads/ManifestList.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::downloads;
using qm::shell::base::Json;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

const std::string kSha(64, 'a');

// The URL is absolute because the manifest around it sets no baseUrl; a relative one would fail.
// The empty md5 is valid, but the key itself must be there.
Json ValidItem() {
  return Json{{"id", "voice.1"},     {"name", "Voice"},  {"type", "soundboard-audio"},
              {"url", "https://cdn.example/a.mp3"},      {"size", 10},
              {"sha256", kSha},      {"md5", ""},        {"localPath", "sound/a.mp3"},
              {"unpackRule", "none"}, {"appMode", 1},    {"group", "g"}};
}

// The item sits at index 0, hence "items[0]" in the sentences below.
Json Manifest(const Json& item) { return Json{{"version", 1}, {"items", Json::array({item})}}; }

}  // namespace

TEST(Manifest, FailureSentences) {
  ScratchDir dir("qm-manifest");
  using Edit = std::function<void(Json&)>;
  // Turns an edit of one item into an edit of the whole manifest. The inner edit is captured by
  // value because the argument is gone by the time the case runs.
  auto item_edit = [](Edit e) { return Edit([e](Json& m) { e(m["items"][0]); }); };
  struct Case {
    const char* name;
    Edit edit;
    std::string sentence;  // "" : parses
  };
  // Sentences use one fixed spelling whatever the file wrote: baseUrl for base_url, but local_path
  // for localPath. Numbers fail in two steps: 2^63 does not fit a signed 64-bit integer, so
  // app_mode "must be an integer", while 2147483648 is one but just above the 32-bit maximum, so
  // it "is out of range". Values such as 1.0 and 1000.0 are refused although they are whole. A key
  // that is present counts even when null: url null is an error, and the primaryUrl beside it is
  // not tried.
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      {"no version", [](Json& m) { m.erase("version"); }, "Manifest field version is required"},
      {"version 1.0", [](Json& m) { m["version"] = 1.0; }, "Manifest field version must be a positive integer"},
      {"version -1", [](Json& m) { m["version"] = -1; }, "Manifest field version must be a positive integer"},
      {"version 2^32", [](Json& m) { m["version"] = 4294967296ull; }, "Manifest field version is too large"},
      {"baseUrl relative", [](Json& m) { m["baseUrl"] = "cdn/"; },
       "Manifest field baseUrl has invalid URL: relative URL without a base"},
      {"baseUrl blank", [](Json& m) { m["base_url"] = "  "; }, "Manifest field baseUrl must not be empty"},
      {"items object", [](Json& m) { m["items"] = Json::object(); }, "Manifest field items must be an array"},
      {"item number", [](Json& m) { m["items"].push_back(3); }, "Manifest field items[1] must be an object"},
      {"no id", item_edit([](Json& i) { i.erase("id"); }), "Manifest field items[0].id is required"},
      {"blank name", item_edit([](Json& i) { i["name"] = " \u3000"; }), "Manifest field items[0].name must not be empty"},
      {"kind used", item_edit([](Json& i) { i.erase("type"); i["kind"] = 5; }), "Manifest field items[0].type must be a string"},
      {"no url", item_edit([](Json& i) { i.erase("url"); }), "Manifest field items[0].primary_url is required"},
      {"url null beside primaryUrl", item_edit([](Json& i) { i["url"] = nullptr; i["primaryUrl"] = "https://x.example/a"; }),
       "Manifest field items[0].primary_url must be a string"},
      {"relative url", item_edit([](Json& i) { i["url"] = "a.mp3"; }),
       "Manifest field items[0].url must be an absolute URL when baseUrl is not set"},
      {"backup blank", item_edit([](Json& i) { i["backup_url"] = ""; }), "Manifest field items[0].backup_url must not be empty"},
      {"backup relative", item_edit([](Json& i) { i["backupUrl"] = "b.mp3"; }),
       "Manifest field items[0].backup_url must be an absolute URL when baseUrl is not set"},
      {"size -1", item_edit([](Json& i) { i["size"] = -1; }), "Manifest field items[0].size must be a positive integer"},
      {"size 1e3", item_edit([](Json& i) { i["size"] = 1000.0; }), "Manifest field items[0].size must be a positive integer"},
      {"sha 63", item_edit([](Json& i) { i["sha256"] = std::string(63, 'a'); }),
       "Manifest field items[0].sha256 must be 64 hexadecimal characters"},
      {"sha g", item_edit([](Json& i) { i["sha256"] = std::string(63, 'a') + "g"; }),
       "Manifest field items[0].sha256 must be 64 hexadecimal characters"},
      {"no md5", item_edit([](Json& i) { i.erase("md5"); }), "Manifest field items[0].md5 is required"},
      {"md5 null", item_edit([](Json& i) { i["md5"] = nullptr; }), "Manifest field items[0].md5 must be a string"},
      {"md5 one blank", item_edit([](Json& i) { i["md5"] = " "; }), "Manifest field items[0].md5 must be 32 hexadecimal characters"},
      {"unsafe path", item_edit([](Json& i) { i["localPath"] = "a/../b"; }),
       "Manifest field items[0].local_path must be a relative safe path"},
      {"ZIP", item_edit([](Json& i) { i["unpackRule"] = "ZIP"; }), "Manifest field items[0].unpack_rule must be one of: none, zip"},
      {"appMode string", item_edit([](Json& i) { i["appMode"] = "1"; }), "Manifest field items[0].app_mode must be an integer"},
      {"appMode 2^63", item_edit([](Json& i) { i["app_mode"] = 9223372036854775808ull; i.erase("appMode"); }),
       "Manifest field items[0].app_mode must be an integer"},
      {"appMode 2147483648", item_edit([](Json& i) { i["appMode"] = 2147483648ll; }),
       "Manifest field items[0].app_mode is out of range"},
      {"no group", item_edit([](Json& i) { i.erase("group"); }), "Manifest field items[0].group is required"},
      {"group id number", item_edit([](Json& i) { i["group_id"] = 1; }), "Manifest field items[0].group_id must be a string"},
      {"sourceKind empty", item_edit([](Json& i) { i["sourceKind"] = ""; }), "Manifest field items[0].source_kind must not be empty"},
      {"first bad item wins", [](Json& m) {
         // Two faults in two items: the first lacks its name and the second its size. Items are
         // read in order and reading stops at the first fault, so only the name is reported.
         Json bad = ValidItem();
         bad.erase("size");
         m["items"][0].erase("name");
         m["items"].push_back(bad);
       }, "Manifest field items[0].name is required"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that edits don't add up.
    Json m = Manifest(ValidItem());
    c.edit(m);
    WriteFile(dir.File("m.manifest.json"), m.dump());
    auto parsed = ParseManifest("m", dir.path());
    if (c.sentence.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), c.sentence) << c.name;
    }
  }
}

TEST(Manifest, FileAndNameFailures) {
  ScratchDir dir("qm-manifest");
  const std::string path = dir.File("m.manifest.json");
  struct Case {
    // nullopt stands for no name given, which reads local-test.manifest.json. An empty string is a
    // name of its own and leads to the file ".manifest.json".
    std::optional<std::string> name;
    std::string bytes;
    std::string sentence;
  };
  const Case cases[] = {
      {"a.b", "", "Unsafe manifest name: a.b"},
      {"a b", "", "Unsafe manifest name: a b"},
      {"caf\xc3\xa9", "", "Unsafe manifest name: caf\xc3\xa9"},
      {"none", "", "Failed to read manifest " + dir.File("none.manifest.json") + ": No such file or directory (os error 2)"},
      {std::nullopt, "", "Failed to read manifest " + dir.File("local-test.manifest.json") + ": No such file or directory (os error 2)"},
      {"", "", "Failed to read manifest " + dir.File(".manifest.json") + ": No such file or directory (os error 2)"},
      {"m", "{\"version\":1,\"items\":[\"\xff\"]}", "Failed to read manifest " + path + ": stream did not contain valid UTF-8"},
      {"m", "\xEF\xBB\xBF{\"version\":0,\"items\":[]}",
       "Failed to parse manifest " + path + ": invalid JSON at line 1, column 1: byte-order mark is not allowed"},
      {"m", "{\"version\":0,\n\"items\":[],\n}",
       "Failed to parse manifest " + path +
           ": invalid JSON at line 3, column 1: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"m", "[]", "Manifest " + path + ": root must be an object"},
  };
  for (const Case& c : cases) {
    // The bytes go to m.manifest.json in every case, so cases with another name fail without
    // depending on them.
    WriteFile(path, c.bytes);
    auto parsed = ParseManifest(c.name, dir.path());
    ASSERT_FALSE(parsed) << c.sentence;
    EXPECT_EQ(parsed.error(), c.sentence);
  }
}

TEST(Manifest, FieldsAndPrecedence) {
  ScratchDir dir("qm-manifest");
  // Covers both key spellings in one manifest. In the second item the valid url is used and the
  // number in primaryUrl is never looked at. A size of 0 is accepted there, and so is an id used
  // before.
  WriteFile(dir.File("m.manifest.json"), R"({
    "version": 0, "version": 7, "base_url": " https://cdn.example/packs/v1/ ", "extra": [1,2],
    "items": [
      {"id": "a", "name": " A ", "kind": "k", "primary_url": "x.zip", "backup_url": "../b/x.zip",
       "size": 18446744073709551615, "sha256": ")" + std::string(64, 'F') + R"(", "md5": "", "local_path": "./a\\b.bin",
       "unpack_rule": " zip ", "app_mode": -1, "group": "g", "group_id": "soundboard.all.a", "source_kind": "cdn"},
      {"id": "a", "name": "B", "type": "t", "url": "https://other.example/keep?q#f", "primaryUrl": 5,
       "size": 0, "sha256": ")" + std::string(64, '0') + R"(", "md5": ")" + std::string(32, 'B') + R"(",
       "localPath": "a/./b", "unpackRule": "none", "appMode": 2147483647, "group": "g"},
      {"id": "c", "name": "C", "type": "t", "url": "/root.bin", "size": 1, "sha256": ")" + std::string(64, '1') + R"(",
       "md5": "", "localPath": "c", "unpackRule": "none", "appMode": -2147483648, "group": "g"}
    ]})");
  auto parsed = ParseManifest("m", dir.path());
  ASSERT_TRUE(parsed) << parsed.error();
  const DownloadManifest& m = parsed.value();
  EXPECT_EQ(m.version, 7u);  // a repeated key: the later counts
  EXPECT_EQ(m.base_url, "https://cdn.example/packs/v1/");
  ASSERT_EQ(m.items.size(), 3u);
  const ManifestItem& a = m.items[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.type, "k");
  EXPECT_EQ(a.url, "https://cdn.example/packs/v1/x.zip");
  // ".." is resolved against the base URL: from packs/v1/ it climbs to packs/ and then enters b/.
  EXPECT_EQ(a.backup_url, "https://cdn.example/packs/b/x.zip");
  // This is 2^64-1, so the size must not pass through a double or a signed integer on the way.
  EXPECT_EQ(a.size, 18446744073709551615ull);
  EXPECT_EQ(a.sha256, std::string(64, 'F'));
  // Kept with its dot and backslash; only JoinRelativePath interprets them.
  EXPECT_EQ(a.local_path, "./a\\b.bin");
  EXPECT_EQ(a.unpack_rule, "zip");
  EXPECT_EQ(a.app_mode, -1);
  EXPECT_EQ(a.group_id, "soundboard.all.a");
  EXPECT_EQ(a.source_kind, "cdn");
  const ManifestItem& b = m.items[1];
  EXPECT_EQ(b.id, "a");
  EXPECT_EQ(b.url, "https://other.example/keep?q#f");  // absolute: kept as written
  EXPECT_EQ(b.backup_url, std::nullopt);
  EXPECT_EQ(b.md5, std::string(32, 'B'));
  // The inner "." stays as well, since parsing does not normalize paths.
  EXPECT_EQ(b.local_path, "a/./b");
  EXPECT_EQ(b.group_id, std::nullopt);
  // The value used when the manifest does not give a source kind.
  EXPECT_EQ(b.source_kind, "fixture");
  // A leading slash replaces the whole path of the base URL and keeps only its scheme and host.
  EXPECT_EQ(m.items[2].url, "https://cdn.example/root.bin");
  // The lowest 32-bit value; the second item holds the highest, so both ends of the range are
  // accepted.
  EXPECT_EQ(m.items[2].app_mode, -2147483648);
}

TEST(Manifest, JoinRelativePath) {
  struct Case {
    std::string relative;
    std::optional<std::string> out;
  };
  const std::nullopt_t unsafe = std::nullopt;
  // Backslashes separate parts just like slashes, and empty parts and "." are dropped, so an empty
  // path gives the base itself. ".." is refused wherever it stands, even in "a/../b", which would
  // stay inside the base. A drive prefix is refused only at the start: "C:x" fails but "a/C:x" is
  // an ordinary name. Absolute paths, network and device forms and an embedded NUL are refused on
  // every platform.
  const Case cases[] = {
      {"a/b.bin", "/base/a/b.bin"},
      {"./a\\b.bin", "/base/a/b.bin"},
      {"a/./b", "/base/a/b"},
      {"a//b/", "/base/a/b"},
      {"", "/base"},
      {"./.", "/base"},
      {"a/C:x", "/base/a/C:x"},
      {"..\\x", unsafe},
      {"a/../b", unsafe},
      {"sub/../../x", unsafe},
      {"C:x", unsafe},
      {"C:\\a", unsafe},
      {"\\\\s\\h\\x", unsafe},
      {"\\\\.\\pipe\\x", unsafe},
      {"\\\\?\\C:\\x", unsafe},
      {"/x", unsafe},
      {"\\a", unsafe},
      {std::string("a\0b", 3), unsafe},
  };
  for (const Case& c : cases) {
    auto joined = JoinRelativePath("/base", c.relative);
    if (c.out) {
      ASSERT_TRUE(joined) << c.relative;
      EXPECT_EQ(joined.value(), *c.out);
    } else {
      ASSERT_FALSE(joined) << c.relative;
      // The refused path is repeated unchanged, including its backslashes and the NUL byte.
      EXPECT_EQ(joined.error(), "Unsafe download local_path: " + c.relative);
    }
  }
}

TEST(ManifestList, NamesSortedBytewise) {
  ScratchDir dir("qm-manifests");
  // A folder that can't be read is an error, while an empty one, checked next, is a valid empty
  // list.
  auto missing = ListManifests(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read manifest dir " + dir.File("none") + ": No such file or directory (os error 2)");
  auto empty = ListManifests(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());

  // Only the first four names may be listed. The others have an empty name, a space, an upper-case
  // suffix, a further suffix or a non-ASCII letter, and they are skipped without an error.
  for (const char* f : {"a_b.manifest.json", "a.manifest.json", "B.manifest.json", "a-1.manifest.json", ".manifest.json",
                        "a b.manifest.json", "x.MANIFEST.JSON", "x.manifest.json.bak", "caf\xc3\xa9.manifest.json"}) {
    WriteFile(dir.File(f), "{}");
  }
  // A folder is skipped even when its name fits.
  ASSERT_EQ(mkdir(dir.File("y.manifest.json").c_str(), 0755), 0);
  // A link is judged by what it points to: this one leads to a file and is listed, the dangling
  // one below is not.
  ASSERT_EQ(symlink(dir.File("a.manifest.json").c_str(), dir.File("link.manifest.json").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling.manifest.json").c_str()), 0);
  auto listed = ListManifests(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& e : listed.value()) {
    names.push_back(e.name);
    EXPECT_EQ(e.path, dir.File(e.name + ".manifest.json"));
  }
  // Bytes decide the order: "B" (0x42) comes before "a" (0x61), and "-" (0x2D) before "_" (0x5F).
  // The bare names are compared, not the file names: with the suffix, "a-1.manifest.json" would
  // come before "a.manifest.json", because "-" is less than ".".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-1", "a_b", "link"}));
}
