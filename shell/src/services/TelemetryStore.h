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
};

}  // namespace qm::shell::services
