// A download: what the download task is given and what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::downloads {

struct DownloadItem {
  std::string id;                    // key of the running-download registry
  std::vector<std::string> sources;  // tried in this order, in every pass
  std::string target;                // the verified file's path
  std::optional<std::string> sha256;  // expected, hexadecimal as given
  std::optional<std::string> md5;
  std::uint64_t size = 0;  // expected size: only the total of progress events
  bool unpack = false;     // a ZIP archive to unpack beside the target
};

// The SHA-256 and MD5 of a file and its length.
struct PartDigests {
  std::string sha256;  // 64 lowercase hex digits
  std::string md5;     // 32 lowercase hex digits
  std::uint64_t size = 0;
  bool operator==(const PartDigests&) const = default;
};

struct DownloadResult {
  std::string id;
  std::string state;  // "ready" or "cached"
  std::string path;   // the target, or the unpack folder of a ZIP item
  std::uint64_t bytes = 0;
  std::string sha256;
  bool cache_hit = false;
};

}  // namespace qm::shell::downloads
