// The effect-chain voice presets of the library: conf/voices.json below the
// library folder, or the file QUILLMERE_VOICE_CATALOG_JSON names. Read anew
// at every call; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/Result.h"

namespace qm::shell::downloads {

struct LegacyVoiceSetting {
  std::uint32_t type = 0;
  std::vector<std::string> values;
  bool operator==(const LegacyVoiceSetting&) const = default;
};

struct LegacyVoiceRow {
  std::vector<std::string> download_file;
  std::string item_class;
  std::string item_hash;
  std::string item_name;
  std::vector<LegacyVoiceSetting> item_setting;
  std::optional<float> volume;
  bool operator==(const LegacyVoiceRow&) const = default;
};

// The catalog file's path.
std::string VoiceCatalogPath();

// The rows in file order, never empty. Fails with "Failed to read voice
// catalog <path>: <error>", "Failed to parse voice catalog <path>: <error at
// line, column>" or "Voice catalog is empty: <path>".
base::Result<std::vector<LegacyVoiceRow>> LoadVoiceCatalog();
base::Result<std::vector<LegacyVoiceRow>> LoadVoiceCatalog(const std::string& path);

}  // namespace qm::shell::downloads
