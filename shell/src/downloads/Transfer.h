// One download attempt: one source URL into the item's partial file,
// continuing an earlier partial file when allowed and the server agrees.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Clock.h"
#include "shell/base/Result.h"
#include "shell/downloads/Item.h"
#include "shell/downloads/Progress.h"
#include "shell/http/Http.h"

namespace qm::shell::downloads {

struct FetchOutcome {
  PartDigests digests;  // of the whole partial file
  bool resumed = false;  // a 206 continued the partial file
};

// No byte for this long ends an attempt ("Failed to read download chunk:
// no data received for <n> ms"); 120 s unless set.
base::Duration StallTimeout();
void SetStallTimeout(base::Duration limit);

// localhost (any case), 127.*, ::1.
bool IsLoopbackUrl(std::string_view url);
// The proxy-free client for loopback hosts, else the one that takes its
// proxy from the environment; each built once ("Failed to build download
// client: <error>").
base::Result<std::shared_ptr<http::Client>> DownloadClient(const std::string& url);

// The suffix of the request and status failures for the local fixture
// server's URLs, else "".
std::string FixtureHint(std::string_view url);
// Absent for a weak validator ("W/...").
std::optional<std::string> StrongEtag(std::optional<std::string> etag);
// The first position of "Content-Range: bytes N-...".
std::optional<std::uint64_t> ContentRangeStart(const http::ResponseHead& head);

// When a per-chunk report is due: the first one, then after 100 ms, 1 % of
// the total, or the total reached.
class ProgressThrottle {
 public:
  bool Due(std::uint64_t cumulative, std::uint64_t total, base::Instant now);

 private:
  bool reported_ = false;
  base::Instant last_time_{};
  std::uint64_t last_count_ = 0;
};

// Reports "downloading" with `attempt_message` first and "receiving" for
// body chunks; reads `cancel` per chunk and while waiting.
base::Result<FetchOutcome> FetchToPartial(const DownloadItem& item, const std::string& url,
                                          const std::string& attempt_message, const ProgressCallback& progress,
                                          const std::atomic<bool>& cancel, bool allow_resume);

}  // namespace qm::shell::downloads
