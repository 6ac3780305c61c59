/*
 * Exercises the on-disk life of a download: digests are checked against what an item expects,
 * bytes go into a partial file with a JSON sidecar, and a finished file is moved into place with a
 * record of its digests. The tests use real files in scratch folders and compare error sentences
 * and sidecar text exactly, so a change of wording or key order shows up here. Within a test the
 * steps build on each other: files left by one step are the input of the next, so their order
 * matters.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "Fixture.h"
#include "shell/downloads/Digests.h"
#include "shell/downloads/Partial.h"
#include "shell/downloads/Progress.h"
#include "shell/downloads/Sidecars.h"

using namespace qm::shell::downloads;
using namespace qm::shell::downloads::testing;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

// Follows symbolic links, and any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sets access and modification time to the same nanosecond value. Negative seconds give a time
// before 1970. The function returns void because ASSERT_EQ needs that; a failure leaves only this
// helper, and the calling test goes on.
void SetMtime(const std::string& path, std::int64_t seconds, long nanos) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The id is fixed to "item", which is why the mismatch sentences below say "for item". No MD5 is
// set here, so a test that needs one assigns it afterwards.
DownloadItem ItemFor(const std::string& target, std::optional<std::string> sha = std::nullopt) {
  return DownloadItem{"item", {}, target, std::move(sha), std::nullopt, 0, false};
}

}  // namespace

TEST(Digests, KnownValuesAndTheRule) {
  PartDigests abc = DigestsOf("abc");
  EXPECT_EQ(abc.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc.md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(abc.size, 3u);

  struct Case {
    std::optional<std::string> sha, md5;
    std::string sentence;  // "" passes
  };
  std::string upper = abc.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An absent or empty expected digest is not compared, and hex letters match in either case.
  // SHA256 is compared first: with both digests wrong, only the SHA256 sentence comes back. The
  // last case swaps the first hex digit for a space, so the length is still 64; it must fail
  // because expected digests are not trimmed, and the two spaces after "expected" are the
  // sentence's own and the digest's.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {upper, std::nullopt, ""},
      {abc.sha256.substr(1), std::nullopt,
       "SHA256 mismatch for item: expected " + abc.sha256.substr(1) + ", got " + abc.sha256},
      {std::string(64, '0'), std::string(32, '0'),
       "SHA256 mismatch for item: expected " + std::string(64, '0') + ", got " + abc.sha256},
      {"", std::string(32, '0'), "MD5 mismatch for item: expected " + std::string(32, '0') + ", got " + abc.md5},
      {abc.sha256, "900150983CD24FB0D6963F7D28E17F72", ""},
      {std::string(" ").append(abc.sha256, 1), std::nullopt, "SHA256 mismatch for item: expected  " + abc.sha256.substr(1) +
                                                     ", got " + abc.sha256},
  };
  for (const Case& c : cases) {
    DownloadItem item = ItemFor("x", c.sha);
    item.md5 = c.md5;
    auto checked = CheckExpectedDigests(item, abc);
    // Success is mapped to an empty string so that one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.sentence);
  }
}

TEST(Sidecars, CachedFileTrustAndRehash) {
  ScratchDir dir("qm-verify");
  const std::string target = dir.File("model.bin");
  const std::string verified = SidecarPath(target, kVerifiedSuffix);
  EXPECT_EQ(verified, dir.File("model.bin.verified"));
  // Nothing to verify is a successful result holding nullopt, not an error. A folder at the target
  // path, tried next, gives the same answer.
  EXPECT_EQ(VerifyDownload(ItemFor(target)).value(), std::nullopt);  // missing
  ::mkdir(dir.File("folder").c_str(), 0755);
  EXPECT_EQ(VerifyDownload(ItemFor(dir.File("folder"))).value(), std::nullopt);

  // This text and "other content" below are both 13 bytes long, so the size alone can't tell them
  // apart and only the modification time decides.
  WriteFile(target, "first content");
  SetMtime(target, 1700000000, 123456789);
  PartDigests first = DigestsOf("first content");
  auto hashed = VerifyDownload(ItemFor(target));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed.value(), first);
  // The record holds the time as whole nanoseconds: 1700000000 s and 123456789 ns become
  // 1700000000123456789. The text is compact and its key order is fixed.
  EXPECT_EQ(ReadFile(verified), "{\"mtimeNs\":1700000000123456789,\"size\":13,\"sha256\":\"" + first.sha256 +
                                    "\",\"md5\":\"" + first.md5 + "\"}");

  // Same length, time put back: trusted without reading, so the old digests.
  WriteFile(target, "other content");
  SetMtime(target, 1700000000, 123456789);
  EXPECT_EQ(VerifyDownload(ItemFor(target)).value(), first);
  // A trusted record that fails the item's digest: fetched again, nothing hashed or written.
  EXPECT_EQ(VerifyDownload(ItemFor(target, std::string(64, 'f'))).value(), std::nullopt);
  // Position 1 is right after the opening brace, so the record is still there and still starts
  // with its time.
  EXPECT_EQ(ReadFile(verified).find("\"mtimeNs\":1700000000123456789"), 1u);

  // One nanosecond later: hashed again, and the record rewritten.
  SetMtime(target, 1700000000, 123456790);
  PartDigests other = DigestsOf("other content");
  EXPECT_EQ(VerifyDownload(ItemFor(target)).value(), other);
  EXPECT_NE(ReadFile(verified).find("1700000000123456790"), std::string::npos);

  // An extra key is fine; a string size or a missing md5 is no record.
  const std::string good = "{\"extra\":[1],\"md5\":\"m\",\"sha256\":\"s\",\"size\":13,\"mtimeNs\":1700000000123456790}";
  WriteFile(verified, good);
  // "s" and "m" can't come from hashing, so getting them back proves that the record was believed
  // and the file not read.
  EXPECT_EQ(VerifyDownload(ItemFor(target)).value(), (PartDigests{"s", "m", 13}));
  // Each text fails for one reason: a size given as a string, no md5, a repeated key, and text
  // after the closing brace. All carry the file's current time, so it is the form of the record
  // that rules them out.
  for (std::string bad : std::vector<std::string>{"{\"mtimeNs\":1700000000123456790,\"size\":\"13\",\"sha256\":\"s\",\"md5\":\"m\"}",
                          "{\"mtimeNs\":1700000000123456790,\"size\":13,\"sha256\":\"s\"}",
                          "{\"mtimeNs\":1,\"mtimeNs\":1700000000123456790,\"size\":13,\"sha256\":\"s\",\"md5\":\"m\"}",
                          good + "x"}) {
    WriteFile(verified, bad);
    // Real digests here mean the file was hashed again; a believed record would have given "s" and
    // "m".
    EXPECT_EQ(VerifyDownload(ItemFor(target)).value(), other) << bad;
  }

  // Before 1970: hashed every time, never a record.
  ::unlink(verified.c_str());
  // Ten seconds before the epoch, a negative nanosecond count. The record was removed just before,
  // so the check below can tell whether a new one was written.
  SetMtime(target, -10, 0);
  EXPECT_EQ(VerifyDownload(ItemFor(target)).value(), other);
  EXPECT_FALSE(Exists(verified));
}

TEST(Sidecars, PartMetaRecords) {
  // Quotes inside the URL are escaped, and a missing value is written as null instead of being
  // left out.
  EXPECT_EQ(EncodePartMeta({"http://h/a?b=\"c\"", std::nullopt, "Tue"}),
            "{\"url\":\"http://h/a?b=\\\"c\\\"\",\"etag\":null,\"lastModified\":\"Tue\"}");
  struct Case {
    std::string text;
    std::optional<PartMeta> meta;
  };
  // Only the url is required, and it must be a string. An absent etag and a null one read the
  // same, and unknown keys are ignored. A value of the wrong type, a repeated key, trailing text
  // or a root that is no object makes the whole sidecar count as none.
  const Case cases[] = {
      {"{\"url\":\"u\"}", PartMeta{"u", std::nullopt, std::nullopt}},
      {" { \"url\" : \"u\", \"etag\": null, \"x\": 1 } ", PartMeta{"u", std::nullopt, std::nullopt}},
      {"{\"url\":\"u\",\"etag\":\"\\\"e\\\"\",\"lastModified\":\"l\"}", PartMeta{"u", "\"e\"", "l"}},
      {"{\"url\":1}", std::nullopt},
      {"{\"etag\":\"e\"}", std::nullopt},
      {"{\"url\":\"u\",\"url\":\"u\"}", std::nullopt},
      {"{\"url\":\"u\",\"etag\":5}", std::nullopt},
      {"{\"url\":\"u\"} x", std::nullopt},
      {"[\"u\"]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePartMeta(c.text), c.meta) << c.text;
}

TEST(Partial, ResumeCheck) {
  ScratchDir dir("qm-resume");
  const std::string target = dir.File("new/deeper/t.bin");
  const std::string part = SidecarPath(target, kPartSuffix), meta = SidecarPath(target, kPartMetaSuffix);
  struct Case {
    const char* name;
    // nullopt means the file is not created at all, unlike an empty string, which creates a file
    // of zero bytes.
    std::optional<std::string> part_bytes, meta_text;
    bool allow;
    bool resumes;
  };
  const std::string ok_meta = EncodePartMeta({"http://h/t", "\"e\"", std::nullopt});
  // Resuming needs everything at once: permission, a partial file with bytes in it, and a readable
  // sidecar for the same URL. The other URL differs only in the case of one letter, so URLs are
  // compared exactly.
  const Case cases[] = {
      {"continues", std::string(400, 'x'), ok_meta, true, true},
      {"resuming not allowed", std::string(400, 'x'), ok_meta, false, false},
      {"empty partial file", std::string(), ok_meta, true, false},
      {"sidecar of another URL", std::string(400, 'x'), EncodePartMeta({"http://h/T", std::nullopt, std::nullopt}), true, false},
      {"no sidecar", std::string(400, 'x'), std::nullopt, true, false},
      {"no partial file", std::nullopt, ok_meta, true, false},
      {"url not a string", std::string(400, 'x'), std::string("{\"url\":7}"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = CheckResume(target, "http://h/t", true);  // creates the folders
    ASSERT_TRUE(first) << first.error();
    if (c.part_bytes) WriteFile(part, *c.part_bytes);
    if (c.meta_text) WriteFile(meta, *c.meta_text);
    auto checked = CheckResume(target, "http://h/t", c.allow);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked.value().has_value(), c.resumes);
    if (c.resumes) {
      // The offset is the size of the partial file, 400 bytes here, and the sidecar's etag is
      // handed back with it.
      EXPECT_EQ(checked.value()->offset, 400u);
      EXPECT_EQ(checked.value()->meta.etag, "\"e\"");
    } else {
      // A refused resume also clears both files, so old bytes can't later be paired with a new
      // sidecar.
      EXPECT_FALSE(Exists(part));
      EXPECT_FALSE(Exists(meta));
    }
    ::unlink(part.c_str());
    ::unlink(meta.c_str());
  }
  WriteFile(dir.File("file"), "");
  // A plain file stands where a folder is needed. Only the start of the sentence is compared,
  // since the rest is the system's reason.
  auto blocked = CheckResume(dir.File("file/t.bin"), "http://h/t", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("Failed to create cache dir " + dir.File("file") + ": ", 0), 0u);
}

TEST(Partial, WriterAndPromotion) {
  ScratchDir dir("qm-writer");
  const std::string target = dir.File("t.bin");
  const std::string part = SidecarPath(target, kPartSuffix);
  const std::string body = Pattern(3 << 20);

  // Fresh: the sidecar before the bytes; chunks small and above the buffer.
  ChunkChannel fresh;
  // The chunks are 1000 bytes, 2097152 bytes and the rest. All are sent and the channel closed
  // before the writer runs on this same thread, so the channel must take them without a reader,
  // and the close is what gives the writer an end.
  ASSERT_TRUE(fresh.Send(Chunk(body.begin(), body.begin() + 1000)));
  ASSERT_TRUE(fresh.Send(Chunk(body.begin() + 1000, body.begin() + 1000 + (2 << 20))));
  ASSERT_TRUE(fresh.Send(Chunk(body.begin() + 1000 + (2 << 20), body.end())));
  fresh.CloseSend();
  auto written = WritePartialFile(target, FreshStart{{"http://h/t", std::nullopt, std::nullopt}}, fresh);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written.value(), DigestsOf(body));
  EXPECT_EQ(ReadFile(part), body);
  EXPECT_EQ(ReadFile(SidecarPath(target, kPartMetaSuffix)), "{\"url\":\"http://h/t\",\"etag\":null,\"lastModified\":null}");
  EXPECT_FALSE(fresh.Send(Chunk(1, 'x')));  // the writer closed its end

  // The file grew between the resume check and the writer.
  ChunkChannel grown;
  grown.CloseSend();
  // The partial file still holds the whole body from the step above, which is not 1000 bytes long,
  // so the writer must refuse before appending.
  auto changed = WritePartialFile(target, ResumeStart{1000}, grown);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Partial file " + part + " changed while resuming");

  // Promotion over an older target with a stale record.
  WriteFile(target, "old");
  WriteFile(SidecarPath(target, kVerifiedSuffix), "stale");
  // The digests returned by the writer are passed on for the new record; the checks below expect
  // both partial files gone and the stale record replaced.
  ASSERT_TRUE(FinishDownloadFiles(target, written.value()));
  EXPECT_EQ(ReadFile(target), body);
  EXPECT_FALSE(Exists(part));
  EXPECT_FALSE(Exists(SidecarPath(target, kPartMetaSuffix)));
  EXPECT_NE(ReadFile(SidecarPath(target, kVerifiedSuffix)).find(written.value().sha256), std::string::npos);

  // A rename that fails (the target is a folder with content): both partial
  // files stay, the record is gone.
  const std::string blocked = dir.File("blocked");
  ::mkdir(blocked.c_str(), 0755);
  WriteFile(blocked + "/inside", "x");
  WriteFile(SidecarPath(blocked, kPartSuffix), "bytes");
  WriteFile(SidecarPath(blocked, kPartMetaSuffix), "{}");
  WriteFile(SidecarPath(blocked, kVerifiedSuffix), "{}");
  auto moved = FinishDownloadFiles(blocked, DigestsOf("bytes"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().rfind("Failed to move " + blocked + ".part to " + blocked + ": ", 0), 0u);
  EXPECT_TRUE(Exists(SidecarPath(blocked, kPartSuffix)));
  EXPECT_TRUE(Exists(SidecarPath(blocked, kPartMetaSuffix)));
  EXPECT_FALSE(Exists(SidecarPath(blocked, kVerifiedSuffix)));
}

TEST(Progress, PayloadText) {
  // The first number is 2^64-1 and the second 2^53+1, which a double can't hold, so both must be
  // written as integers. Quotes, backslashes and line feeds are escaped, while the two UTF-8 bytes
  // of the accented letter stay as they are.
  EXPECT_EQ(qm::shell::base::CompactJson(
                DownloadProgressJson("a\"b\\", "downloading", 18446744073709551615u, 9007199254740993u, "caf\xc3\xa9\n")),
            "{\"id\":\"a\\\"b\\\\\",\"state\":\"downloading\",\"received\":18446744073709551615,"
            "\"total\":9007199254740993,\"message\":\"caf\xc3\xa9\\n\"}");
}
