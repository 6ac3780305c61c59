// The audio device watcher: one thread, "audio-dev-watch", that follows the
// sound server's sinks and sources, gathers the changes of one burst until
// 800 ms pass without a new one, then emits "audio-devices-changed" once and
// hands each distinct (kind, change) pair of the burst, in first-seen order,
// to the usage recorder as "device_change".
#pragma once

#include <memory>
#include <thread>

#include "shell/base/Result.h"
#include "shell/services/AppHandle.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::devices {

class DeviceWatcher {
 public:
  // Starts the thread; the error is the system's text when it cannot start.
  // A sound server that cannot be reached is logged as "audio device watcher
  // disabled: ..." by the thread, which then ends.
  static base::Result<std::unique_ptr<DeviceWatcher>> Start(services::AppHandle& app, services::UsageRecorder& usage);
  // Ends the watcher (a burst in progress is reported first) and joins it.
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  struct Stopper;

 private:
  DeviceWatcher() = default;
  std::unique_ptr<Stopper> stopper_;
  std::thread thread_;
};

// The process's watcher, started once and never stopped; a thread that cannot
// start is logged as "failed to spawn audio device watcher: ...".
base::Status StartDeviceWatcher(services::AppHandle& app, services::UsageRecorder& usage);

}  // namespace qm::shell::devices
