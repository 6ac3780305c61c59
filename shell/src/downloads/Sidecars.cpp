/*
 * Reads and writes the small JSON records beside a download, and uses the verified one to avoid
 * hashing a finished file again. The parsers answer nothing for malformed text, so a damaged
 * record costs a fresh start or a full hash but is never an error. VerifyDownload compares the
 * record with the target's current size and time, falls back to hashing, and after a pass has
 * WriteVerifiedSidecar store a new record for the next check.
 */
#include "shell/downloads/Sidecars.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "shell/base/Files.h"
#include "shell/base/Json.h"
#include "shell/base/JsonReader.h"
#include "shell/downloads/Digests.h"

namespace qm::shell::downloads {
namespace {

// An unset value becomes null, so the key is still written; ParsePartMeta treats a null and an
// absent key alike.
base::Json OptionalText(const std::optional<std::string>& text) {
  return text ? base::JsonText(*text) : base::Json(nullptr);
}

// Rejects arrays and plain values too, so both parsers can look up members in the root without
// testing its type.
std::optional<base::JsonDocument> ReadObject(const std::string& text) {
  auto document = base::JsonDocument::Read(text);
  if (!document || !document.value().root().is_object()) return std::nullopt;
  return std::move(document.value());
}

}  // namespace

std::string SidecarPath(const std::string& path, std::string_view suffix) { return path + std::string(suffix); }

std::optional<std::uint64_t> MtimeNanos(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Tests for overflow by dividing, before the multiplication could wrap. A time of 5 s and 7 ns
  // gives 5000000007; at 18446744073 s up to 709551615 ns still fit, and one more is refused.
  if (seconds > (kMax - nanos) / 1000000000ULL) return std::nullopt;
  return seconds * 1000000000ULL + nanos;
}

std::string EncodePartMeta(const PartMeta& meta) {
  base::Json json = base::Json::object();
  json["url"] = base::JsonText(meta.url);
  json["etag"] = OptionalText(meta.etag);
  json["lastModified"] = OptionalText(meta.last_modified);
  return base::CompactJson(json);
}

std::optional<PartMeta> ParsePartMeta(const std::string& text) {
  auto document = ReadObject(text);
  if (!document) return std::nullopt;
  const auto& root = document->root();
  auto url = root.find("url");
  if (url == root.end() || !url->is_string()) return std::nullopt;
  PartMeta meta;
  meta.url = url->get<std::string>();
  // Both fields are optional: absent or null leaves them unset. A value of another type rejects
  // the whole record, not just that field.
  for (auto [key, field] : {std::pair{"etag", &meta.etag}, std::pair{"lastModified", &meta.last_modified}}) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return meta;
}

std::string EncodeVerifiedSidecar(const VerifiedSidecar& sidecar) {
  base::Json json = base::Json::object();
  json["mtimeNs"] = sidecar.mtime_ns;
  json["size"] = sidecar.digests.size;
  json["sha256"] = base::JsonText(sidecar.digests.sha256);
  json["md5"] = base::JsonText(sidecar.digests.md5);
  return base::CompactJson(json);
}

// All four members are required here. Each helper assigns its field only once the value has been
// read with the right type, and the first failure ends the chain.
std::optional<VerifiedSidecar> ParseVerifiedSidecar(const std::string& text) {
  auto document = ReadObject(text);
  if (!document) return std::nullopt;
  base::JsonView root(*document);
  VerifiedSidecar out;
  auto take_u64 = [&](std::string_view key, std::uint64_t& field) {
    auto member = root.Required(key);
    if (!member) return false;
    auto value = member.value().U64();
    if (!value) return false;
    field = value.value();
    return true;
  };
  auto take_text = [&](std::string_view key, std::string& field) {
    auto member = root.Required(key);
    if (!member) return false;
    auto value = member.value().String();
    if (!value) return false;
    field = std::move(value.value());
    return true;
  };
  if (!take_u64("mtimeNs", out.mtime_ns) || !take_u64("size", out.digests.size) ||
      !take_text("sha256", out.digests.sha256) || !take_text("md5", out.digests.md5)) {
    return std::nullopt;
  }
  return out;
}

// Errors carry just the system's text; a caller that reports them adds the path and the purpose.
base::Status WriteWholeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::OsErrorText(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done. An interrupted call is
  // repeated from the same position.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      int error = errno;
      ::close(fd);
      return base::Fail(base::OsErrorText(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::OsErrorText(errno));
  return base::Done{};
}

void WriteVerifiedSidecar(const std::string& target, const PartDigests& digests) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return;
  auto mtime = MtimeNanos(st);
  // A length that differs from the hashed size means the digests do not describe this file.
  // Without a record the next check hashes the content.
  if (!mtime || static_cast<std::uint64_t>(st.st_size) != digests.size) return;
  (void)WriteWholeFile(SidecarPath(target, kVerifiedSuffix), EncodeVerifiedSidecar({*mtime, digests}));
}

base::Status RemovePartialFiles(const std::string& target) {
  for (std::string_view suffix : {kPartSuffix, kPartMetaSuffix}) {
    std::string path = SidecarPath(target, suffix);
    // A failure on the partial file stops the loop, so its metadata stays in place beside it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail("Failed to remove partial file " + path + ": " + base::OsErrorText(errno));
    }
  }
  return base::Done{};
}

base::Result<std::optional<PartDigests>> VerifyDownload(DownloadItem item) {
  struct stat st {};
  // A missing target, a folder or another special file is answered as "fetch it", not as an error.
  if (::stat(item.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<PartDigests>{};
  auto length = static_cast<std::uint64_t>(st.st_size);
  auto mtime = MtimeNanos(st);
  auto text = base::ReadFileText(SidecarPath(item.target, kVerifiedSuffix));
  if (text) {
    auto sidecar = ParseVerifiedSidecar(text.value());
    // Both size and time must match the record. An edit that keeps the length still changes the
    // time, and a target without a usable time always goes to the hash below.
    if (sidecar && sidecar->digests.size == length && mtime && sidecar->mtime_ns == *mtime) {
      // The record says what the content is, not what this item expects, so the comparison is
      // still needed. On a mismatch the target is fetched without being hashed.
      if (!CheckExpectedDigests(item, sidecar->digests)) return std::optional<PartDigests>{};
      return std::optional<PartDigests>(sidecar->digests);
    }
  }
  DigestState state;
  auto hashed = HashFileInto(item.target, state);
  // Unlike a missing file, a target that exists but cannot be read is reported as a failure.
  if (!hashed) return base::Fail("Failed to read cached file " + item.target + ": " + hashed.error());
  PartDigests digests = state.Finish();
  if (!CheckExpectedDigests(item, digests)) return std::optional<PartDigests>{};
  WriteVerifiedSidecar(item.target, digests);
  return std::optional<PartDigests>(std::move(digests));
}

}  // namespace qm::shell::downloads
