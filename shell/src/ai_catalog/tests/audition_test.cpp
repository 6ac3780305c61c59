// The audition cache and the two commands that fill it, against the fake
// web service.
#include "shell/ai_catalog/Audition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "Fixture.h"
#include "shell/ai_catalog/AuditionPrune.h"
#include "shell/ai_catalog/Catalog.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/ai_catalog/Lists.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::ai_catalog {
namespace {

using namespace std::chrono_literals;
using base::Json;
using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;
using testing::CatalogTest;
using testing::Exists;
using testing::Put;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The modification time in nanoseconds. A file that cannot be read gives -1, which makes a "later
// than" check fail instead of passing by chance.
std::int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets the access and modification times to a whole second, on a symbolic link itself rather than
// its target. A failed ASSERT leaves only this helper; the calling test runs on.
void SetMtime(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A sparse file of `size` bytes modified at `seconds`.
void Sparse(const std::string& path, std::uint64_t size, std::time_t seconds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Growing the empty file this way gives it its full size without writing data, so hundreds of
  // MiB cost almost no disk space or time.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  SetMtime(path, seconds);
}

class Auditions : public CatalogTest {
 protected:
  // The base SetUp goes first: it points the folder variables at the scratch folder before the
  // commands are bound.
  void SetUp() override {
    CatalogTest::SetUp();
    Bind(hardware_);
  }
  std::string Folder() const { return CacheFile("audition"); }
  // Only for URLs that have a cache path, because the optional is dereferenced unchecked.
  std::string PathOf(const std::string& url) const { return *AuditionCachePath(Cache(), url); }
  // Takes every entry directly in the folder, including links, subfolders and leftover temporary
  // files, so comparing the whole set also catches strays. The folder must exist, or the iterator
  // throws.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) out.insert(e.path().filename());
    return out;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.level == logging::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  FakeWebService web_;
  qm::shell::testing::LogCapture logs_;
  // The base class member scratch_ is built before this one, so its path can be used here. Nothing
  // creates that path, so the probe has no machine data to read.
  HardwareProbe hardware_{scratch_.File("no-machine")};
};

// A sample of exactly the limit is stored, one byte more is refused, and no failure leaves a file
// under the sample's name.
TEST_F(Auditions, SizeLimitsAndFailures) {
  const std::string limit_body(kMaxAuditionSampleBytes, 'x');
  FakeReply declared = MakeReply(200, "abc");
  // The body has three bytes, so only the declared length of 30000000 can trigger the refusal.
  declared.declared_length = 30000000;
  FakeReply over;
  // The smallest size that is too large; the filler produces the bytes on demand instead of
  // holding them in a string.
  over.generated_size = kMaxAuditionSampleBytes + 1;
  over.fill = [](std::uint64_t, char* out, std::size_t n) { std::fill(out, out + n, 'y'); };
  struct Case {
    std::string path;
    FakeReply reply;
    std::string error;  // "" for success; else the text after the URL
  };
  const Case cases[] = {
      {"/limit.mp3", MakeReply(200, limit_body), ""},
      {"/over.mp3", over, " is larger than 26214400 bytes"},
      {"/declared.mp3", declared, " is larger than 26214400 bytes"},
      {"/empty.mp3", MakeReply(200, ""), " is empty"},
      {"/missing.mp3", MakeReply(404, "gone"), ": HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    web_.Reply(c.path, c.reply);
    const std::string url = web_.Url(c.path);
    const std::string path = PathOf(url);
    auto fetched = FetchAuditionClip(url, path, kAuditionCacheLimitBytes);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched.value(), path);
      EXPECT_EQ(std::filesystem::file_size(path), kMaxAuditionSampleBytes);
    } else {
      ASSERT_FALSE(fetched) << c.path;
      // The first character of the expected text picks the opening: ": HTTP 404 Not Found" belongs
      // to a failed download, " is empty" to a sample that arrived but was refused.
      const std::string prefix = c.error.front() == ':' ? "Audition download failed for " : "Audition sample ";
      EXPECT_EQ(fetched.error(), prefix + url + c.error);
      EXPECT_FALSE(Exists(path)) << c.path;
    }
  }
  // Only the accepted sample is in the folder: no temporary file stays.
  EXPECT_EQ(Names(), (std::set<std::string>{std::filesystem::path(PathOf(web_.Url("/limit.mp3"))).filename()}));
  auto other_scheme = FetchAuditionClip("ftp://127.0.0.1/a.mp3", PathOf("ftp://127.0.0.1/a.mp3"), kAuditionCacheLimitBytes);
  ASSERT_FALSE(other_scheme);
  // Only the beginning is compared, up to the colon; the reason after it is left open.
  EXPECT_EQ(other_scheme.error().rfind("Audition download failed for ftp://127.0.0.1/a.mp3: ", 0), 0u);
}

TEST_F(Auditions, CachedSampleIsTouchedWithoutARequest) {
  web_.Reply("/s/v.mp3", MakeReply(200, "sample"));
  const std::string url = web_.Url("/s/v.mp3");
  const std::string path = PathOf(url);
  ASSERT_TRUE(FetchAuditionClip(url, path, kAuditionCacheLimitBytes));
  // A time far in the past makes the later touch visible however coarse the file system's clock
  // is.
  SetMtime(path, 1000000000);
  web_.ClearRequests();
  auto again = FetchAuditionClip(url, path, kAuditionCacheLimitBytes);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(web_.Requests().empty());
  // A time later than the one set above proves the touch, and the empty request list proves that
  // the file came from the cache.
  EXPECT_GT(MtimeNs(path), std::int64_t{1000000000} * 1000000000);
  EXPECT_EQ(qm::testkit::ReadFile(path), "sample");
}

TEST_F(Auditions, PruningKeepsTheBudgetAndTheUsedFile) {
  std::filesystem::create_directories(Folder() + "/sub");
  // old0 is the oldest and old9 the newest, one second apart, which fixes the order of eviction.
  for (int i = 0; i < 10; ++i) Sparse(Folder() + "/old" + std::to_string(i) + ".mp3", 25 * kMiB, 1000 + i);
  // At 300 MiB and with an older time than the others, this file would upset the result if pruning
  // entered subfolders or followed the link to it.
  Sparse(Folder() + "/sub/big.mp3", 300 * kMiB, 10);
  std::filesystem::create_symlink(Folder() + "/sub/big.mp3", Folder() + "/link.mp3");
  const std::string used = Folder() + "/used.mp3";
  // Its time of 5 makes it the oldest file in the folder until the call below touches it.
  Sparse(used, kMiB, 5);
  // 251 MiB of files: the three oldest go, the link and the folder stay.
  TouchAndPruneAuditionCache(used, kAuditionCacheLimitBytes);
  // Dropping old0, old1 and old2 takes the total from 251 to 176 MiB; after two deletions it would
  // still be 201 MiB.
  std::set<std::string> expected = {"sub", "link.mp3", "used.mp3"};
  for (int i = 3; i < 10; ++i) expected.insert("old" + std::to_string(i) + ".mp3");
  EXPECT_EQ(Names(), expected);
  EXPECT_TRUE(Exists(Folder() + "/sub/big.mp3"));

  // The used file stays even when it is the oldest; an entry that cannot be
  // deleted is logged and the next one goes instead.
  SetMtime(used, 5);
  // The list is taken before old3.mp3 is swapped for a folder, so the eviction works from an entry
  // that no longer matches the disk and its deletion fails.
  auto entries = ListAuditionCache(Folder());
  std::filesystem::remove(Folder() + "/old3.mp3");
  std::filesystem::create_directory(Folder() + "/old3.mp3");
  // The list holds 176 MiB. The failed old3 frees nothing, old4 brings it to 151 and old5 to 126,
  // the first total within 150, so old6 and later files stay.
  EvictAuditionEntries(entries, used, 150 * kMiB);
  expected = {"sub", "link.mp3", "used.mp3", "old3.mp3"};
  for (int i = 6; i < 10; ++i) expected.insert("old" + std::to_string(i) + ".mp3");
  EXPECT_EQ(Names(), expected);
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[ai_catalog] failed to evict " + Folder() + "/old3.mp3: ", 0), 0u) << warnings[0];
}

TEST_F(Auditions, CommandFailures) {
  // Three ways to have no usable sample: no URL, a blank one that counts as none, and a relative
  // path that is reported as invalid.
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[{"name":"plain","model_onnx":"p.onnx"},)"
                                    R"({"name":"blank","model_onnx":"b.onnx","sound_url":" "},)"
                                    R"({"name":"rel","model_onnx":"r.onnx","sound_url":"s/r.mp3"}]})");
  struct Case {
    std::string command, args, error, warning_name;
  };
  std::vector<Case> cases = {
      {"prepare_builtin_audition", R"({"name":"Robot"})", "Voice Robot has no audition sample", "Builtin voice Robot"},
      {"prepare_ai_audition", R"({"voiceId":"plain"})", "AI voice plain has no audition sample", "AI voice plain"},
      {"prepare_ai_audition", R"({"voiceId":"blank"})", "AI voice blank has no audition sample", "AI voice blank"},
      {"prepare_ai_audition", R"({"voiceId":"rel"})", "AI voice rel has an invalid audition URL: s/r.mp3", "AI voice rel"},
  };
  for (const Case& c : cases) {
    auto reply = Call(c.command, c.args);
    EXPECT_EQ(reply.error(), c.error);
  }
  // Robot had no sample in the first round. With this file in place the same call reports a bad
  // URL, so the list is read after the commands were bound.
  Put(CacheFile(kBuiltinSoundsFile), R"({"Robot":"s/robot.mp3"})");
  const std::vector<Case> listed = {
      {"prepare_builtin_audition", R"({"name":"Robot"})", "Voice Robot has an invalid audition URL: s/robot.mp3",
       "Builtin voice Robot"},
      {"prepare_builtin_audition", R"({"name":"robot"})", "Voice robot has no audition sample", "Builtin voice robot"},
  };
  // The loop runs over its own list because it appends to the other one, which must not grow while
  // being iterated.
  for (const Case& c : listed) {
    auto reply = Call(c.command, c.args);
    EXPECT_EQ(reply.error(), c.error);
    cases.push_back(c);
  }
  auto missing = Call("prepare_ai_audition", R"({"voiceId":"nobody"})");
  EXPECT_EQ(missing.error(), FindCatalogVoice(AiCacheDir(), "nobody").error());
  std::vector<std::string> expected;
  // Each failed call has to log exactly one warning that repeats its error, which makes seven with
  // the unknown voice. Both sides are sorted, so the order of the warnings is not checked.
  for (const Case& c : cases) expected.push_back(c.warning_name + " audition sample unavailable: " + c.error);
  expected.push_back("AI voice nobody audition sample unavailable: " + missing.error());
  std::sort(expected.begin(), expected.end());
  auto warnings = Warnings();
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, expected);
  EXPECT_TRUE(web_.Requests().empty());
}

// Two voices with the same URL map to one cache file. The second command must wait for the first
// and, when that one fails, fetch the sample itself.
TEST_F(Auditions, BothCommandsShareOneFileAndRunOneAfterTheOther) {
  const std::string url = web_.Url("/s/shared.mp3");
  Put(CacheFile(kCatalogCacheFile), R"({"voices":[{"name":"aria","model_onnx":"a.onnx","sound_url":")" + url + "\"}]}");
  Put(CacheFile(kBuiltinSoundsFile), R"({"Robot":")" + url + "\"}");
  auto first = std::make_shared<std::atomic<bool>>(true);
  web_.Route("/s/shared.mp3", [first](const FakeRequest&) {
    FakeReply reply = MakeReply(200, "shared-sample");
    // The exchange returns true once, so only the first request stops after two bytes; later ones
    // get the whole body. The flag is atomic because the handler may run on another thread.
    if (first->exchange(false)) reply.stall_after = 2;
    return reply;
  });
  auto ai = harness_.Start("prepare_ai_audition", Json::parse(R"({"voiceId":"aria"})"));
  // Waiting for the stall makes sure the first command is in the middle of its download before the
  // second starts.
  ASSERT_TRUE(web_.WaitForStalls(1));
  auto builtin = harness_.Start("prepare_builtin_audition", Json::parse(R"({"name":"Robot"})"));
  // Gives the second command time to send a request if it did not wait. A slow machine can only
  // hide such a mistake, not fail a correct run.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(web_.Requests().size(), 1u);
  web_.ReleaseStalls();
  auto a = ai.Wait();
  auto b = builtin.Wait();
  EXPECT_FALSE(a.ok);  // its body was cut off
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_EQ(b.value(), PathOf(url));
  // The second request shows that the cut-off download was not taken for a cached sample; the call
  // after it adds none, since the file is now complete.
  EXPECT_EQ(web_.Requests().size(), 2u);
  auto again = Call("prepare_ai_audition", R"({"voiceId":"aria"})");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value(), PathOf(url));
  EXPECT_EQ(web_.Requests().size(), 2u);
  EXPECT_EQ(qm::testkit::ReadFile(PathOf(url)), "shared-sample");
}

}  // namespace
}  // namespace qm::shell::ai_catalog
