// The telemetry store and its uploader.
#pragma once

#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::services {

class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;
  // Prepares the store for `component` ("app", "installer", "uninstaller").
  virtual base::Status Init(std::string_view component) = 0;
  // Starts the periodic upload of queued events.
  virtual void SpawnUploader() = 0;
  // Whether the telemetry service has been initialised in this process.
  virtual bool Initialised() const { return false; }
  // The `enabled` flag of the stored record, read on the calling thread (it
  // waits for the store's lock); the error is the reader's text.
  virtual base::Result<bool> ReadEnabled() { return base::Fail("The telemetry store is not available."); }
};

}  // namespace qm::shell::services
