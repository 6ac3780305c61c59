// The installer modes' records (the install event with its installation
// type, the uninstall event) and the immediate delivery of the queued
// installer events within 5 s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/base/Clock.h"
#include "shell/base/Result.h"
#include "shell/telemetry/Records.h"
#include "shell/telemetry/Telemetry.h"

namespace qm::shell::telemetry {

inline constexpr std::chrono::seconds kInstallerDeliveryLimit{5};
inline constexpr std::size_t kInstallerBatch = 100;

// "first", "reinstall", "unknown", "upgrade", "downgrade" or "overwrite" for
// an installation of `version` after `previous` ("" or "none": none).
std::string InstallType(const Identity& old, bool legacy_settings_found, std::string_view previous,
                        std::string_view version);

// "Result_Install" for the session's version (the session locked by the
// caller); the identity takes a new install id and counts as installed.
base::Status RecordInstallEvent(const TelemetryState& state, const TelemetrySession& session,
                                std::string_view previous_version, std::chrono::system_clock::time_point now);

// "Result_Uninstall" while the identity counts as installed, which it then
// no longer does; nothing otherwise.
base::Status RecordUninstallEvent(const TelemetryState& state, const TelemetrySession& session,
                                  std::chrono::system_clock::time_point now);

// Prunes, then sends at most 100 queued installer events, all within
// `limit` from the call: each request's connect and whole-request limits
// are cut to the time left, and none starts once it is gone ("timed out").
base::Status SendInstallerEvents(const TelemetryState& state, std::chrono::system_clock::time_point now,
                                 base::Duration limit = kInstallerDeliveryLimit);

}  // namespace qm::shell::telemetry
