// The audition cache (<AI cache>/audition): a sample fetched once per URL,
// its use time set after every use, and the folder trimmed to a byte budget
// oldest first, never the file just used. One fetch runs at a time in the
// process. The two commands that prepare a sample for playback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "shell/base/Result.h"

namespace qm::shell::ai_catalog {

inline constexpr std::uint64_t kMaxAuditionSampleBytes = 26214400;
inline constexpr std::chrono::seconds kAuditionFetchTimeout{60};
inline constexpr std::uint64_t kAuditionCacheLimitBytes = 209715200;

// `path` once a sample file lies there: fetched from `url` (http or https,
// one GET, at most kMaxAuditionSampleBytes, written through "<name>.part"
// and a rename) unless already there; then touched and the cache pruned to
// `cache_limit_bytes`.
base::Result<std::string> FetchAuditionClip(const std::string& url, const std::string& path,
                                            std::uint64_t cache_limit_bytes);

// Sets the file's modification time to now, then deletes the oldest other
// regular files of its folder until the folder's regular files add up to at
// most `cache_limit_bytes`. Failures are logged as warnings.
void TouchAndPruneAuditionCache(const std::string& path, std::uint64_t cache_limit_bytes);

// The cached sample of an AI catalog voice's "sound_url", or of a built-in
// voice's entry in the built-in sounds list; failures are logged.
base::Result<std::string> PrepareAiAudition(const std::string& voice_id);
base::Result<std::string> PrepareBuiltinAudition(const std::string& name);

}  // namespace qm::shell::ai_catalog
