/*
 * Runs whole download tasks against a fake web service and compares the result, the files left on
 * disk, the requests sent and the order of reported states. The fixture builds an item that
 * matches a generated 5000-byte body; a test sets up replies, plants files where needed, runs the
 * task and reads the event sink. The list of active downloads is shared by the process, so a
 * fixture test has to leave it empty. The last two tests enter from above, through the command
 * bodies and the command table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <future>
#include <thread>

#include "Fixture.h"
#include "shell/commands/Table.h"
#include "shell/downloads/ManifestCommands.h"
#include "shell/downloads/Sidecars.h"
#include "shell/downloads/Task.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"

using namespace qm::shell;
using namespace qm::shell::downloads;
using namespace qm::shell::downloads::testing;
using qm::shell::base::Json;
using qm::shell::testing::FakeFile;
using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::size_t Count(const std::vector<std::string>& states, const std::string& state) {
  return static_cast<std::size_t>(std::count(states.begin(), states.end(), state));
}

struct Task : ::testing::Test {
  ScratchDir dir{"qm-task"};
  FakeWebService web;
  EventSink sink;
  std::string body = Pattern(5000, 7);
  // Members are initialised in declaration order, so the digests must stay below the body they are
  // computed from.
  PartDigests digests = DigestsOf(body);

  // Digest and size describe `body`, so a reply serving other bytes fails verification. Two items
  // from here collide on both id and target path. The last flag asks for unpacking.
  DownloadItem Item(std::vector<std::string> sources) {
    return DownloadItem{"pack", std::move(sources), dir.File("dl/pack.bin"), digests.sha256, std::nullopt, 5000, false};
  }
  // Runs after a failed assertion as well. An id left in the list would make later tasks for
  // `pack` end with `Download already running`.
  void TearDown() override { EXPECT_TRUE(ActiveDownloadIds().empty()); }
};

services::CommandCall Call(const services::CommandArgs& args, services::AppHandle& app) {
  static qm::shell::testing::RecordingAccount account;
  return services::CommandCall{"", args, app, account, std::make_shared<qm::shell::testing::RecordingPage>()};
}

}  // namespace

// The finished file is planted without a `.verified` file beside it, so the hit has to come from
// the file itself matching the item.
TEST_F(Task, CacheHitSendsNoRequest) {
  ::mkdir(dir.File("dl").c_str(), 0755);
  WriteFile(dir.File("dl/pack.bin"), body);
  auto result = RunDownloadTask(Item({web.Url("/never")}), sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(DownloadResultJson(result.value()).dump(),
            "{\"id\":\"pack\",\"state\":\"cached\",\"path\":\"" + dir.File("dl/pack.bin") + "\",\"bytes\":5000,\"sha256\":\"" +
                digests.sha256 + "\",\"cacheHit\":true}");
  EXPECT_EQ(sink.States(), std::vector<std::string>{"cached"});
  EXPECT_EQ(sink.Names(), std::vector<std::string>{"download-progress"});
  EXPECT_TRUE(web.Requests().empty());
}

// The attempt number counts passes over the source list, not requests: primary and backup both
// report `attempt 1/3`. A failing source gives way to the next one within the same pass.
TEST_F(Task, BackupAfterABadPrimary) {
  web.File("/f", FakeFile{body, "\"e\"", std::nullopt});
  web.Reply("/bad", MakeReply(500));
  auto result = RunDownloadTask(Item({web.Url("/bad"), web.Url("/f")}), sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value().state, "ready");
  EXPECT_FALSE(result.value().cache_hit);
  EXPECT_EQ(ReadFile(dir.File("dl/pack.bin")), body);
  EXPECT_TRUE(Exists(dir.File("dl/pack.bin.verified")));
  EXPECT_FALSE(Exists(dir.File("dl/pack.bin.part")));
  EXPECT_FALSE(Exists(dir.File("dl/pack.bin.part.meta")));
  auto reports = sink.Reports();
  EXPECT_EQ(reports[0].message, "attempt 1/3: " + web.Url("/bad"));
  EXPECT_EQ(reports[1].state, "retrying");
  EXPECT_EQ(reports[1].message, "Download failed for " + web.Url("/bad") +
                                    ": HTTP 500 Internal Server Error; trying next source or retrying");
  EXPECT_EQ(reports[2].message, "attempt 1/3: " + web.Url("/f"));
  // Counted from the end, because the number of `receiving` reports before it depends on how the
  // body arrives in chunks.
  EXPECT_EQ(reports[reports.size() - 2].state, "verifying");
  EXPECT_EQ(reports.back().state, "ready");
  EXPECT_EQ(reports.back().message, "verified and cached");
  EXPECT_EQ(reports.back().received, 5000u);
}

// Two sources in three passes give 3 x 2 = 6 requests. Each failure reports `retrying`, the sixth
// included, and the final `failed` comes on top. The error kept is that of the last source tried,
// here /b.
TEST_F(Task, EveryAttemptFailsOrThereIsNoSource) {
  web.Reply("/a", MakeReply(404));
  web.Reply("/b", MakeReply(503));
  auto failed = RunDownloadTask(Item({web.Url("/a"), web.Url("/b")}), sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download failed for " + web.Url("/b") + ": HTTP 503 Service Unavailable");
  auto states = sink.States();
  EXPECT_EQ(Count(states, "retrying"), 6u);
  EXPECT_EQ(states.back(), "failed");
  EXPECT_EQ(sink.Reports().back().message, failed.error());
  EXPECT_EQ(web.Requests().size(), 6u);

  EventSink none;
  // Without a source there is no attempt to take an error from: the text stays empty and `failed`
  // is the single report.
  auto empty = RunDownloadTask(Item({}), none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "");
  EXPECT_EQ(none.States(), std::vector<std::string>{"failed"});
}

// The planted 1000 bytes lead to a range request and the server adds the other 4000, so the length
// is right but the digest is wrong. Because part of the file came from an earlier run, the task
// drops it and fetches all 5000 bytes once more.
TEST_F(Task, ResumedDataRejectedThenFetchedAgain) {
  web.File("/f", FakeFile{body, "\"e\"", std::nullopt});
  ::mkdir(dir.File("dl").c_str(), 0755);
  WriteFile(dir.File("dl/pack.bin.part"), std::string(1000, 'z'));  // wrong bytes, right sidecar
  WriteFile(dir.File("dl/pack.bin.part.meta"), EncodePartMeta({web.Url("/f"), "\"e\"", std::nullopt}));
  auto result = RunDownloadTask(Item({web.Url("/f")}), sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ReadFile(dir.File("dl/pack.bin")), body);
  auto reports = sink.Reports();
  auto rejected = std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.state == "retrying"; });
  ASSERT_NE(rejected, reports.end());
  // rfind at position 0 is a prefix test; the digest of the mixed file follows and is left
  // unchecked.
  EXPECT_EQ(rejected->message.rfind("SHA256 mismatch for pack: expected " + digests.sha256, 0), 0u);
  EXPECT_NE(rejected->message.find("; resumed data rejected, downloading again"), std::string::npos);
  auto requests = web.Requests("/f");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("range"), "bytes=1000-");
  EXPECT_EQ(requests[1].Header("range"), "");

  // Fresh bytes that fail: no second try.
  EventSink again;
  DownloadItem wrong = Item({web.Url("/f")});
  // A new target has no finished or partial file to start from, so all bytes are fresh when the
  // changed digest rejects them.
  wrong.target = dir.File("dl/other.bin");
  wrong.sha256 = std::string(64, '0');
  auto failed = RunDownloadTask(wrong, again);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SHA256 mismatch for pack: expected " + std::string(64, '0') + ", got " + digests.sha256);
  EXPECT_EQ(Count(again.States(), "retrying"), 0u);
  EXPECT_EQ(again.States().back(), "failed");
  EXPECT_FALSE(Exists(dir.File("dl/other.bin.part")));
}

TEST_F(Task, SameIdOrTargetRefusedWhileRunningThenCancelled) {
  FakeReply stall;
  stall.body = body;
  stall.stall_after = 100;
  web.Reply("/stall", stall);
  auto running = std::async(std::launch::async, [&] { return RunDownloadTask(Item({web.Url("/stall")}), sink); });
  // Once the service has stalled, the task has sent its request and stands in the active list, so
  // the checks below do not race with its start.
  ASSERT_TRUE(web.WaitForStalls(1));
  EXPECT_EQ(ActiveDownloadIds(), std::vector<std::string>{"pack"});

  EventSink other;
  auto same_id = RunDownloadTask(Item({web.Url("/stall")}), other);
  ASSERT_FALSE(same_id);
  EXPECT_EQ(same_id.error(), "Download already running: pack");
  // The target path is a second key beside the id: two tasks on one path would write the same
  // partial file. The error then names the path.
  DownloadItem same_target = Item({web.Url("/stall")});
  same_target.id = "pack-2";
  auto refused = RunDownloadTask(same_target, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Download already running: " + dir.File("dl/pack.bin"));
  EXPECT_TRUE(other.Reports().empty());

  EXPECT_FALSE(CancelActiveDownload("Pack"));
  EXPECT_TRUE(CancelActiveDownload("pack"));
  // Collected before the stall is released: the cancel has to end the task while the server is
  // silent. Released first, the reply could finish and the task succeed.
  auto cancelled = running.get();
  web.ReleaseStalls();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Download cancelled: pack");
  EXPECT_EQ(sink.States().back(), "cancelled");
  EXPECT_EQ(sink.Reports().back().message, "cancelled");
  EXPECT_EQ(Count(sink.States(), "retrying"), 0u);
  EXPECT_TRUE(Exists(dir.File("dl/pack.bin.part")));
}

TEST_F(Task, ZipItemIsUnpackedBesideItsArchive) {
  const std::string archive = dir.File("made.zip");
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  static const char kText[] = "inside";
  // libzip keeps the pointer and reads the text in zip_close, so the buffer must live until then.
  // The length leaves out the terminating NUL, and the last 0 tells libzip not to free the buffer.
  zip_source_t* source = zip_source_buffer(zip, kText, sizeof kText - 1, 0);
  ASSERT_GE(zip_file_add(zip, "voice/model.txt", source, ZIP_FL_ENC_UTF_8), 0);
  ASSERT_EQ(zip_close(zip), 0);
  const std::string bytes = ReadFile(archive);
  web.File("/m.zip", FakeFile{bytes, std::nullopt, std::nullopt});
  // No digest and size 0, so there is nothing to verify against. The unpack folder is the target
  // without its extension, whose case does not matter: Model.ZIP gives Model.
  DownloadItem item{"ai.model", {web.Url("/m.zip")}, dir.File("dl/Model.ZIP"), std::nullopt, std::nullopt, 0, true};
  auto result = RunDownloadTask(item, sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value().path, dir.File("dl/Model"));
  EXPECT_EQ(result.value().bytes, bytes.size());
  EXPECT_EQ(ReadFile(dir.File("dl/Model/voice/model.txt")), "inside");
  auto reports = sink.Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].state, "unpacking");
  EXPECT_EQ(reports[reports.size() - 2].message, "unpacking archive");

  EventSink again;
  auto cached = RunDownloadTask(item, again);
  ASSERT_TRUE(cached) << cached.error();
  // The archive stays beside its folder, so the second run is a cache hit, yet it is unpacked
  // again. `cached` comes before the unpacking and no report follows it.
  EXPECT_EQ(again.States(), (std::vector<std::string>{"cached", "unpacking"}));
  EXPECT_EQ(again.Reports()[1].message, "cache hit; unpacking archive");
  EXPECT_EQ(cached.value().path, dir.File("dl/Model"));
}

TEST_F(Task, ManifestCommandsEndToEnd) {
  const std::string manifests = dir.File("manifests");
  ::mkdir(manifests.c_str(), 0755);
  web.File("/f", FakeFile{body, "\"e\"", std::nullopt});
  web.Reply("/missing", MakeReply(404));
  auto item = [&](const std::string& id, const std::string& url, std::optional<std::string> backup) {
    Json row{{"id", id},          {"name", "Pack"}, {"type", "soundboard-audio"}, {"url", url}, {"size", 5000},
             {"sha256", digests.sha256}, {"md5", ""}, {"localPath", "packs/" + id + ".bin"},
             {"unpackRule", "none"}, {"appMode", 1}, {"group", "g"}};
    if (backup) row["backupUrl"] = *backup;
    return row;
  };
  // Differs from the primary in the letter case of the path alone. The query's token is what the
  // log line must not show.
  std::string upper_url = web.Url("/MISSING?token=hunter2secret");
  Json manifest{{"version", 3},
                {"items", Json::array({item("twice", web.Url("/missing?token=hunter2secret"), upper_url),
                                       item("pack", web.Url("/missing"), web.Url("/f"))})}};
  WriteFile(manifests + "/local-test.manifest.json", manifest.dump());
  ManifestCommandPlaces places{manifests, [&]() -> base::Result<std::string> { return dir.File("cache"); }};

  services::CommandArgs load_args({std::monostate{}});
  auto loaded = LoadDownloadManifestBody(places)(Call(load_args, sink));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value()["baseUrl"], nullptr);
  EXPECT_EQ(loaded.value()["items"][1]["backupUrl"], web.Url("/f"));
  EXPECT_EQ(loaded.value()["items"][1]["groupId"], nullptr);

  qm::shell::testing::LogCapture log;
  auto download = DownloadManifestItemBody(places);
  services::CommandArgs pack_args({std::monostate{}, std::string("pack")});
  // /missing answers 404 and the backup /f delivers. The resulting path joins the cache folder,
  // `downloads` and the row's localPath.
  auto first = download(Call(pack_args, sink));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value()["state"], "ready");
  EXPECT_EQ(first.value()["path"], dir.File("cache/downloads/packs/pack.bin"));
  auto second = download(Call(pack_args, sink));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value()["state"], "cached");
  EXPECT_EQ(second.value()["cacheHit"], true);
  EXPECT_EQ(web.Requests("/f").size(), 1u);

  // The backup equal apart from case is not tried; the failure is logged
  // without the query's secret.
  services::CommandArgs twice_args({std::string("local-test"), std::string("twice")});
  auto failed = download(Call(twice_args, sink));
  ASSERT_FALSE(failed);
  EXPECT_EQ(web.Requests("/MISSING").size(), 0u);
  // Requests are counted by path without the query, so those of `twice` fall under /missing as
  // well.
  EXPECT_EQ(web.Requests("/missing").size(), 1u + 3u);  // pack's primary once, twice's three passes
  services::CommandArgs unknown_args({std::monostate{}, std::string("nope")});
  EXPECT_EQ(download(Call(unknown_args, sink)).error(), "Manifest item not found: nope");
  services::CommandArgs unsafe_args({std::string("a.b"), std::string("pack")});
  EXPECT_EQ(download(Call(unsafe_args, sink)).error(), "Unsafe manifest name: a.b");

  std::vector<std::string> lines;
  for (const auto& record : log.Records()) {
    if (record.level == logging::Level::Warn && record.target == "quillmere_desk_lib") lines.push_back(record.line);
  }
  // One warning per failed command: `twice`, `nope` and the refused `a.b`. The failed primary of
  // `pack` adds none, since that command succeeded in the end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("download twice failed: Download failed for "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2secret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("download nope failed: Manifest item not found: nope"), std::string::npos);
}

TEST(DownloadService, ListsManifestsThroughTheCommand) {
  ScratchDir dir("qm-manifest-list");
  qm::shell::testing::RecordingServices doubles;
  qm::shell::testing::GatedEventReader reader;
  commands::EventStream events(reader);
  // Builds the command table around a service for `folder` and calls the entry found by name. The
  // service is a local, so the body has to run before this returns.
  auto run = [&](const std::string& folder) {
    DownloadService service(folder);
    services::Services bundle = doubles.Bundle();
    services::Services with_service{bundle.app,        bundle.usage,   bundle.telemetry, bundle.ai_catalog,
                                    service,           bundle.virtual_mic, bundle.account, bundle.device_threads};
    auto table = commands::ShellTable({with_service, events});
    for (const auto& entry : table) {
      if (entry.name == "list_download_manifests") {
        services::CommandArgs args;
        return entry.body(Call(args, doubles.app));
      }
    }
    return base::Result<Json>(base::Fail("no entry"));
  };
  auto missing = run(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read manifest dir " + dir.File("none") + ": No such file or directory (os error 2)");

  // `b.c` is left out of the list because of the dot in its name, which the download command
  // refuses too. `x` is deleted below, which leaves `linked` pointing at nothing.
  for (const char* name : {"Pack_2", "local-test", "b.c", "x"}) WriteFile(dir.File(std::string(name) + ".manifest.json"), "{}");
  WriteFile(dir.File("notes.txt"), "");
  ASSERT_EQ(::symlink(dir.File("x.manifest.json").c_str(), dir.File("linked.manifest.json").c_str()), 0);
  ::unlink(dir.File("x.manifest.json").c_str());
  WriteFile(dir.File("real.json"), "{}");
  // A link to an existing file is listed under the link's own name and path; real.json itself
  // lacks the suffix.
  ASSERT_EQ(::symlink(dir.File("real.json").c_str(), dir.File("via-link.manifest.json").c_str()), 0);
  auto listed = run(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  // Sorted by byte value, upper case before lower, since the order of directory entries is not
  // fixed.
  EXPECT_EQ(listed.value().dump(),
            Json::array({{{"name", "Pack_2"}, {"path", dir.File("Pack_2.manifest.json")}},
                         {{"name", "local-test"}, {"path", dir.File("local-test.manifest.json")}},
                         {{"name", "via-link"}, {"path", dir.File("via-link.manifest.json")}}})
                .dump());
}
