// Unpacking a downloaded ZIP archive into a folder. Only names and contents
// are taken (no attributes, times or links: a link entry becomes a plain file
// holding its target text). The archive is unpacked into a fresh sibling
// folder that replaces the destination only when every entry was written, so
// a failure leaves the earlier destination as it was. Unpacks into one
// destination run one at a time. Stored and deflated entries only; names are
// UTF-8 when the entry says so, code page 437 otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "shell/base/Result.h"

namespace qm::shell::downloads {

struct ZipLimits {
  // At most max(min_written_bytes, archive_multiple * archive size) bytes
  // are written in all, and archives with more entries are refused.
  std::uint64_t min_written_bytes = std::uint64_t{1} << 30;
  std::uint64_t archive_multiple = 32;
  std::uint64_t max_entries = 65536;
};

class ZipExtractor {
 public:
  explicit ZipExtractor(ZipLimits limits = {}) : limits_(limits) {}

  // Fails with one sentence naming the step: "Failed to open ZIP archive
  // <path>: <error>", "Failed to read ZIP archive: <error>", "Failed to read
  // ZIP entry <index>: <error>", "Unsafe ZIP entry path: <name>", "Failed to
  // create ZIP dir|file <path>: <error>", "Failed to write ZIP file <path>:
  // <error>" (also a CRC mismatch and the size limit), "Failed to create|clear
  // ZIP destination <path>: <error>".
  base::Status Extract(const std::string& archive, const std::string& destination) const;

 private:
  ZipLimits limits_;
};

// With the default limits.
base::Status ExtractZip(const std::string& archive, const std::string& destination);

}  // namespace qm::shell::downloads
