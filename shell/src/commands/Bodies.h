// The bodies of this folder's commands (bound by ShellTable).
#pragma once

#include "shell/commands/Table.h"

namespace qm::shell::commands::bodies {

// Control characters of a page message as visible escapes: "\n", "\r",
// "\t", and "\u{hex}" for the other C0 and C1 controls, DEL and the line and
// paragraph separators. Invalid UTF-8 becomes U+FFFD first.
std::string EscapeControls(std::string_view text);

// The "updater" entry of the plug-in settings names a non-blank public key
// and at least one endpoint, every one a text beginning "https://".
bool UpdaterConfigured(const std::optional<base::Json>& plugin_settings);

services::CommandBody Log();
services::CommandBody LogTelemetry(services::UsageRecorder& usage);
services::CommandBody OpenLogsFolder();
services::CommandBody GetTelemetryEnabled(services::TelemetryStore& telemetry);
services::CommandBody UpdatesConfigured();
services::CommandBody StartEventStream(EventStream& events);
services::CommandBody CancelDownload(services::Downloads& downloads);
services::CommandBody CancelAiDownloads(services::Downloads& downloads);
services::CommandBody ListDownloadManifests(services::Downloads& downloads);

}  // namespace qm::shell::commands::bodies
