// Internal: the pruning's two steps, listing and eviction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::shell::ai_catalog {

struct AuditionCacheEntry {
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::uint64_t len = 0;
  std::string path;
};

// The regular files of `folder` in listing order (folders and links left
// out); empty when it cannot be listed.
std::vector<AuditionCacheEntry> ListAuditionCache(const std::string& folder);

// Deletes the oldest entries other than `used` while the total is above
// `cache_limit_bytes`; a failed deletion is logged and passed over.
void EvictAuditionEntries(std::vector<AuditionCacheEntry> entries, const std::string& used,
                          std::uint64_t cache_limit_bytes);

}  // namespace qm::shell::ai_catalog
