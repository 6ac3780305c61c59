// The watcher's messages and its burst loop (internal).
#pragma once

#include <chrono>
#include <string>

#include "shell/devices/Queue.h"
#include "shell/services/AppHandle.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::devices {

struct DeviceChange {
  std::string change;  // "added", "removed", "connected", "disconnected"
  std::string kind;    // "speaker", "mic", "unknown"
};

using ChangeQueue = Queue<DeviceChange>;

inline constexpr std::chrono::milliseconds kQuietPeriod{800};

// Serves `changes` until the queue closes: one "audio-devices-changed" per
// burst, then the burst's distinct (kind, change) pairs as "device_change".
void RunDeviceWatcher(ChangeQueue::Receiver& changes, services::AppHandle& app, services::UsageRecorder& usage);

}  // namespace qm::shell::devices
