// Damaged and hostile files through every reader: each must answer (a
// value or one of its sentences) and a failed unpack must keep the old
// destination. Run under the address and undefined-behaviour sanitizers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "shell/downloads/Manifest.h"
#include "shell/downloads/Soundboard.h"
#include "shell/downloads/VoiceCatalog.h"
#include "shell/downloads/Zip.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::downloads;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Fixed hostile texts plus seeded mutations (flipped, cut and repeated
// bytes) of a valid one.
std::vector<std::string> HostileTexts(const std::string& valid) {
  // These aim at nesting depth, numbers beyond every integer and double range, a lone surrogate, a
  // cut UTF-8 sequence and NUL bytes. The four NULs need an explicit length, or the string would
  // end at the first one and be empty.
  std::vector<std::string> out = {
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
      "{\"version\": 1" + std::string(4096, '0') + "}",
      "{\"version\": 1e999999, \"items\": []}",
      "{\"version\": -99999999999999999999999, \"items\": []}",
      "\"\\ud800\"",
      "\"\\u0000\"",
      "{\"x\": \"\xf0\x9f\x98\"}",
      std::string("\0\0\0\0", 4),
      "",
  };
  // With a fixed seed, mt19937 gives the same numbers on every run, so a failing text comes up
  // again.
  std::mt19937 rng(43);
  for (int i = 0; i < 300; ++i) {
    std::string t = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut can land at 0 and empty the text; the check then ends the edits before the modulo by
    // its size would divide by zero.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const std::size_t at = rng() % t.size();
      // One byte is overwritten, the text is cut at the position, or up to 63 bytes from there are
      // repeated in place. substr stops at the end of the text, so a long repeat near the end is
      // just shorter.
      switch (rng() % 3) {
        case 0: t[at] = static_cast<char>(rng()); break;
        case 1: t.resize(at); break;
        default: t.insert(at, t.substr(at, rng() % 64)); break;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

const char* kManifest = R"({"version": 1, "baseUrl": "https://cdn.example/a/", "items": [
  {"id": "a", "name": "A", "type": "soundboard-audio", "url": "x.mp3", "backupUrl": "../y.mp3", "size": 3,
   "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "md5": "",
   "localPath": "sb/x.mp3", "unpackRule": "zip", "appMode": -1, "group": "g", "groupId": "soundboard.all.s"}]})";
const char* kVoices = R"({"voices": [{"downloadFile": ["a"], "item_class": "c", "item_hash": "h", "item_name": "n",
  "item_setting": [{"type": 3, "values": ["1", "2"]}], "volume": 50.5}]})";
const char* kSoundboard = R"({"soundboard": [{"category": "c", "languages": ["English:C"],
  "sound": [{"duration": 1, "name": "s", "languages": ["English:S"], "md5": ""}]}]})";

}  // namespace

TEST(Hostile, ManifestAndCatalogReaders) {
  ScratchDir dir("qm-hostile");
  qm::platform::MakeDirs(dir.File("lib/conf"));
  SoundboardSources sources{dir.File("lib/conf/soundboard.json"), dir.File("lib"), dir.File("root"), dir.path(),
                            dir.File("cache")};
  for (const std::string& text : HostileTexts(kManifest)) {
    WriteFile(dir.File("m.manifest.json"), text);
    auto m = ParseManifest("m", dir.path());
    if (!m) {
      // A mutated text may still be valid, so success is accepted too; only an error has to start
      // with a known sentence.
      EXPECT_TRUE(StartsWith(m.error(), "Manifest ") || StartsWith(m.error(), "Failed to ")) << m.error();
    }
  }
  for (const std::string& text : HostileTexts(kVoices)) {
    WriteFile(dir.File("voices.json"), text);
    auto rows = LoadVoiceCatalog(dir.File("voices.json"));
    if (!rows) {
      EXPECT_TRUE(StartsWith(rows.error(), "Failed to ") || StartsWith(rows.error(), "Voice catalog is empty")) << rows.error();
    } else {
      // An empty catalog is reported as an error, so a successful load has at least one row.
      EXPECT_FALSE(rows.value().empty());
    }
  }
  // The first loop left its last damaged manifest in this folder, which is also one of the
  // soundboard sources, so a valid one is put back.
  WriteFile(dir.File("m.manifest.json"), kManifest);
  for (const std::string& text : HostileTexts(kSoundboard)) {
    WriteFile(sources.catalog_path, text);
    // This loader returns a summary without an error, so only the agreement of its counts can be
    // checked.
    const SoundboardCatalogSummary s = LoadSoundboardCatalog(sources);
    EXPECT_EQ(s.total_sounds, s.sounds.size());
    EXPECT_LE(s.local_sounds, s.total_sounds);
  }
}

TEST(Hostile, DamagedArchives) {
  ScratchDir dir("qm-hostile-zip");
  const std::string script = dir.File("make.py");
  // The archive mixes deflated and stored entries, a folder entry and a non-ASCII name, so the
  // damage reaches different paths of the reader.
  WriteFile(script,
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr('a/one.txt', b'one' * 500, zipfile.ZIP_DEFLATED)\n"
            "    z.writestr('b/', b'')\n"
            "    z.writestr('two.bin', bytes(range(256)) * 8, zipfile.ZIP_STORED)\n"
            "    z.writestr(zipfile.ZipInfo('\\u00e9/three.txt'), b'three' * 100, zipfile.ZIP_DEFLATED)\n");
  const std::string good = dir.File("good.zip");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + good).c_str()), 0);
  const std::string valid = ReadFile(good);
  ASSERT_FALSE(valid.empty());

  const std::string dest = dir.File("out/dest");
  qm::platform::MakeDirs(dest);
  WriteFile(dest + "/old.txt", "old");
  std::vector<std::string> archives;
  // Cuts at 0, 7, 14 and so on below the full size: the first archive is empty and none is
  // complete.
  for (std::size_t cut = 0; cut < valid.size(); cut += 7) archives.push_back(valid.substr(0, cut));
  std::mt19937 rng(43);
  for (int i = 0; i < 400; ++i) {
    std::string a = valid;
    // The bound is drawn anew on each pass: the first always runs and a fourth never can, so one
    // to three bytes are overwritten.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) a[rng() % a.size()] = static_cast<char>(rng());
    archives.push_back(std::move(a));
  }
  const ZipExtractor extractor(ZipLimits{1 << 16, 32, 16});
  int failures = 0;
  for (const std::string& bytes : archives) {
    WriteFile(dir.File("damaged.zip"), bytes);
    auto done = extractor.Extract(dir.File("damaged.zip"), dest);
    if (done) {
      // Damage may hit bytes that don't matter, and a successful unpack may replace the
      // destination. The marker file is put back so that the next failure can be judged.
      WriteFile(dest + "/old.txt", "old");
      continue;
    }
    ++failures;
    EXPECT_TRUE(StartsWith(done.error(), "Failed to ") || StartsWith(done.error(), "Unsafe ZIP entry path: ")) << done.error();
    // Stops at the first loss, because later rounds would start from a destination that is already
    // broken.
    ASSERT_EQ(ReadFile(dest + "/old.txt"), "old") << done.error();
  }
  // Guards the loop itself: without one failure, the checks on errors and on the old file would
  // never have run.
  EXPECT_GT(failures, 0);
  // Nothing but the destination is left beside it.
  DIR* d = opendir(dir.File("out").c_str());
  ASSERT_TRUE(d);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  EXPECT_EQ(entries, 1);
}
