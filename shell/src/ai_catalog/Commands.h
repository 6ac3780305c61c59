// The AI catalog's commands: list_ai_voice_preflight,
// refresh_ai_voice_catalog, list_featured_rows, list_builtin_sounds,
// list_builtin_icons, get_ai_mode_settings, set_ai_mode_preference,
// download_ai_voice, download_ai_base_module, prepare_ai_audition and
// prepare_builtin_audition.
#pragma once

#include "shell/ai_catalog/Hardware.h"
#include "shell/ai_catalog/Refresh.h"
#include "shell/services/Commands.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::ai_catalog {

struct CommandSetup {
  HardwareProbe* hardware = nullptr;  // none: the running system's
  RefreshTimeouts refresh;
};

// False when the table lacks one of the entries.
bool BindAiCatalogCommands(services::CommandTable& table, services::UsageRecorder& usage,
                           const CommandSetup& setup = {});

}  // namespace qm::shell::ai_catalog
