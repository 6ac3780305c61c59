// The files beside a download's target T: T.part (the bytes so far),
// T.part.meta (where they came from) and T.verified (what was verified, so a
// later check trusts T without reading it). Suffixes are appended to the
// whole name, never replacing an extension.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/downloads/Item.h"

namespace qm::shell::downloads {

inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kPartMetaSuffix = ".part.meta";
inline constexpr std::string_view kVerifiedSuffix = ".verified";

std::string SidecarPath(const std::string& path, std::string_view suffix);

// The modification time in nanoseconds since 1970; none before 1970.
std::optional<std::uint64_t> MtimeNanos(const struct stat& st);

// The sidecar of a partial file.
struct PartMeta {
  std::string url;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool operator==(const PartMeta&) const = default;
};
// {"url","etag","lastModified"}, absent values as null.
std::string EncodePartMeta(const PartMeta& meta);
// Nothing when the text is not such a record (a repeated key, a url that is
// not a string, trailing bytes).
std::optional<PartMeta> ParsePartMeta(const std::string& text);

struct VerifiedSidecar {
  std::uint64_t mtime_ns = 0;
  PartDigests digests;
};
// {"mtimeNs","size","sha256","md5"}.
std::string EncodeVerifiedSidecar(const VerifiedSidecar& sidecar);
std::optional<VerifiedSidecar> ParseVerifiedSidecar(const std::string& text);

// Writes `text` as the whole file, creating or truncating it.
base::Status WriteWholeFile(const std::string& path, std::string_view text);

// Writes T.verified when T's length is digests.size and its time is after
// 1970; every failure is silent.
void WriteVerifiedSidecar(const std::string& target, const PartDigests& digests);

// Removes T.part, then T.part.meta (missing ones skipped): "Failed to remove
// partial file <path>: <error>".
base::Status RemovePartialFiles(const std::string& target);

// The cached-file check: the target's digests when it is a regular file whose
// content passes the item's digests (trusted from T.verified when its size
// and time match, else hashed, and a pass writes T.verified); nothing when
// it must be fetched; "Failed to read cached file <path>: <error>".
base::Result<std::optional<PartDigests>> VerifyDownload(DownloadItem item);

}  // namespace qm::shell::downloads
