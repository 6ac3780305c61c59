// The usage record of the file export: the start of the running export (one
// process-wide moment on the shell's clock, behind a lock that is used like a
// sound one when poisoned) and the "file_export" event that ends it.
#pragma once

#include <string_view>

#include "shell/services/UsageRecorder.h"

namespace qm::shell::app_usage {

// Stores now as the export's start, replacing an earlier one.
void MarkExportStarted();

// Takes the stored start (leaving none) and hands "file_export" {"result",
// "duration_ms"} to `usage`; nothing when no start is stored. The lock is
// not held while `usage` runs.
void RecordFileExport(services::UsageRecorder& usage, std::string_view result);

}  // namespace qm::shell::app_usage
