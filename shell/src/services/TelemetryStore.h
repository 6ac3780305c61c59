// The telemetry store and its uploader.
#pragma once

#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::services {

class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;
  // Prepares the store for `component` ("app", "installer", "uninstaller"):
  // the store folder, the stored switch and identity, the upload endpoint and
  // the property context. The calls below work on what it prepared.
  virtual base::Status Init(std::string_view component) = 0;

  // Installer modes. Each sets the context's language and OS texts first.
  // The install event for `version` after `previous_version` ("none" when
  // there was none), recorded and stored.
  virtual base::Status RecordInstall(std::string_view version, std::string_view previous_version) {
    (void)version, (void)previous_version;
    return base::Fail("telemetry unavailable");
  }
  // The uninstall: the stored identity marked not installed, its event queued
  // when collection is on, the store written whether or not an event was made.
  virtual base::Status RecordUninstall() { return base::Fail("telemetry unavailable"); }
  // With an upload endpoint: sends the queued installer events, waiting at
  // most 5 s; the delivery's outcome is not reported. Without one it does
  // nothing. Fails only when it cannot run at all.
  virtual base::Status DeliverInstallerEvents() { return base::Done{}; }

  // Application start: the start event recorded in the store (the language
  // and OS texts set, the first launch noted, the store written).
  virtual base::Status RecordAppStart() { return base::Fail("telemetry unavailable"); }
  // Whether the prepared store has an upload endpoint.
  virtual bool HasUploadEndpoint() const { return false; }
  // Makes the prepared store the process-wide telemetry; false (and the
  // prepared one dropped) when one is already set.
  virtual bool MakeProcessWide() { return false; }
  // Starts the periodic upload of queued events.
  virtual void SpawnUploader() = 0;
  // Whether the process-wide telemetry is set.
  virtual bool Initialised() const { return false; }
  // The `enabled` flag of the stored record, read on the calling thread (it
  // waits for the store's lock); the error is the reader's text.
  virtual base::Result<bool> ReadEnabled() { return base::Fail("The telemetry store is not available."); }
};

}  // namespace qm::shell::services
