/*
 * Drives single download attempts against a fake web service and checks the partial file, its
 * sidecar, the request headers, the progress reports and the error sentences. An attempt writes
 * the body to a partial file beside the target and records the URL and validators in a sidecar; a
 * later attempt reads both to choose between a range request and a fresh start. The stall timeout
 * and the proxy variables reach beyond one fixture, so they must not leak into other tests. The
 * tests at the end check the header, host and throttle rules without a server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Fixture.h"
#include "shell/downloads/Sidecars.h"
#include "shell/downloads/Transfer.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeWeb.h"

using namespace qm::shell::downloads;
using namespace qm::shell::downloads::testing;
using qm::shell::testing::EnvGuard;
using qm::shell::testing::FakeFile;
using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;

namespace {

const char* kDate = "Wed, 21 Oct 2015 07:28:00 GMT";

struct Transfer : ::testing::Test {
  ScratchDir dir{"qm-transfer"};
  FakeWebService web;
  EventSink sink;
  std::atomic<bool> cancel{false};
  // The size 1234 differs from the 1000-byte body, so a report's total shows whether it came from
  // the item or from the response. The folders cache/sub do not exist yet; a fetch has to create
  // them.
  DownloadItem item{"pack", {}, dir.File("cache/sub/pack.bin"), std::nullopt, std::nullopt, 1234, false};
  std::string body = Pattern(1000);

  std::string Part() const { return SidecarPath(item.target, kPartSuffix); }
  std::string Meta() const { return SidecarPath(item.target, kPartMetaSuffix); }
  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  // A partial file of the body's first `n` bytes with its sidecar.
  void Partial(std::size_t n, const PartMeta& meta) {
    ::mkdir(dir.File("cache").c_str(), 0755);
    ::mkdir(dir.File("cache/sub").c_str(), 0755);
    // The folders may be there from an earlier fetch; mkdir then fails without effect and both
    // files are overwritten.
    WriteFile(Part(), body.substr(0, n));
    WriteFile(Meta(), EncodePartMeta(meta));
  }
  qm::shell::base::Result<FetchOutcome> Fetch(const std::string& url, bool allow_resume = true) {
    return FetchToPartial(item, url, "attempt 1/3: " + url, MakeProgressCallback(sink, item.id), cancel, allow_resume);
  }
};

}  // namespace

TEST_F(Transfer, FreshThenResumedFromTheSidecarsValidator) {
  web.File("/f", FakeFile{body, "\"v1\"", kDate});
  auto fresh = Fetch(web.Url("/f"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh.value().digests, DigestsOf(body));
  EXPECT_FALSE(fresh.value().resumed);
  EXPECT_EQ(ReadFile(Part()), body);
  EXPECT_EQ(ReadFile(Meta()), "{\"url\":\"" + web.Url("/f") + "\",\"etag\":\"\\\"v1\\\"\",\"lastModified\":\"" + kDate + "\"}");
  EXPECT_EQ(web.Requests("/f").at(0).Header("range"), "");
  auto reports = sink.Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, "downloading");
  EXPECT_EQ(reports[0].received, 0u);
  EXPECT_EQ(reports[0].total, 1234u);
  EXPECT_EQ(reports[0].message, "attempt 1/3: " + web.Url("/f"));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].message, "receiving");
    EXPECT_EQ(reports[i].total, 1000u);
  }
  EXPECT_EQ(reports.back().received, 1000u);

  // 400 bytes on disk, from the same URL: the range and the ETag go out.
  Partial(400, PartMeta{web.Url("/f"), "\"v1\"", kDate});
  web.ClearRequests();
  // The sink keeps the reports of the first fetch, so this count is the index of the second
  // fetch's first report.
  auto before = sink.Reports().size();
  auto resumed = Fetch(web.Url("/f"));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed.value().resumed);
  // The digests cover the whole file, so the 400 bytes already on disk must be hashed along with
  // the 600 received.
  EXPECT_EQ(resumed.value().digests, DigestsOf(body));
  EXPECT_EQ(ReadFile(Part()), body);
  auto request = web.Requests("/f").at(0);
  EXPECT_EQ(request.Header("range"), "bytes=400-");
  // With both validators in the sidecar, the ETag goes out and the date does not.
  EXPECT_EQ(request.Header("if-range"), "\"v1\"");
  reports = sink.Reports();
  EXPECT_EQ(reports[before].received, 400u);
  EXPECT_EQ(reports[before].total, 1234u);
  EXPECT_EQ(reports.back().received, 1000u);
  EXPECT_EQ(reports.back().total, 1000u);
}

TEST_F(Transfer, ResumeAnswers) {
  // How the server answers a resuming request, and what the attempt does.
  struct Case {
    const char* name;
    int status;           // answer to a request with a range
    std::string range;    // its Content-Range
    bool requests_again;  // removed both files and asked again without a range
  };
  // A 200 carries the whole body, so the partial file is overwritten within the same request. The
  // 206 answers cannot be appended: one starts at 0 instead of 400, the other lacks the `bytes`
  // unit, so its start is unknown. They and the 416 cost a second request without a range.
  const Case cases[] = {
      {"200 ignores the range", 200, "", false},
      {"206 from another offset", 206, "bytes 0-999/1000", true},
      {"206 without the prefix", 206, "400-999/1000", true},
      {"416", 416, "bytes */1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web.ClearRequests();
    web.Route("/r", [&](const FakeRequest& request) {
      FakeReply reply;
      reply.headers.emplace_back("ETag", "\"v2\"");
      if (request.Header("range").empty()) {
        reply.body = body;
        return reply;
      }
      reply.status = c.status;
      if (!c.range.empty()) reply.headers.emplace_back("Content-Range", c.range);
      // The 206 answers carry the full body, so a wrong append would leave 1400 bytes instead of
      // 1000 and change the digests.
      if (c.status != 416) reply.body = body;
      return reply;
    });
    // Called for the folders and the sidecar; the empty partial file it writes is replaced on the
    // next line.
    Partial(0, PartMeta{web.Url("/r"), std::nullopt, std::nullopt});
    WriteFile(Part(), std::string(400, 'x'));  // not the body's bytes
    auto outcome = Fetch(web.Url("/r"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome.value().resumed);
    EXPECT_EQ(outcome.value().digests, DigestsOf(body));
    EXPECT_EQ(ReadFile(Part()), body);
    EXPECT_EQ(ReadFile(Meta()), "{\"url\":\"" + web.Url("/r") + "\",\"etag\":\"\\\"v2\\\"\",\"lastModified\":null}");
    auto requests = web.Requests("/r");
    ASSERT_EQ(requests.size(), c.requests_again ? 2u : 1u);
    EXPECT_EQ(requests[0].Header("range"), "bytes=400-");
    EXPECT_EQ(requests[0].Header("if-range"), "");  // the sidecar had no validator
    if (c.requests_again) {
      EXPECT_EQ(requests[1].Header("range"), "");
    }
  }
}

TEST_F(Transfer, FailureSentences) {
  // No range was sent, so a 206 is a failure here even with a fitting Content-Range. The same goes
  // for the 416 below, which is not asked again.
  web.Reply("/partial", MakeReply(206, "0123456789", {{"Content-Range", "bytes 0-9/10"}}));
  web.Reply("/missing", MakeReply(404, "gone"));
  web.Reply("/range", MakeReply(416));
  FakeReply teapot;
  teapot.status = 599;
  web.Reply("/odd", teapot);
  FakeReply short_body;
  short_body.body = body.substr(0, 600);
  // The plain body can be counted against its declared length: 600 of 1000 gives the `ended early`
  // sentence instead of a read error.
  short_body.declared_length = 1000;
  web.Reply("/short", short_body);
  // Encoded: no exact length to compare, the cut shows only in the transfer.
  FakeReply short_gzip;
  short_gzip.body = body;
  short_gzip.gzip = true;
  short_gzip.declared_length = 100000;
  web.Reply("/short-gzip", short_gzip);
  int refusing = RefusingPort();
  struct Case {
    std::string url, sentence;
  };
  const Case cases[] = {
      {web.Url("/partial"), "Download failed for " + web.Url("/partial") + ": HTTP 206 Partial Content"},
      {web.Url("/missing"), "Download failed for " + web.Url("/missing") + ": HTTP 404 Not Found"},
      {web.Url("/range"), "Download failed for " + web.Url("/range") + ": HTTP 416 Range Not Satisfiable"},
      {web.Url("/odd"), "Download failed for " + web.Url("/odd") + ": HTTP 599 <unknown status code>"},
      {web.Url("/short"), "Download for pack ended early: received 600 of 1000 bytes"},
      {web.Url("/short-gzip"), "Failed to read download chunk: response body ended before its declared length"},
      {"http://127.0.0.1:" + std::to_string(refusing) + "/x",
       "Download request failed for http://127.0.0.1:" + std::to_string(refusing) + "/x: "},
      {"not a url", "Download request failed for not a url: "},
  };
  for (const Case& c : cases) {
    auto outcome = Fetch(c.url);
    ASSERT_FALSE(outcome) << c.url;
    // A prefix comparison, because the last two sentences end in a colon and are followed by a
    // detail that is not pinned.
    EXPECT_EQ(outcome.error().substr(0, c.sentence.size()), c.sentence);
  }
  // The early end keeps its bytes and sidecar for the next attempt.
  Fetch(web.Url("/short"));
  // Fetched once more before this check, because the cases after /short used the same target.
  EXPECT_EQ(ReadFile(Part()), body.substr(0, 600));
  EXPECT_TRUE(Exists(Meta()));
}

// If-Range needs a strong validator, so an ETag starting with W/ is stored as null and the date
// takes its place. The first fetch leaves that sidecar; the test then shortens the partial file to
// 300 bytes and resumes.
TEST_F(Transfer, WeakEtagNotKeptSoLastModifiedValidates) {
  web.File("/w", FakeFile{body, "W/\"weak\"", kDate});
  ASSERT_TRUE(Fetch(web.Url("/w")));
  EXPECT_EQ(ReadFile(Meta()), "{\"url\":\"" + web.Url("/w") + "\",\"etag\":null,\"lastModified\":\"" + kDate + "\"}");
  WriteFile(Part(), body.substr(0, 300));
  auto resumed = Fetch(web.Url("/w"));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed.value().resumed);
  EXPECT_EQ(web.Requests("/w").back().Header("if-range"), kDate);
}

// The digests and the file cover the decoded bytes. The declared length is that of the compressed
// body, so it cannot serve as a total; the reports keep the item's 1234 although 6000 bytes
// arrive.
TEST_F(Transfer, GzipBodyIsDecodedAndDeclaresNoLength) {
  FakeReply gz;
  gz.body = std::string(5000, 'a') + body;
  gz.gzip = true;
  web.Reply("/gz", gz);
  auto outcome = Fetch(web.Url("/gz"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome.value().digests, DigestsOf(gz.body));
  EXPECT_EQ(web.Requests("/gz").at(0).Header("accept-encoding"), "gzip");
  EXPECT_EQ(sink.Reports().back().total, 1234u);  // the item's size
}

// The sidecar names the URL that was asked for, since a later attempt compares it with its own
// source URL. The ETag comes from the reply at the end of the redirect.
TEST_F(Transfer, RedirectKeepsTheRequestedUrlInTheSidecar) {
  web.File("/f", FakeFile{body, "\"v1\"", std::nullopt});
  web.Reply("/old", MakeReply(302, "", {{"Location", "/f"}}));
  web.Reply("/ftp", MakeReply(302, "", {{"Location", "ftp://127.0.0.1/f"}}));
  auto outcome = Fetch(web.Url("/old"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(ReadFile(Meta()), "{\"url\":\"" + web.Url("/old") + "\",\"etag\":\"\\\"v1\\\"\",\"lastModified\":null}");
  EXPECT_FALSE(Fetch(web.Url("/ftp")));  // redirects stay on http and https
}

TEST_F(Transfer, CancelMidBodyAndInAStall) {
  FakeReply big;
  big.generated_size = 64u << 20;
  big.fill = [](std::uint64_t, char* out, std::size_t n) { std::fill(out, out + n, 'b'); };
  web.Reply("/big", big);
  // Sets the flag from inside the transfer, at the first report of received data, so the cancel
  // falls in the middle of the 64 MiB body.
  ProgressCallback cancel_on_receiving = [&](std::string_view state, std::uint64_t, std::uint64_t, std::string_view message) {
    if (state == "downloading" && message == "receiving") cancel = true;
  };
  auto outcome = FetchToPartial(item, web.Url("/big"), "a", cancel_on_receiving, cancel, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Download cancelled: pack");
  EXPECT_TRUE(Exists(Part()));
  EXPECT_TRUE(Exists(Meta()));

  // 300 bytes, then silence: the sidecar is already there; the cancel ends it.
  cancel = false;
  FakeReply stall;
  stall.body = body;
  stall.stall_after = 300;
  web.Reply("/stall", stall);
  std::thread canceller([&] {
    ASSERT_TRUE(web.WaitForStalls(1));
    // The service has sent its 300 bytes by now; the pause gives the fetch time to read them and
    // write the sidecar before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(Meta()), "{\"url\":\"" + web.Url("/stall") + "\",\"etag\":null,\"lastModified\":null}");
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  outcome = Fetch(web.Url("/stall"));
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Download cancelled: pack");
  // Far below the 120 seconds that the next test restores as the stall timeout, so an end this
  // early comes from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ReadFile(Part()), body.substr(0, 300));
  web.ReleaseStalls();
}

TEST_F(Transfer, StallEndsTheAttempt) {
  SetStallTimeout(std::chrono::milliseconds(1000));
  FakeReply stall;
  stall.body = body;
  stall.stall_after = 300;
  web.Reply("/stall", stall);
  auto outcome = Fetch(web.Url("/stall"));
  // Put back before the first assertion, because a failing ASSERT would leave the function and
  // keep the short timeout for later tests.
  SetStallTimeout(std::chrono::seconds(120));
  web.ReleaseStalls();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to read download chunk: no data received for 1000 ms");
  EXPECT_EQ(ReadFile(Part()), body.substr(0, 300));
}

TEST_F(Transfer, LoopbackIgnoresTheProxyOthersTakeIt) {
  web.File("/f", FakeFile{body, std::nullopt, std::nullopt});
  EnvGuard env;
  // Connections to this port are refused, so a fetch through the proxy would fail. The NO_PROXY
  // variables are cleared below, which leaves the loopback host itself as the reason to bypass it.
  std::string refusing = "http://127.0.0.1:" + std::to_string(RefusingPort());
  env.Set("HTTP_PROXY", refusing);
  env.Set("http_proxy", std::nullopt);
  env.Set("ALL_PROXY", refusing);
  env.Set("NO_PROXY", std::nullopt);
  env.Set("no_proxy", std::nullopt);
  auto outcome = Fetch(web.Url("/f"));
  ASSERT_TRUE(outcome) << outcome.error();

  // Another host goes through the proxy: here the fake, which sees the
  // absolute target.
  env.Set("HTTP_PROXY", web.BaseUrl());
  web.Fallback([&](const FakeRequest&) {
    FakeReply reply;
    reply.body = body;
    return reply;
  });
  // Names under .invalid never resolve, so the body can come through the proxy alone.
  outcome = Fetch("http://downloads.quillmere.invalid/f");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(web.Requests().back().target, "http://downloads.quillmere.invalid/f");
}

TEST(TransferRules, HostsHintsAndHeaders) {
  for (const char* url : {"http://LOCALHOST/x", "http://127.0.0.2:9/x", "https://[::1]/x", "http://127.1/x"}) {
    EXPECT_TRUE(IsLoopbackUrl(url)) << url;
  }
  for (const char* url : {"http://10.0.0.1/x", "http://localhost.example/x", "no url", "http://128.0.0.1/"}) {
    EXPECT_FALSE(IsLoopbackUrl(url)) << url;
  }
  const std::string hint = " (local fixture server required: run tools/serve-download-fixtures.sh)";
  EXPECT_EQ(FixtureHint("http://127.0.0.1:18080/a"), hint);
  EXPECT_EQ(FixtureHint("http://localhost:18080/"), hint);
  // Unlike the loopback test, the hint compares the host with case and requires port 18080.
  EXPECT_EQ(FixtureHint("http://LOCALHOST:18080/a"), "");
  EXPECT_EQ(FixtureHint("http://127.0.0.1:18081/a"), "");
  EXPECT_EQ(StrongEtag("W/\"a\""), std::nullopt);
  EXPECT_EQ(StrongEtag("\"a\""), "\"a\"");

  struct Range {
    const char* value;
    std::optional<std::uint64_t> start;
  };
  // Extra spaces and a plus sign before the number are accepted; a capital in the unit, a missing
  // dash, no start or a stray letter gives no value. 18446744073709551616 is 2^64 and overflows,
  // while one less is the largest start and is accepted even without an end.
  const Range ranges[] = {{"bytes 400-999/1000", 400}, {"bytes  +400 -999/1000", 400}, {"Bytes 400-999/1000", {}},
                          {"bytes 400", {}},          {"bytes -5/10", {}},             {"bytes 4x0-9/10", {}},
                          {"bytes 18446744073709551616-1/2", {}}, {"bytes 18446744073709551615-", 18446744073709551615u}};
  for (const Range& r : ranges) {
    qm::shell::http::ResponseHead head;
    head.headers.emplace_back("content-range", r.value);
    EXPECT_EQ(ContentRangeStart(head), r.start) << r.value;
  }
}

TEST(TransferRules, ProgressThrottle) {
  using namespace std::chrono_literals;
  ProgressThrottle throttle;
  qm::shell::base::Instant t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t cumulative, total;
    bool due;
  };
  // One per cent of 10000 is 100 bytes. A step that is not due leaves the last report in place: at
  // 160 ms the 100 ms are counted from the report at 60 ms, not from the step at 70 ms. With total
  // 0 the percentage and the end rule do not apply, so time alone decides: 120 ms lies before the
  // report at 180 ms, 400 ms well after it.
  const Step steps[] = {
      {0ms, 10, 10000, true},      // the first chunk
      {50ms, 20, 10000, false},    // nothing new enough
      {60ms, 110, 10000, true},    // 1 % since the last report (10 -> 110)
      {70ms, 150, 10000, false},
      {160ms, 151, 10000, true},   // 100 ms since the last report
      {170ms, 10000, 10000, true}, // the total
      {180ms, 10000, 10000, true}, // still at the total
      {120ms, 10001, 0, false},    // clock went back, no total
      {400ms, 10002, 0, true},
  };
  for (const Step& s : steps) {
    // One throttle runs through the whole table, so a step's answer depends on the rows above it.
    EXPECT_EQ(throttle.Due(s.cumulative, s.total, t0 + s.at), s.due) << s.at.count() << " ms, " << s.cumulative;
  }
}
