/*
 * Unpacks small archives and compares the resulting folder tree, file contents and error
 * sentences. A test describes its entries as JSON, a Python script turns them into an archive, the
 * extractor unpacks it and a directory walk lists what is there. The rule behind most tests is
 * that the destination changes as a whole: success replaces it completely, failure leaves the old
 * folder and no leftovers beside it. The last tests cover the limits on size and entry count and
 * several threads unpacking to one destination.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/Json.h"
#include "shell/downloads/Zip.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::downloads;
using qm::shell::base::Json;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

// Writes archives with Python's zipfile, then patches header bits the module
// does not write itself (encryption flag, a cleared UTF-8 flag, a broken CRC).
constexpr const char* kMakeZip = R"PY(
import json, struct, sys, warnings, zipfile
warnings.simplefilter("ignore")
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(spec["path"], "w") as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"])
        info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflate") else zipfile.ZIP_STORED
        if e.get("symlink"):
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        z.writestr(info, e.get("data", "").encode() * e.get("repeat", 1))
data = bytearray(open(spec["path"], "rb").read())
with zipfile.ZipFile(spec["path"]) as z:
    infos = z.infolist()
central = [i for i in range(len(data) - 4) if data[i:i + 4] == b"PK\x01\x02"]
for e, info, c in zip(spec["entries"], infos, central):
    local = info.header_offset
    if e.get("encrypt"):
        data[local + 6] |= 1
        data[c + 8] |= 1
    if e.get("cp437"):
        data[local + 7] &= ~0x08
        data[c + 9] &= ~0x08
    if e.get("corrupt"):
        start = local + 30 + len(info.filename.encode()) + struct.unpack("<H", data[local + 28:local + 30])[0]
        data[start] ^= 0xFF
open(spec["path"], "wb").write(bytes(data))
)PY";

class ZipTest : public ::testing::Test {
 protected:
  ZipTest() : dir_("qm-zip") { WriteFile(dir_.File("make_zip.py"), kMakeZip); }

  // Entries keep their order in the archive, and repeated names are allowed. spec.json is
  // overwritten by each call, and so is an archive of the same name. A failing script is recorded,
  // but the path is returned all the same.
  std::string MakeZip(const std::string& name, const Json& entries) {
    const std::string path = dir_.File(name);
    WriteFile(dir_.File("spec.json"), Json{{"path", path}, {"entries", entries}}.dump());
    const std::string command = "/usr/bin/python3 " + dir_.File("make_zip.py") + " " + dir_.File("spec.json");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  // Every path below `root`, folders with a trailing "/".
  static std::set<std::string> Tree(const std::string& root, const std::string& prefix = "") {
    std::set<std::string> out;
    DIR* d = opendir(root.c_str());
    // A folder that cannot be opened gives an empty set, the same as an empty folder, so a test
    // that must tell them apart calls stat.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // lstat does not follow links: a link to a folder is listed as a plain name, and the walk
      // stays below `root`.
      lstat((root + "/" + name).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        out.insert(prefix + name + "/");
        for (const auto& p : Tree(root + "/" + name, prefix + name + "/")) out.insert(p);
      } else {
        out.insert(prefix + name);
      }
    }
    closedir(d);
    return out;
  }

  // An old destination that a failed unpack must leave as it was.
  std::string OldDestination() {
    // `out` holds nothing but `dest`, so a listing of `out` reveals leftovers beside it. Repeated
    // calls are fine: mkdir fails without effect on an existing folder and old.txt is written
    // again.
    const std::string dest = dir_.File("out/dest");
    mkdir(dir_.File("out").c_str(), 0755);
    mkdir(dest.c_str(), 0755);
    WriteFile(dest + "/old.txt", "old");
    return dest;
  }

  ScratchDir dir_;
};

TEST_F(ZipTest, WritesNamesAndContentsOnly) {
  // Covers names that need tidying (`.` parts, a doubled slash), an entry for an empty folder, a
  // link, a repeated name and both name encodings.
  const std::string archive = MakeZip("a.zip", Json::array({
      {{"name", "./a/./b.txt"}, {"data", "ab"}},
      {{"name", "a//c.txt"}, {"data", "ac"}, {"deflate", true}},
      {{"name", "dir/file.txt"}, {"data", "f"}},
      {{"name", "empty/"}},
      {{"name", "link"}, {"data", "/etc/passwd"}, {"symlink", true}},
      {{"name", "dup.txt"}, {"data", "first"}},
      {{"name", "dup.txt"}, {"data", "second"}},
      {{"name", "caf\u00e9.txt"}, {"data", "utf8"}},
      {{"name", "\u00e9.txt"}, {"data", "437"}, {"cp437", true}},
  }));
  const std::string dest = OldDestination();
  ASSERT_TRUE(ExtractZip(archive, dest));
  EXPECT_EQ(Tree(dest), (std::set<std::string>{"a/", "a/b.txt", "a/c.txt", "dir/", "dir/file.txt", "empty/", "link",
                                                "dup.txt", "caf\u00e9.txt", "\u251c\u2310.txt"}));
  EXPECT_EQ(ReadFile(dest + "/a/c.txt"), "ac");
  EXPECT_EQ(ReadFile(dest + "/dup.txt"), "second");
  struct stat st{};
  ASSERT_EQ(lstat((dest + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // a link entry is a plain file with the link's text
  EXPECT_EQ(ReadFile(dest + "/link"), "/etc/passwd");
  EXPECT_EQ(Tree(dir_.File("out")).count("dest/"), 1u);
  // The tree of `out` is `dest/` plus all paths inside it, hence one more than the tree of `dest`.
  EXPECT_EQ(Tree(dir_.File("out")).size(), Tree(dest).size() + 1);  // no staging folder left
}

TEST_F(ZipTest, FailuresKeepTheOldDestination) {
  struct Case {
    const char* what;
    Json entries;
    std::string sentence;  // {dest} stands for the destination
  };
  // An ok.txt before the bad entry must not survive either. Backslash roots, drive letters and
  // shares are refused though they are ordinary file names on Linux. Entry numbers count from 0,
  // so `ZIP entry 1` is the second. For the CRC case the script flips the first data byte and
  // leaves the stored checksum alone.
  const Case cases[] = {
      {"parent ref", Json::array({{{"name", "ok.txt"}}, {{"name", "../evil.txt"}}}), "Unsafe ZIP entry path: ../evil.txt"},
      {"escape", Json::array({{{"name", "sub/../../x"}}}), "Unsafe ZIP entry path: sub/../../x"},
      {"root", Json::array({{{"name", "/abs.txt"}}}), "Unsafe ZIP entry path: /abs.txt"},
      {"backslash root", Json::array({{{"name", "\\abs.txt"}}}), "Unsafe ZIP entry path: \\abs.txt"},
      {"drive", Json::array({{{"name", "C:x.txt"}}}), "Unsafe ZIP entry path: C:x.txt"},
      {"share", Json::array({{{"name", "\\\\server\\share\\x"}}}), "Unsafe ZIP entry path: \\\\server\\share\\x"},
      {"encrypted", Json::array({{{"name", "a.txt"}}, {{"name", "s.txt"}, {"data", "x"}, {"encrypt", true}}}),
       "Failed to read ZIP entry 1: No password provided"},
      {"crc", Json::array({{{"name", "c.bin"}, {"data", "CRCDATA"}, {"corrupt", true}}}), "Failed to write ZIP file {dest}/c.bin: CRC error"},
      {"file over folder", Json::array({{{"name", "d/"}}, {{"name", "d"}, {"data", "x"}}}),
       "Failed to create ZIP file {dest}/d: Is a directory (os error 21)"},
      {"folder over file", Json::array({{{"name", "f"}, {"data", "x"}}, {{"name", "f/g.txt"}}}),
       "Failed to create ZIP dir {dest}/f: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const std::string archive = MakeZip("bad.zip", c.entries);
    const std::string dest = OldDestination();
    auto done = ExtractZip(archive, dest);
    ASSERT_FALSE(done) << c.what;
    std::string want = c.sentence;
    // The destination is known only after the table is built, so its path is filled in here; 6 is
    // the length of `{dest}`. The sentence names the final path even though the old folder there
    // stays untouched.
    if (auto at = want.find("{dest}"); at != std::string::npos) want.replace(at, 6, dest);
    EXPECT_EQ(done.error(), want) << c.what;
    EXPECT_EQ(Tree(dir_.File("out")), (std::set<std::string>{"dest/", "dest/old.txt"})) << c.what;
  }

  const std::string dest = OldDestination();
  WriteFile(dir_.File("corrupt.zip"), "this is not a zip archive at all");
  auto corrupt = ExtractZip(dir_.File("corrupt.zip"), dest);
  EXPECT_EQ(corrupt.error(), "Failed to read ZIP archive: Not a zip archive");
  auto missing = ExtractZip(dir_.File("missing.zip"), dest);
  EXPECT_EQ(missing.error(), "Failed to open ZIP archive " + dir_.File("missing.zip") + ": No such file or directory (os error 2)");
  EXPECT_EQ(Tree(dir_.File("out")), (std::set<std::string>{"dest/", "dest/old.txt"}));
}

TEST_F(ZipTest, EmptyArchiveAndNewDestination) {
  const std::string empty = MakeZip("empty.zip", Json::array());
  const std::string dest = OldDestination();
  ASSERT_TRUE(ExtractZip(empty, dest));
  EXPECT_TRUE(Tree(dest).empty());
  struct stat st{};
  // The empty tree above would also fit a missing folder; this shows that an empty archive still
  // leaves a folder, with old.txt gone.
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  const std::string archive = MakeZip("one.zip", Json::array({{{"name", "x.txt"}, {"data", "x"}}}));
  const std::string deep = dir_.File("new/a/b/voices");
  ASSERT_TRUE(ExtractZip(archive, deep));
  EXPECT_EQ(ReadFile(deep + "/x.txt"), "x");
}

TEST_F(ZipTest, LinkAtTheDestinationIsReplacedNotFollowed) {
  const std::string archive = MakeZip("one.zip", Json::array({{{"name", "x.txt"}, {"data", "new"}}}));
  mkdir(dir_.File("elsewhere").c_str(), 0755);
  WriteFile(dir_.File("elsewhere/keep.txt"), "keep");
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), dir_.File("dest").c_str()), 0);
  ASSERT_TRUE(ExtractZip(archive, dir_.File("dest")));
  struct stat st{};
  // lstat looks at the path itself; stat would report a folder even if the link were still there.
  ASSERT_EQ(lstat(dir_.File("dest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Tree(dir_.File("dest")), (std::set<std::string>{"x.txt"}));
  EXPECT_EQ(Tree(dir_.File("elsewhere")), (std::set<std::string>{"keep.txt"}));
}

TEST_F(ZipTest, CapsOnWrittenBytesAndEntries) {
  const std::string zeros = MakeZip("zeros.zip", Json::array({
      {{"name", "small.bin"}, {"data", "0"}, {"repeat", 1000}, {"deflate", true}},
      {{"name", "zeros.bin"}, {"data", std::string(1, '\0')}, {"repeat", 1 << 20}, {"deflate", true}},
  }));
  const std::string dest = OldDestination();
  // The limits are a minimum cap in bytes, a factor on the archive's size and an entry count. With
  // factor 1 the cap stays at 65536, since the deflated zeros take far less than that. The 1000
  // bytes of small.bin fit, the 1048576 of zeros.bin do not.
  ZipExtractor small(ZipLimits{65536, 1, 65536});
  auto capped = small.Extract(zeros, dest);
  EXPECT_EQ(capped.error(), "Failed to write ZIP file " + dest + "/zeros.bin: unpacked data exceeds the limit of 65536 bytes");
  EXPECT_EQ(Tree(dir_.File("out")), (std::set<std::string>{"dest/", "dest/old.txt"}));
  // The cap grows with the archive: 32 times its size passes 1 MiB here.
  EXPECT_TRUE(ZipExtractor(ZipLimits{65536, 1000, 65536}).Extract(zeros, dest));

  const std::string three = MakeZip("three.zip", Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}}));
  // The entry limit is inclusive: three entries fail with 2 and pass with 3. The sentence names
  // the destination, as no single file is at fault.
  auto many = ZipExtractor(ZipLimits{1 << 20, 32, 2}).Extract(three, dest);
  EXPECT_EQ(many.error(), "Failed to write ZIP file " + dest + ": the archive has 3 entries, more than the limit of 2");
  EXPECT_TRUE(ZipExtractor(ZipLimits{1 << 20, 32, 3}).Extract(three, dest));
}

TEST_F(ZipTest, OneUnpackPerDestinationAtATime) {
  // Several unpacks race for destinations that do not exist yet: each must
  // succeed, and each destination ends up holding one whole archive.
  Json a = Json::array(), b = Json::array();
  for (int i = 0; i < 3; ++i) {
    a.push_back({{"name", "d/a" + std::to_string(i)}, {"data", "a"}});
    b.push_back({{"name", "d/b" + std::to_string(i)}, {"data", "b"}});
  }
  const std::string za = MakeZip("a.zip", a), zb = MakeZip("b.zip", b);
  constexpr int kThreads = 6, kRounds = 30;
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dest = dir_.File("shared/dest" + std::to_string(round));
    // The threads spin until all six have counted themselves in, so their calls start close
    // together and really compete.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        // Odd threads unpack a.zip and even ones b.zip, three each, so different contents meet at
        // one destination.
        auto done = ExtractZip(t % 2 ? za : zb, dest);
        if (!done) {
          std::lock_guard lock(errors_mutex);
          errors.push_back(done.error());
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto tree = Tree(dest);
    // One archive gives `d/` and three files, 4 paths; a mix of both would give up to 7. The
    // checks below then require all three files to be of the same kind.
    ASSERT_EQ(tree.size(), 4u) << dest;
    const char kind = tree.count("d/a0") ? 'a' : 'b';
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tree.count(std::string("d/") + kind + std::to_string(i)), 1u);
  }
  EXPECT_EQ(errors, std::vector<std::string>());
  // Per round `destN/`, `d/` and three files make 5 paths, 150 in all. A staging folder or lock
  // file left behind would raise the count.
  EXPECT_EQ(Tree(dir_.File("shared")).size(), kRounds * 5u);  // the destinations, nothing else
}

}  // namespace
