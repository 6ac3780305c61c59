// The catalog refresh: one conditional GET of <endpoint>/catalog, a new
// reply checked and stored section by section in the AI cache folder (the
// entity tag last), then the summary of the cached catalog. Refreshes run
// one after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ai_catalog/Summary.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Result.h"

namespace qm::shell::ai_catalog {

inline constexpr const char* kEtagFile = "catalog.etag";
inline constexpr const char* kBaseModuleFile = "base_module.online.json";
inline constexpr std::string_view kLogTarget = "quillmere_desk_lib::ai_catalog";

struct RefreshTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{60000};  // from connecting to the body's end
};

// The variable's value trimmed, when set, valid UTF-8 and not blank.
std::optional<std::string> UrlFromEnv(const char* name);
// QUILLMERE_AI_OPERATING_URL, else the built-in endpoint.
std::string CatalogEndpoint();

// Writes `value` compactly (object members in byte order) as the whole
// file, through a temporary file renamed over it.
base::Status WriteJsonCache(const std::string& path, const base::JsonValue& value);

// Checks a 2xx reply and caches its sections in `cache_dir`: voices (names
// from "sound_key" where missing, model file names cut to their last path
// segment), model table, featured rows, built-in lists, base module, then
// the entity tag.
base::Status ParseAiCatalog(const std::string& cache_dir, const base::JsonDocument& reply,
                            const std::optional<std::string>& etag);

// Steps of the refresh after the cache folder and the AI mode are known.
base::Result<AiCatalogSummary> RefreshCatalog(const std::string& cache_dir, std::optional<std::uint64_t> limit,
                                              bool quality, const RefreshTimeouts& timeouts = {});

}  // namespace qm::shell::ai_catalog
