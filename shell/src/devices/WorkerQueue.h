// The worker's requests and its thread body (internal).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include "shell/devices/Queue.h"
#include "shell/devices/VolumeWorker.h"

namespace qm::shell::devices {

struct SubscribeRequest {
  std::uint64_t token;
  std::unique_ptr<LevelChannel> channel;
};
struct UnsubscribeRequest {
  std::uint64_t token;
};
struct BindRequest {
  DeviceKind kind;
  std::uint64_t device_id;
  std::promise<base::Result<std::optional<float>>> reply;
};
struct SetRequest {
  DeviceKind kind;
  float percent;  // 0..100, clamped by the caller
  std::promise<base::Status> reply;
};

using VolumeRequest = std::variant<SubscribeRequest, UnsubscribeRequest, BindRequest, SetRequest>;
using RequestQueue = Queue<VolumeRequest>;

// Level frames leave this often while a subscription exists.
inline constexpr std::chrono::milliseconds kLevelInterval{80};

// Serves `requests` with `endpoints` until the queue closes, then releases
// the bindings, the meters and the subscription.
void RunVolumeWorker(RequestQueue::Receiver requests, Endpoints& endpoints);

}  // namespace qm::shell::devices
