/*
 * Starts the two device threads: the watcher is kept by its own module, while the worker is
 * detached here.
 */
#include "shell/devices/DeviceThreads.h"

#include "shell/devices/DeviceWatcher.h"
#include "shell/devices/VolumeWorker.h"

namespace qm::shell::devices {

base::Status PulseDeviceThreads::StartDeviceWatcher(services::AppHandle& app) {
  return devices::StartDeviceWatcher(app, usage_);
}

base::Status PulseDeviceThreads::StartVolumeWorker(services::AppHandle& app) {
  // `app` is captured by reference and must outlive the detached thread.
  auto thread = devices::StartVolumeWorker(VolumeWorkerHandle(), [&app] { return MakePulseEndpoints(app); });
  if (!thread) return base::Fail(thread.error());
  thread.value().detach();
  return base::Done{};
}

}  // namespace qm::shell::devices
