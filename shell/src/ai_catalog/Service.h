// The shell's AI voice catalog as the other subsystems reach it
// (services::AiCatalog): the AI mode, catalog lookups, the resolution of a
// voice's installed model files and the best graphics adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/ai_catalog/Catalog.h"
#include "shell/ai_catalog/Hardware.h"
#include "shell/services/AiCatalog.h"

namespace qm::shell::ai_catalog {

// The resolution of `voice` for the model type (given, else chosen by the
// order): the installed files of that type, or the sentence naming what is
// missing.
base::Result<services::AiVoiceSelection> ResolveAiVoice(const std::optional<std::string>& cache_dir,
                                                        const AiCatalogVoice& voice, const AiVoicesOrder& order,
                                                        std::optional<std::int32_t> model_type);

class ShellAiCatalog final : public services::AiCatalog {
 public:
  explicit ShellAiCatalog(HardwareProbe& hardware = SystemHardware()) : hardware_(hardware) {}

  services::AiModeSettings ModeSettings() override;
  base::Result<services::AiCatalogEntry> FindVoice(std::string_view name) override;
  base::Result<services::AiVoiceSelection> ResolveVoice(std::string_view name,
                                                        std::optional<std::int32_t> model_type) override;
  std::optional<std::uint32_t> BestGpuIndex() override;

 private:
  HardwareProbe& hardware_;
};

}  // namespace qm::shell::ai_catalog
