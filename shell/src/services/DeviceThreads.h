// The audio-device watcher and device-volume worker threads.
#pragma once

#include "shell/base/Result.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::services {

class DeviceThreads {
 public:
  virtual ~DeviceThreads() = default;
  // Each starts its thread ("audio-device-watcher", "device-volume") with the
  // application handle; the error is the reason it could not start.
  virtual base::Status StartDeviceWatcher(AppHandle& app) = 0;
  virtual base::Status StartVolumeWorker(AppHandle& app) = 0;
};

}  // namespace qm::shell::services
