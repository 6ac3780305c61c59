// Download manifests: <name>.manifest.json files in downloads/manifests
// beside the executable, each listing downloadable items. Every read parses
// and validates the whole file again; the first problem is the error
// sentence ("Manifest field items[3].sha256 must be 64 hexadecimal
// characters").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"

namespace qm::shell::downloads {

struct ManifestItem {
  std::string id;
  std::string name;
  std::string type;
  std::string url;  // absolute
  std::optional<std::string> backup_url;
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits, case as written
  std::string md5;     // empty or 32 hex digits
  std::string local_path;
  std::string unpack_rule;  // "none" or "zip"
  std::int32_t app_mode = 0;
  std::string group;
  std::optional<std::string> group_id;
  std::string source_kind;  // "fixture" when the file has none
  bool operator==(const ManifestItem&) const = default;
};

struct DownloadManifest {
  std::uint32_t version = 0;
  std::optional<std::string> base_url;
  std::vector<ManifestItem> items;
};

// <executable's folder>/downloads/manifests ("downloads/manifests" when the
// executable's path is unknown).
std::string ManifestsDir();

// Reads <dir>/<name>.manifest.json; no name means "local-test". The name
// may hold only ASCII letters, digits, "-" and "_".
base::Result<DownloadManifest> ParseManifest(const std::optional<std::string>& name);
base::Result<DownloadManifest> ParseManifest(const std::optional<std::string>& name, const std::string& dir);

// `base` with the components of `relative` appended ("/" and "\" separate;
// empty and "." components are skipped). A root, a drive ("C:"), a share or
// device prefix, a ".." component or a NUL byte fails with
// "Unsafe download local_path: <relative>".
base::Result<std::string> JoinRelativePath(const std::string& base, std::string_view relative);

}  // namespace qm::shell::downloads
