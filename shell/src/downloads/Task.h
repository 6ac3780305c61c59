// The download task: one item into a verified file at its target (unpacked
// when it is a ZIP archive), answered from the cache when the file on disk
// still passes, with "download-progress" events through the application
// handle. One task per item id and per target path runs at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"
#include "shell/downloads/Item.h"
#include "shell/downloads/Progress.h"
#include "shell/downloads/Transfer.h"
#include "shell/services/AppHandle.h"
#include "shell/services/Records.h"

namespace qm::shell::downloads {

inline constexpr int kDownloadPasses = 3;

// The cache check, registration, three passes over the sources, the digest
// rule (one fresh retry after rejected resumed data), promotion, unpacking.
base::Result<DownloadResult> RunDownloadTask(DownloadItem item, services::AppHandle& app);

// The attempt passes; reports "retrying", "cancelled" and "failed".
base::Result<FetchOutcome> DownloadWithFallback(const DownloadItem& item, const std::atomic<bool>& cancel,
                                                const ProgressCallback& progress, bool allow_resume);

// The path the download answers: the target, or for a ZIP item the folder it
// was unpacked into ("x.zip" -> "x", "x.bin" -> "x.bin.unpacked").
base::Result<std::string> UnpackDownload(const DownloadItem& item, std::uint64_t bytes, bool cache_hit,
                                         const ProgressCallback& progress);

// {"id","state","path","bytes","sha256","cacheHit"}.
base::Json DownloadResultJson(const DownloadResult& result);

// The running downloads: sets the cancel flag of `id` (false when it does
// not run or the registry's lock is poisoned), or of every id that begins
// "ai." (their ids).
bool CancelActiveDownload(std::string_view id);
std::vector<std::string> CancelActiveDownloads(std::string_view prefix);
// The ids that run now, sorted.
std::vector<std::string> ActiveDownloadIds();

}  // namespace qm::shell::downloads
