// The AI voice catalog: its sources, its voice records, the lookup of one
// voice and the model table (voices order). Blocking file reads; nothing is
// cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/JsonReader.h"
#include "shell/base/Result.h"
#include "shell/paths/AppDirs.h"
#include "shell/services/AiCatalog.h"

namespace qm::shell::ai_catalog {

inline constexpr const char* kCatalogCacheFile = "voices_ai.online.json";
inline constexpr const char* kVoicesOrderFile = "voices_public.online.json";
inline constexpr const char* kShippedCatalogFile = "voices_ai.json";

// The chosen catalog file and where it came from: "env_json",
// "operating_cache" or "project_resource_json" (the refresh uses
// "operating_voices_ai").
struct AiCatalogSource {
  std::string path;
  std::string kind;
  bool operator==(const AiCatalogSource&) const = default;
};

// One voice entry as read. Texts are trimmed; optional ones are present only
// when not blank.
struct AiCatalogVoice {
  std::optional<std::uint64_t> samplerate;
  std::optional<std::uint64_t> version;
  std::optional<double> pitch, pitch_qrtvc, pitch_b2;
  std::string name;  // never empty
  std::string display_name;
  // One plain file-name component, or "" when none could be found or the
  // name holds "/", "\", NUL or is "." or "..".
  std::string model_file;
  std::optional<std::string> model_onnx_url, model_qrtvc_url, model_b2_url, icon_url, sound_url;
  bool operator==(const AiCatalogVoice&) const = default;
};

// The model table with the mode it was loaded for.
struct AiVoicesOrder {
  paths::ModelTable entries;
  bool quality = false;
};

// The first of: QUILLMERE_AI_CATALOG_JSON, <cache>/voices_ai.online.json,
// <resources>/ai/voices_ai.json that is a regular file (nothing is opened).
base::Result<AiCatalogSource> LoadAiCatalog(const std::optional<std::string>& cache_dir);

// The records of a catalog document, in catalog order; `source` names it in
// messages.
base::Result<std::vector<AiCatalogVoice>> CatalogVoiceRecords(std::string bytes, std::string_view source);
// One element of "voices" (`index` from 0, for messages).
base::Result<AiCatalogVoice> VoiceRecord(const base::JsonValue& entry, std::size_t index);

// The voice named `voice_id` (exact bytes) in the chosen catalog.
base::Result<AiCatalogVoice> FindCatalogVoice(const std::optional<std::string>& cache_dir, std::string_view voice_id);

// <cache>/voices_public.online.json; a missing or bad file gives an empty
// table.
AiVoicesOrder LoadVoicesOrder(const std::optional<std::string>& cache_dir, bool quality);

// The fields the path rules and the other subsystems read.
services::AiCatalogEntry ToEntry(const AiCatalogVoice& voice);
// The model type of `voice` in the order's mode.
int ChooseModelType(const AiVoicesOrder& order, const AiCatalogVoice& voice);

// The audition sample's path for `url` in <cache>/audition: the last path
// segment's stem when it is 64 hex digits and the URL has no query, else
// the SHA-256 of the URL text; its extension when 1 to 5 ASCII letters or
// digits, else "mp3". None for a URL that does not parse or has no
// hierarchical path.
std::optional<std::string> AuditionCachePath(const std::string& cache_dir, std::string_view url);

}  // namespace qm::shell::ai_catalog
