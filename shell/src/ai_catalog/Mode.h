// The AI mode: the stored preference (ai_mode.json in the application config
// folder), its resolution against the hardware snapshot, and the settings
// the AI mode commands answer with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/ai_catalog/Hardware.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Records.h"

namespace qm::shell::ai_catalog {

inline constexpr const char* kAiModeFile = "ai_mode.json";

struct AiModeSettings {
  std::string reason;
  HardwareSnapshot hardware;
  bool effective_quality = false;
  bool recommended_quality = false;
  services::AiMode preference = services::AiMode::Performance;
};

// "auto", "performance", "quality" exactly.
base::Result<services::AiMode> ParseAiMode(std::string_view text);
// A JSON object whose one "preference" member holds a preference text;
// other members are ignored, nothing may follow the object.
base::Result<services::AiMode> ParsePreferenceFile(std::string text);
// The file's bytes: "{\n  \"preference\": \"<text>\"\n}".
std::string PreferenceFileText(services::AiMode preference);
// "auto", "performance", "quality".
std::string_view AiModePreferenceText(services::AiMode preference);

AiModeSettings ResolveAiMode(services::AiMode preference, const HardwareSnapshot& hardware);
// The stored preference of `config_dir` (any fault: performance), resolved.
AiModeSettings LoadAiModeSettings(const std::optional<std::string>& config_dir, HardwareProbe& hardware);
// The effective mode of the application's stored preference: true for
// quality.
bool AiModeQuality(HardwareProbe& hardware = SystemHardware());

// {"preference","effective","recommended","reason","hardware"}.
base::Json AiModeSettingsJson(const AiModeSettings& settings);

}  // namespace qm::shell::ai_catalog
