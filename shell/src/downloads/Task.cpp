/*
 * Takes one download item from cache check to finished path. A file on disk that still passes is
 * answered at once; otherwise the task registers itself, fetches into a partial file, compares
 * digests, promotes the partial file and unpacks it if asked. A process-wide registry behind a
 * poisoning lock holds a shared cancel flag for each registered task: the cancel functions set it,
 * and the fetch reads it. Registration must come before the fetch, since it keeps two tasks from
 * writing the same target.
 */
#include "shell/downloads/Task.h"

#include <map>

#include "shell/base/PoisonLock.h"
#include "shell/downloads/Blocking.h"
#include "shell/downloads/Digests.h"
#include "shell/downloads/Partial.h"
#include "shell/downloads/Sidecars.h"
#include "shell/downloads/Zip.h"

namespace qm::shell::downloads {
namespace {

// The flag is shared with the task's Registration, so a canceller that has copied the pointer can
// still set it after the entry is gone. The target is kept to refuse a second task for the same
// path.
struct Running {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string target;
};

using Registry = std::map<std::string, Running, std::less<>>;

base::PoisonLock<Registry>& ActiveDownloads() {
  static base::PoisonLock<Registry> registry;
  return registry;
}

// The registry entry of one task, removed on every way out.
class Registration {
 public:
  // Both checks and the insertion happen under one lock, so two tasks cannot both pass and then
  // both enter. The map finds a repeated id directly; a repeated target needs the scan.
  static base::Result<std::unique_ptr<Registration>> Enter(const DownloadItem& item) {
    auto guard = ActiveDownloads().Lock();
    if (guard.poisoned()) return base::Fail("Download task lock was poisoned");
    if (guard->count(item.id)) return base::Fail("Download already running: " + item.id);
    for (const auto& [id, running] : *guard) {
      if (running.target == item.target) return base::Fail("Download already running: " + item.target);
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    guard->emplace(item.id, Running{flag, item.target});
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<Registration>(new Registration(item.id, std::move(flag)));
  }
  // The flag pointer identifies the entry as this object's own, so an entry made by another task
  // under the same id would stay.
  ~Registration() {
    auto guard = ActiveDownloads().Lock();
    if (guard.poisoned()) return;
    auto it = guard->find(id_);
    if (it != guard->end() && it->second.cancel == cancel_) guard->erase(it);
  }
  const std::atomic<bool>& cancel() const { return *cancel_; }

 private:
  Registration(std::string id, std::shared_ptr<std::atomic<bool>> cancel) : id_(std::move(id)), cancel_(std::move(cancel)) {}
  std::string id_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a last extension of "zip", in any ASCII case, is cut off: "packs/a.ZIP" gives "packs/a". A
// name that is nothing but ".zip" has its dot at position 0 and gives ".zip.unpacked", as cutting
// would leave no name.
std::string UnpackDestination(const std::string& target) {
  auto slash = target.find_last_of('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Without a usable last name the folder goes inside the path: "packs/" gives
  // "packs/archive.unpacked" and ".." gives "../archive.unpacked".
  if (name.empty() || name == "." || name == "..") {
    return target + (target.empty() || target.back() == '/' ? "" : "/") + "archive.unpacked";
  }
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = Lower(c);
    if (ext == "zip") return dir + name.substr(0, dot);
  }
  return target + ".unpacked";
}

}  // namespace

// Each pass tries the sources in order before any is repeated, so two sources get up to six
// attempts: first, second, first, second and so on. The error returned in the end is that of the
// last attempt.
base::Result<FetchOutcome> DownloadWithFallback(const DownloadItem& item, const std::atomic<bool>& cancel,
                                                const ProgressCallback& progress, bool allow_resume) {
  std::string last_error;
  for (int pass = 1; pass <= kDownloadPasses; ++pass) {
    if (cancel.load()) {
      progress("cancelled", 0, item.size, "cancelled before request");
      return base::Fail("Download cancelled: " + item.id);
    }
    for (const std::string& url : item.sources) {
      std::string label = "attempt " + std::to_string(pass) + "/" + std::to_string(kDownloadPasses) + ": " + url;
      auto outcome = FetchToPartial(item, url, label, progress, cancel, allow_resume);
      if (outcome) return outcome;
      last_error = outcome.error();
      // A cancelled fetch comes back as an ordinary error, so the flag is read again here;
      // otherwise the cancellation would be reported as a retry.
      if (cancel.load()) {
        progress("cancelled", 0, item.size, "cancelled");
        return base::Fail("Download cancelled: " + item.id);
      }
      progress("retrying", 0, item.size, last_error + "; trying next source or retrying");
    }
  }
  progress("failed", 0, item.size, last_error);
  return base::Fail(last_error);
}

// Runs for cache hits as well, so a cached archive is extracted again at each request.
base::Result<std::string> UnpackDownload(const DownloadItem& item, std::uint64_t bytes, bool cache_hit,
                                         const ProgressCallback& progress) {
  if (!item.unpack) return item.target;
  std::string destination = UnpackDestination(item.target);
  progress("unpacking", bytes, item.size, cache_hit ? "cache hit; unpacking archive" : "unpacking archive");
  auto extracted = RunBlockingStep([&] { return ExtractZip(item.target, destination); });
  if (!extracted) return base::Fail(extracted.error());
  return destination;
}

base::Result<DownloadResult> RunDownloadTask(DownloadItem item, services::AppHandle& app) {
  ProgressCallback progress = MakeProgressCallback(app, item.id);
  std::optional<PartDigests> cached;
  {
    // The check gets its own copy because it takes the item by move, while the item is still
    // needed below. An error ends the task; an empty result means there is no usable file and the
    // download goes on.
    auto checked = RunBlockingStep([copy = item]() mutable { return VerifyDownload(std::move(copy)); });
    if (!checked) return base::Fail(checked.error());
    cached = std::move(checked.value());
  }
  // This answer comes before registration, so a cache hit is neither listed as active nor open to
  // cancelling, even while it unpacks.
  if (cached) {
    progress("cached", cached->size, item.size, "cache hit");
    auto path = UnpackDownload(item, cached->size, true, progress);
    if (!path) return base::Fail(path.error());
    return DownloadResult{item.id, "cached", path.value(), cached->size, cached->sha256, true};
  }

  // The registration lives until the function returns, so id and target stay reserved through
  // verification, promotion and unpacking.
  auto entered = Registration::Enter(item);
  if (!entered) return base::Fail(entered.error());
  std::unique_ptr<Registration> registration = std::move(entered.value());
  const std::atomic<bool>& cancel = registration->cancel();

  auto outcome = DownloadWithFallback(item, cancel, progress, true);
  if (!outcome) return base::Fail(outcome.error());
  bool fresh_retry_made = false;
  // Runs at most twice. Resumed data that fails the digests is fetched once more from the start;
  // data that was fetched whole, or that fails after that retry, ends the task.
  for (;;) {
    progress("verifying", outcome.value().digests.size, item.size, "download complete");
    auto checked = CheckExpectedDigests(item, outcome.value().digests);
    if (checked) break;
    // Removed before the choice between retry and failure, so that a later task cannot resume from
    // rejected bytes either.
    auto removed = RunBlockingStep([&] { return RemovePartialFiles(item.target); });
    if (!removed) return base::Fail(removed.error());
    if (!outcome.value().resumed || fresh_retry_made) {
      progress("failed", 0, item.size, checked.error());
      return base::Fail(checked.error());
    }
    fresh_retry_made = true;
    progress("retrying", 0, item.size, checked.error() + "; resumed data rejected, downloading again");
    outcome = DownloadWithFallback(item, cancel, progress, false);
    if (!outcome) return base::Fail(outcome.error());
  }
  const PartDigests& digests = outcome.value().digests;
  auto finished = RunBlockingStep([&] { return FinishDownloadFiles(item.target, digests); });
  if (!finished) return base::Fail(finished.error());
  auto path = UnpackDownload(item, digests.size, false, progress);
  if (!path) return base::Fail(path.error());
  progress("ready", digests.size, item.size, "verified and cached");
  return DownloadResult{item.id, "ready", path.value(), digests.size, digests.sha256, false};
}

base::Json DownloadResultJson(const DownloadResult& result) {
  base::Json json = base::Json::object();
  json["id"] = base::JsonText(result.id);
  json["state"] = base::JsonText(result.state);
  json["path"] = base::JsonText(result.path);
  json["bytes"] = result.bytes;
  json["sha256"] = base::JsonText(result.sha256);
  json["cacheHit"] = result.cache_hit;
  return json;
}

// True means the flag was set, not that the task has ended: it stops when it next reads the flag.
// The pointer is copied out so that the lock is not held while setting it.
bool CancelActiveDownload(std::string_view id) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto guard = ActiveDownloads().Lock();
    if (guard.poisoned()) return false;
    auto it = guard->find(id);
    if (it == guard->end()) return false;
    flag = it->second.cancel;
  }
  flag->exchange(true);
  return true;
}

// An id matches when it begins with the prefix, so an empty prefix cancels every registered
// download.
std::vector<std::string> CancelActiveDownloads(std::string_view prefix) {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  {
    auto guard = ActiveDownloads().Lock();
    if (guard.poisoned()) return ids;
    for (const auto& [id, running] : *guard) {
      if (id.rfind(prefix, 0) == 0) {
        ids.push_back(id);
        flags.push_back(running.cancel);
      }
    }
  }
  for (auto& flag : flags) flag->exchange(true);
  return ids;
}

std::vector<std::string> ActiveDownloadIds() {
  std::vector<std::string> ids;
  auto guard = ActiveDownloads().Lock();
  for (const auto& [id, running] : *guard) ids.push_back(id);
  return ids;
}

}  // namespace qm::shell::downloads
