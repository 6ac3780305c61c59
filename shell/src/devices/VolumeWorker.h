// The device volume worker: one thread, "device-volume", that owns the
// sound-server connection of the volume controls and serves a queue of
// requests (subscribe to levels, unsubscribe, bind a kind to a device id,
// set a kind's volume). While a level subscription exists it sends a level
// frame every 80 ms to the subscription's channel; outside volume changes of
// a bound device reach the front end as "device-volume-changed".
//
// Only the volume commands (VolumeCommands.h) send requests, through a
// WorkerHandle; its lock is held only while one request is queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/devices/Devices.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::devices {

// The front end's channel for level frames (LevelsFrame). False when the
// channel refuses the frame; the subscription then ends.
class LevelChannel {
 public:
  virtual ~LevelChannel() = default;
  virtual bool Send(const base::Json& frame) = 0;
};

// The endpoints side of the worker, used only on the worker thread.
class Endpoints {
 public:
  virtual ~Endpoints() = default;
  // Binds `kind` to its available endpoint whose id is `id` and returns the
  // volume scalar (0..1); nothing when no such endpoint exists; the error
  // text when the server cannot be asked. The kind's earlier binding is gone
  // already (Unbind).
  virtual base::Result<std::optional<float>> Bind(DeviceKind kind, std::uint64_t id) = 0;
  virtual void Unbind(DeviceKind kind) = 0;
  // Sets a bound kind's volume to `scalar` (0..1), keeping the balance.
  virtual base::Status SetVolume(DeviceKind kind, float scalar) = 0;
  // Meters run only while on (a meter stream shows the device in use).
  virtual void SetMetering(bool on) = 0;
  // The latest meter reading of a bound kind, nothing without a meter.
  virtual std::optional<float> Peak(DeviceKind kind) = 0;
};

using EndpointsFactory = std::function<base::Result<std::unique_ptr<Endpoints>>()>;

// The sound-server endpoints: sinks for Speaker, sources that are not
// monitors for Mic; outside changes of a bound device's volume or mute are
// emitted to `app` as "device-volume-changed".
base::Result<std::unique_ptr<Endpoints>> MakePulseEndpoints(services::AppHandle& app);

// The cell that holds the sending end of the worker's queue: set at most
// once, never cleared.
class WorkerHandle {
 public:
  WorkerHandle();
  ~WorkerHandle();
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;

  bool IsSet() const;

  // Bind and Set: send with a reply handle and wait for the answer (Bind's
  // value is the volume in percent).
  base::Result<std::optional<float>> Bind(DeviceKind kind, std::uint64_t device_id);
  base::Status SetVolume(DeviceKind kind, float percent);
  // Subscribe and Unsubscribe: send without waiting for the worker.
  base::Status Subscribe(std::uint64_t token, std::unique_ptr<LevelChannel> channel);
  base::Status Unsubscribe(std::uint64_t token);

  // Marks the lock as left by a failed holder (tests).
  void PoisonForTests();

  struct Cell;

 private:
  friend base::Result<std::thread> StartVolumeWorker(WorkerHandle&, EndpointsFactory);
  std::unique_ptr<Cell> cell_;
};

// The process's one handle.
WorkerHandle& VolumeWorkerHandle();

// Starts "device-volume": it makes its endpoints with `make` (a failure is
// logged as "device volume disabled: ..." and ends the thread, so later
// requests find the worker stopped), then serves the queue until every
// sender is gone. Sets `handle` once the thread runs; when it cannot start,
// logs "failed to spawn device volume worker: ..." and leaves `handle`
// unset. The shell detaches the thread; tests join it after dropping the
// handle.
base::Result<std::thread> StartVolumeWorker(WorkerHandle& handle, EndpointsFactory make);

}  // namespace qm::shell::devices
