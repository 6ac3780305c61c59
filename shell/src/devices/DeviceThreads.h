// The shell's device threads on the sound server: the audio device watcher
// (DeviceWatcher.h) and the device volume worker (VolumeWorker.h) of the
// process, each started once and running until the process ends.
#pragma once

#include "shell/services/DeviceThreads.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::devices {

class PulseDeviceThreads final : public services::DeviceThreads {
 public:
  explicit PulseDeviceThreads(services::UsageRecorder& usage) : usage_(usage) {}
  base::Status StartDeviceWatcher(services::AppHandle& app) override;
  // Serves VolumeWorkerHandle().
  base::Status StartVolumeWorker(services::AppHandle& app) override;

 private:
  services::UsageRecorder& usage_;
};

}  // namespace qm::shell::devices
