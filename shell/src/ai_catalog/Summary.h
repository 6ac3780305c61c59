// The summary of the AI voices page: every catalog voice with its chosen
// model type, target paths, readiness, status and issues, sorted and cut to
// a limit, with counts over the whole catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ai_catalog/Catalog.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::ai_catalog {

struct AiVoicePreflight {
  std::string id;
  std::string display_name;
  std::string model_file;
  std::optional<std::uint64_t> samplerate;
  std::optional<std::uint64_t> version;
  bool has_model_onnx_url = false, has_model_qrtvc_url = false, has_model_b2_url = false;
  bool has_icon_url = false, has_sound_url = false;
  std::int32_t model_type = 0;
  std::string model_target, qrtvc_target, b2_target;
  std::string icon_url;
  bool model_ready = false, qrtvc_ready = false, b2_ready = false;
  std::string status;  // "installed", "downloadable", "catalog-only", "invalid"
  std::vector<std::string> issues;
};

struct AiCatalogSummary {
  std::string source;
  std::string source_kind;
  std::uint64_t total_voices = 0;
  std::uint64_t shown_voices = 0;
  std::uint64_t downloadable_voices = 0;  // downloadable or installed
  std::uint64_t locally_ready_voices = 0;
  std::string install_root;
  std::string materials_root;
  std::vector<std::string> notes;
  std::vector<AiVoicePreflight> voices;
};

// Without `limit` 48 voices are shown; 0 shows every voice.
inline constexpr std::uint64_t kDefaultVoiceLimit = 48;

base::Result<AiCatalogSummary> BuildCatalogSummary(std::string catalog_bytes, std::string_view source,
                                                   std::string_view source_kind, std::optional<std::uint64_t> limit,
                                                   const AiVoicesOrder& order);

// The compact JSON object, members in the order of the records above
// (camelCase).
base::Json CatalogSummaryJson(const AiCatalogSummary& summary);

}  // namespace qm::shell::ai_catalog
