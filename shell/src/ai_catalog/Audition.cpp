/*
 * Downloads audition samples into an on-disk cache and keeps that cache within a byte budget. The
 * two Prepare functions look up a voice's sample URL, derive the cache path from it and hand both
 * to FetchAuditionClip. That downloads only when no regular file lies at the path, then touches
 * the file and prunes its folder. Modification times serve as last-use times, so the touch has to
 * come before the listing that eviction sorts. One process-wide lock spans the whole fetch,
 * pruning included.
 */
#include "shell/ai_catalog/Audition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Paths.h"
#include "shell/ai_catalog/AuditionPrune.h"
#include "shell/ai_catalog/Catalog.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/ai_catalog/Lists.h"
#include "shell/ai_catalog/Refresh.h"
#include "shell/base/Files.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/http/Http.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::ai_catalog {
namespace {

// The function-local static is built on first use, and the language guarantees that this happens
// once even when threads race to it.
std::mutex& AuditionFetchLock() {
  static std::mutex lock;
  return lock;
}

// "<folder>/<name>.part" for "<folder>/<name>.<ext>".
std::string PartPath(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/clip" becomes "/a.b/clip.part", not
  // "/a.part". Names that differ only in extension share one part file, so writers must hold the
  // fetch lock.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".part";
  return path.substr(0, dot) + ".part";
}

std::string Errno() { return base::OsErrorText(errno); }

base::Status WriteWhole(const std::string& path, const std::string& bytes) {
  // O_TRUNC drops whatever an interrupted earlier run left in the part file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(Errno());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop advances by what was taken; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may overwrite errno.
      const std::string error = Errno();
      ::close(fd);
      return base::Fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as saved.
  if (::close(fd) != 0) return base::Fail(Errno());
  return base::Done{};
}

base::Result<std::string> Download(const std::string& url) {
  const std::string too_large =
      "Audition sample " + url + " is larger than " + std::to_string(kMaxAuditionSampleBytes) + " bytes";
  http::ClientSettings settings;
  settings.timeout = kAuditionFetchTimeout;
  auto client = http::Client::Build(std::move(settings));
  if (!client) return base::Fail("Failed to build audition HTTP client: " + client.error());
  const http::Request request = http::RequestForUrl(client.value(), http::Method::Get, url);
  std::string body;
  std::optional<std::string> refused;
  http::Hooks hooks;
  // A bad status or an announced size above the limit stops the transfer before any body is kept.
  // A response without a content length passes here and is limited by on_body.
  hooks.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = "Audition download failed for " + url + ": HTTP " + http::StatusText(head.status);
    } else if (head.content_length && *head.content_length > kMaxAuditionSampleBytes) {
      refused = too_large;
    }
    return refused ? http::HeadAction::Stop : http::HeadAction::Stream;
  };
  hooks.on_body = [&](const char* data, std::size_t size) {
    body.append(data, size);
    // Counts the bytes really received, so a missing or wrong content length cannot get past the
    // limit. Exactly kMaxAuditionSampleBytes is still accepted.
    if (body.size() <= kMaxAuditionSampleBytes) return true;
    refused = too_large;
    return false;
  };
  const http::Exchanged exchanged = http::Send(request, hooks);
  // Tested first, so the precise reason set by a hook wins over whatever Send reports for a
  // transfer that was stopped.
  if (refused) return base::Fail(*refused);
  if (exchanged.error) return base::Fail("Audition download failed for " + url + ": " + *exchanged.error);
  if (exchanged.truncated) return base::Fail("Audition download failed for " + url + ": body ended before its length");
  // An empty file in the cache would pass the regular-file check and be served from then on
  // without a new download.
  if (body.empty()) return base::Fail("Audition sample " + url + " is empty");
  return body;
}

// Logs and builds the failure in one step, so each early exit of the Prepare functions is a single
// return. The log call must precede the move of error.
base::Result<std::string> Unavailable(const char* what, const std::string& name, std::string error) {
  logging::Log(logging::Level::Warn, logging::kShellTarget, "{} {} audition sample unavailable: {}", what, name, error);
  return base::Fail(std::move(error));
}

}  // namespace

std::vector<AuditionCacheEntry> ListAuditionCache(const std::string& folder) {
  std::vector<AuditionCacheEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return entries;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = platform::JoinPath(folder, name);
    struct stat st {};
    // lstat describes a link itself, where stat would follow it and count the target's size. An
    // entry that vanishes after readdir is skipped as well.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    // Seconds and nanoseconds form one sortable number: 2 s and 5 ns give 2000000005.
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    entries.push_back(AuditionCacheEntry{modified, static_cast<std::uint64_t>(st.st_size), path});
  }
  ::closedir(dir);
  return entries;
}

void EvictAuditionEntries(std::vector<AuditionCacheEntry> entries, const std::string& used,
                          std::uint64_t cache_limit_bytes) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.len;
  // Files with equal times keep their listing order. The vector was passed by value, so the
  // caller's order is untouched.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AuditionCacheEntry& a, const AuditionCacheEntry& b) { return a.modified < b.modified; });
  // Path objects compare by component, so a doubled slash in one spelling does not hide a match.
  const std::filesystem::path keep(used);
  for (const auto& entry : entries) {
    // With lengths 50, 60 and 40, oldest first, and a limit of 100, the total is 150: deleting the
    // first leaves 100 and the loop ends. If the kept file alone exceeds the limit, the others all
    // go and it stays.
    if (total <= cache_limit_bytes) break;
    if (std::filesystem::path(entry.path) == keep) continue;
    if (::unlink(entry.path.c_str()) == 0) {
      // Only a successful deletion lowers the total, so after a failure the loop goes on to newer
      // files to make up the space.
      total -= entry.len;
    } else {
      logging::Log(logging::Level::Warn, kLogTarget, "[ai_catalog] failed to evict {}: {}", base::ToValidUtf8(entry.path),
                   Errno());
    }
  }
}

void TouchAndPruneAuditionCache(const std::string& path, std::uint64_t cache_limit_bytes) {
  // The first entry is the access time, left as it is; the second is the modification time, set to
  // now.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    logging::Log(logging::Level::Warn, kLogTarget, "[ai_catalog] failed to touch {}: {}", base::ToValidUtf8(path), Errno());
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent folder to list.
  if (folder.empty()) return;
  EvictAuditionEntries(ListAuditionCache(folder), path, cache_limit_bytes);
}

base::Result<std::string> FetchAuditionClip(const std::string& url, const std::string& path,
                                            std::uint64_t cache_limit_bytes) {
  // Taken before the existence check: a second caller for the same sample waits, then finds the
  // file instead of downloading it again. Callers whose file is already cached wait too.
  std::lock_guard<std::mutex> hold(AuditionFetchLock());
  if (!paths::IsRegularFile(path)) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) return base::Fail("Invalid audition cache path " + base::ToValidUtf8(path));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return base::Fail("Failed to create audition cache " + base::ToValidUtf8(folder) + ": " +
                        base::OsErrorText(ec.value()));
    }
    auto body = Download(url);
    if (!body) return base::Fail(body.error());
    const std::string part = PartPath(path);
    base::Status saved = WriteWhole(part, body.value());
    // The rename stays within one folder and replaces the name in one step, so a reader sees
    // either no sample or a complete one. It is skipped if the write failed.
    if (saved && ::rename(part.c_str(), path.c_str()) != 0) saved = base::Fail(Errno());
    if (!saved) {
      ::unlink(part.c_str());
      return base::Fail("Failed to save audition sample " + base::ToValidUtf8(path) + ": " + saved.error());
    }
  }
  // The get() blocks until the task is done, which keeps the reference captures valid. Touch and
  // eviction failures are only logged inside, so an error here means the task itself did not
  // complete.
  auto pruned = base::BlockingPool().Spawn([&] { TouchAndPruneAuditionCache(path, cache_limit_bytes); }).get();
  if (!pruned) return base::Fail(pruned.error());
  return path;
}

base::Result<std::string> PrepareAiAudition(const std::string& voice_id) {
  const auto cache_dir = AiCacheDir();
  if (!cache_dir) return Unavailable("AI voice", voice_id, "Failed to resolve app cache dir for AI auditions");
  auto voice = base::BlockingPool().Spawn([&] { return FindCatalogVoice(cache_dir, voice_id); }).get();
  if (!voice) return Unavailable("AI voice", voice_id, voice.error());
  // A reference into voice, which therefore has to live until the fetch is over.
  const auto& url = voice.value().sound_url;
  if (!url) return Unavailable("AI voice", voice_id, "AI voice " + voice_id + " has no audition sample");
  const auto path = AuditionCachePath(*cache_dir, *url);
  if (!path) return Unavailable("AI voice", voice_id, "AI voice " + voice_id + " has an invalid audition URL: " + *url);
  auto fetched = FetchAuditionClip(*url, *path, kAuditionCacheLimitBytes);
  if (!fetched) return Unavailable("AI voice", voice_id, fetched.error());
  return base::ToValidUtf8(fetched.value());
}

base::Result<std::string> PrepareBuiltinAudition(const std::string& name) {
  const auto cache_dir = AiCacheDir();
  if (!cache_dir) return Unavailable("Builtin voice", name, "Failed to resolve app cache dir for auditions");
  auto sounds = base::BlockingPool().Spawn([&] { return LoadBuiltinSounds(cache_dir); }).get();
  if (!sounds) return Unavailable("Builtin voice", name, sounds.error());
  const auto& list = sounds.value();
  // The list may be absent. The placeholder iterator is then never compared, because the next
  // condition tests the list first.
  const auto it = list ? list->find(name) : BuiltinList::const_iterator{};
  if (!list || it == list->end()) return Unavailable("Builtin voice", name, "Voice " + name + " has no audition sample");
  const std::string& url = it->second;
  const auto path = AuditionCachePath(*cache_dir, url);
  if (!path) return Unavailable("Builtin voice", name, "Voice " + name + " has an invalid audition URL: " + url);
  auto fetched = FetchAuditionClip(url, *path, kAuditionCacheLimitBytes);
  if (!fetched) return Unavailable("Builtin voice", name, fetched.error());
  return base::ToValidUtf8(fetched.value());
}

}  // namespace qm::shell::ai_catalog
