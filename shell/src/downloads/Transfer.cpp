/*
 * Makes one HTTP attempt for one URL and streams the body into the item's partial file. The
 * response head decides whether to continue the partial file, start it afresh, remove it and ask
 * again, or give up. Body chunks then pass through a channel to a writer task on the blocking
 * pool, which returns the digests. The channel must be closed and the writer awaited before the
 * function returns. Attempts share the stall limit and two HTTP clients.
 */
#include "shell/downloads/Transfer.h"

#include <chrono>
#include <future>
#include <mutex>

#include "shell/base/TaskPool.h"
#include "shell/base/Url.h"
#include "shell/downloads/Blocking.h"
#include "shell/downloads/Partial.h"

namespace qm::shell::downloads {
namespace {

using namespace std::chrono_literals;

// Kept as a plain tick count in an atomic, so it can be changed while downloads run; a request
// takes the value once, before it is sent.
std::atomic<base::Duration::rep> g_stall{std::chrono::duration_cast<base::Duration>(120s).count()};

struct SharedClient {
  std::mutex mutex;
  std::shared_ptr<http::Client> client;
};

// The lock is held during the build, so callers arriving together wait and get the same client. A
// failed build leaves the slot empty and the next call tries again.
base::Result<std::shared_ptr<http::Client>> SharedDownloadClient(SharedClient& slot, bool use_proxy) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.client) {
    http::ClientSettings settings;
    settings.use_proxy = use_proxy;
    auto built = http::Client::Build(std::move(settings));
    if (!built) return base::Fail("Failed to build download client: " + built.error());
    slot.client = built.value();
  }
  return slot.client;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What the response head led to: write the body, drop the partial file and ask again, or report
// the status.
enum class Decision { Stream, Restart, Fail };

}  // namespace

base::Duration StallTimeout() { return base::Duration(g_stall.load()); }
void SetStallTimeout(base::Duration limit) { g_stall.store(limit.count()); }

// A URL that does not parse or has no host counts as not loopback and so gets the proxied client.
// The IPv6 address is compared with its brackets.
bool IsLoopbackUrl(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed || !parsed->host()) return false;
  const std::string& host = *parsed->host();
  std::string lower;
  for (char c : host) lower += Lower(c);
  return lower == "localhost" || lower.rfind("127.", 0) == 0 || lower == "[::1]";
}

base::Result<std::shared_ptr<http::Client>> DownloadClient(const std::string& url) {
  static SharedClient loopback, proxied;
  return IsLoopbackUrl(url) ? SharedDownloadClient(loopback, false) : SharedDownloadClient(proxied, true);
}

std::string FixtureHint(std::string_view url) {
  // Both prefixes are 23 characters long, so a shorter URL cannot match.
  if (url.size() >= 23 && (url.rfind("http://127.0.0.1:18080/", 0) == 0 || url.rfind("http://localhost:18080/", 0) == 0)) {
    return " (local fixture server required: run tools/serve-download-fixtures.sh)";
  }
  return "";
}

// If-Range needs a strong validator, so a weak one is dropped before it is stored for a later
// resume.
std::optional<std::string> StrongEtag(std::optional<std::string> etag) {
  if (etag && etag->rfind("W/", 0) == 0) return std::nullopt;
  return etag;
}

std::optional<std::uint64_t> ContentRangeStart(const http::ResponseHead& head) {
  auto value = http::HeaderText(head, "content-range");
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(*value).substr(6);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, dash);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!number.empty() && blank(number.front())) number.remove_prefix(1);
  while (!number.empty() && blank(number.back())) number.remove_suffix(1);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the value cannot wrap: 18446744073709551615 is still accepted,
    // while a last digit of 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// Time and growth are measured from the last report that was due, not from the last call. With a
// total of 0 (unknown) only the first-report and time rules apply.
bool ProgressThrottle::Due(std::uint64_t cumulative, std::uint64_t total, base::Instant now) {
  bool due = !reported_;
  // The first comparison keeps an earlier clock reading from counting as elapsed time.
  if (!due && now >= last_time_ && now - last_time_ >= 100ms) due = true;
  if (!due && total != 0 && cumulative >= total) due = true;
  if (!due && total != 0) {
    std::uint64_t grown = cumulative > last_count_ ? cumulative - last_count_ : 0;
    // One percent without rounding: with a total of 1000 and a last report at 200, 209 gives 900
    // and is not due, 210 gives 1000 and is. The 128-bit product cannot overflow.
    due = static_cast<unsigned __int128>(grown) * 100 >= total;
  }
  if (due) {
    reported_ = true;
    last_time_ = now;
    last_count_ = cumulative;
  }
  return due;
}

base::Result<FetchOutcome> FetchToPartial(const DownloadItem& item, const std::string& url,
                                          const std::string& attempt_message, const ProgressCallback& progress,
                                          const std::atomic<bool>& cancel, bool allow_resume) {
  std::optional<ResumeState> resume;
  {
    auto checked = RunBlockingStep([&] { return CheckResume(item.target, url, allow_resume); });
    if (!checked) return base::Fail(checked.error());
    resume = std::move(checked.value());
  }
  progress("downloading", resume ? resume->offset : 0, item.size, attempt_message);
  std::shared_ptr<http::Client> client;
  {
    auto built = DownloadClient(url);
    if (!built) return base::Fail(built.error());
    client = built.value();
  }
  http::Request request = http::RequestForUrl(client, http::Method::Get, url);
  if (resume) {
    request.SetHeader("range", "bytes=" + std::to_string(resume->offset) + "-", false);
    // With If-Range a server whose file has changed sends the whole new file with status 200
    // instead of a range, and the head hook then starts afresh. The ETag is preferred to the date.
    if (resume->meta.etag) {
      request.SetHeader("if-range", *resume->meta.etag, false);
    } else if (resume->meta.last_modified) {
      request.SetHeader("if-range", *resume->meta.last_modified, false);
    }
  }
  request.SetStallTimeout(StallTimeout());

  Decision decision = Decision::Fail;
  int status = 0;
  bool streaming = false;
  bool resumed = false;
  std::uint64_t start_offset = 0;
  std::optional<std::uint64_t> expected_length;
  std::uint64_t total = item.size;
  std::uint64_t received = 0;
  std::optional<std::string> recorded;
  ProgressThrottle throttle;
  ChunkChannel channel(64);
  // The outer result tells whether the pool job ran, the inner one whether the writing succeeded.
  std::future<base::Result<base::Result<PartDigests>>> writer;

  http::Hooks hooks;
  hooks.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    PartStart start;
    if (status == 206 && resume) {
      // A range that begins elsewhere would put its bytes at the wrong place in the partial file,
      // so only the exact offset asked for is continued.
      auto first = ContentRangeStart(head);
      if (!first || *first != resume->offset) {
        decision = Decision::Restart;
        return http::HeadAction::Stop;
      }
      start = ResumeStart{resume->offset};
      start_offset = resume->offset;
      resumed = true;
    } else if (status == 416 && resume) {
      decision = Decision::Restart;
      return http::HeadAction::Stop;
    } else if (status >= 200 && status <= 299 && status != 206) {
      start = FreshStart{PartMeta{url, StrongEtag(http::HeaderText(head, "etag")), http::HeaderText(head, "last-modified")}};
    } else {
      decision = Decision::Fail;
      return http::HeadAction::Stop;
    }
    decision = Decision::Stream;
    expected_length = head.content_length;
    // The content length of a 206 covers only the remaining bytes: offset 500 and length 500 make
    // a total of 1000.
    total = expected_length ? start_offset + *expected_length : item.size;
    streaming = true;
    // The job holds the channel by reference, so this function must not return before the writer
    // is done; target and start are copied.
    writer = base::BlockingPool().Spawn([&channel, target = item.target, start] {
      return base::Result<base::Result<PartDigests>>(WritePartialFile(target, start, channel));
    });
    return http::HeadAction::Stream;
  };
  hooks.on_body = [&](const char* data, std::size_t size) {
    if (cancel.load(std::memory_order_relaxed)) {
      recorded = "Download cancelled: " + item.id;
      return false;
    }
    received += size;
    Chunk chunk = channel.Spare();
    // Copied because the writer uses the bytes on another thread, possibly after this hook has
    // returned.
    chunk.assign(data, data + size);
    if (!channel.Send(std::move(chunk))) return false;
    std::uint64_t cumulative = start_offset + received;
    if (throttle.Due(cumulative, total, base::GetClock().Now())) progress("downloading", cumulative, total, "receiving");
    return true;
  };
  // Lets a cancellation end the attempt while no body bytes arrive, when the body hook is not
  // called.
  hooks.on_poll = [&]() -> std::optional<std::string> {
    if (!cancel.load(std::memory_order_relaxed)) return std::nullopt;
    recorded = "Download cancelled: " + item.id;
    return recorded;
  };

  http::Exchanged done = http::Send(request, hooks);
  // No writer was started on this path, so there is no future to wait for.
  if (!streaming) {
    if (recorded) return base::Fail(*recorded);
    if (done.head_seen && decision == Decision::Restart) {
      auto removed = RunBlockingStep([&] { return RemovePartialFiles(item.target); });
      if (!removed) return base::Fail(removed.error());
      // A restart needs a resume state, so an attempt without one cannot come here again.
      return FetchToPartial(item, url, attempt_message, progress, cancel, false);
    }
    if (done.head_seen) {
      return base::Fail("Download failed for " + url + ": HTTP " + http::StatusText(status) + FixtureHint(url));
    }
    return base::Fail("Download request failed for " + url + ": " + done.error.value_or("no response") +
                      FixtureHint(url));
  }
  // Closing comes first: it tells the writer that no more chunks follow, and the wait below relies
  // on that.
  channel.CloseSend();
  auto written = writer.get();
  if (!written) return base::Fail("Download writer failed: " + written.error());
  // Cancellation is tested before the transport and write errors because stopping midway can cause
  // those too, and they would hide the real reason.
  if (recorded) return base::Fail(*recorded);
  if (done.error) return base::Fail("Failed to read download chunk: " + *done.error);
  if (!written.value()) return base::Fail(written.value().error());
  // Both numbers count this response only, without the resumed offset.
  if (expected_length && *expected_length != received) {
    return base::Fail("Download for " + item.id + " ended early: received " + std::to_string(received) + " of " +
                      std::to_string(*expected_length) + " bytes");
  }
  // A cut the length check cannot see (an encoded or chunked body).
  if (done.truncated) return base::Fail("Failed to read download chunk: response body ended before its declared length");
  return FetchOutcome{std::move(written.value().value()), resumed};
}

}  // namespace qm::shell::downloads
