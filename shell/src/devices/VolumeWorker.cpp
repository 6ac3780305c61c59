/*
 * Runs the volume requests one at a time on a single thread and sends level frames between them.
 * Callers queue a request through the handle; a bind or set carries a promise whose future the
 * caller waits on, while subscribe and unsubscribe return once queued. The loop waits for a
 * request or, with a subscription, the next sample time. Bindings and subscription are touched on
 * that thread alone and need no lock. When the queue closes the loop ends and releases them.
 */
#include "shell/devices/VolumeWorker.h"

#include <atomic>
#include <utility>

#include "shell/base/Clock.h"
#include "shell/base/PoisonLock.h"
#include "shell/base/Threads.h"
#include "shell/devices/WorkerQueue.h"
#include "shell/logging/Log.h"

namespace qm::shell::devices {
namespace {

constexpr std::string_view kTarget = "quillmere_desk_lib::device_volume::imp";
constexpr const char* kNotRunning = "device volume worker is not running";
constexpr const char* kPoisoned = "device volume worker lock poisoned";
constexpr const char* kStopped = "device volume worker stopped";

int Slot(DeviceKind kind) { return kind == DeviceKind::Mic ? 0 : 1; }

class Worker {
 public:
  explicit Worker(Endpoints& endpoints) : endpoints_(endpoints) {}

  void Run(RequestQueue::Receiver& requests) {
    for (;;) {
      std::optional<VolumeRequest> request;
      const auto wait = requests.Next(channel_ ? &next_sample_ : nullptr, &request);
      if (wait == RequestQueue::Wait::Closed) break;
      if (request) std::visit([this](auto& r) { Handle(r); }, *request);
      // Checked after requests as well as after a timeout, so a steady run of requests does not
      // hold back the frames, and a new subscription gets its first one in the same turn.
      if (channel_ && base::GetClock().Now() >= next_sample_) Sample();
    }
    EndSubscription();
    for (DeviceKind kind : {DeviceKind::Mic, DeviceKind::Speaker}) {
      if (bound_[Slot(kind)]) endpoints_.Unbind(kind);
      bound_[Slot(kind)] = false;
    }
  }

 private:
  struct Levels {
    std::optional<float> mic, speaker;
  };

  // Tokens must rise: after 5 has been seen, subscribing with 4 or with 5 again changes nothing. A
  // larger token replaces the current channel, and the meters then stay on.
  void Handle(SubscribeRequest& r) {
    if (r.token <= high_water_) return;  // the request's channel is released with it
    high_water_ = r.token;
    const bool had = channel_ != nullptr;
    token_ = r.token;
    channel_ = std::move(r.channel);
    if (!had) endpoints_.SetMetering(true);
    SampleAtOnce();
  }

  void Handle(UnsubscribeRequest& r) {
    // Marks the token as used even when it is not the live one, so a subscribe that arrives after
    // its own unsubscribe is refused. Unsubscribing 7 while 6 is live keeps 6 and shuts out 7.
    if (r.token > high_water_) high_water_ = r.token;
    if (channel_ && token_ == r.token) EndSubscription();
  }

  void Handle(BindRequest& r) {
    const int slot = Slot(r.kind);
    // Unbinding comes first, as Endpoints::Bind expects, so an unmatched or failed bind leaves the
    // kind without a device.
    if (bound_[slot]) endpoints_.Unbind(r.kind);
    bound_[slot] = false;
    base::Result<std::optional<float>> answer = endpoints_.Bind(r.kind, r.device_id);
    if (answer.ok() && answer.value()) {
      bound_[slot] = true;
      answer = std::optional<float>(VolumePercent(*answer.value()));
    }
    r.reply.set_value(std::move(answer));
    SampleAtOnce();
  }

  void Handle(SetRequest& r) {
    if (!bound_[Slot(r.kind)]) {
      r.reply.set_value(base::Fail("no device bound"));
      return;
    }
    r.reply.set_value(endpoints_.SetVolume(r.kind, r.percent / 100.0f));
  }

  void SampleAtOnce() {
    // Forgetting the last frame makes the next sample go out even when both levels are null.
    sent_any_ = false;
    next_sample_ = base::GetClock().Now();
  }

  void EndSubscription() {
    if (!channel_) return;
    channel_.reset();
    endpoints_.SetMetering(false);
  }

  std::optional<float> LevelOf(DeviceKind kind) {
    if (!bound_[Slot(kind)]) return std::nullopt;
    return MeterLevel(endpoints_.Peak(kind));
  }

  void Sample() {
    // Counted from now, not from the missed time, so a delay is not followed by a burst of late
    // frames.
    next_sample_ = base::GetClock().Now() + kLevelInterval;
    const Levels now{LevelOf(DeviceKind::Mic), LevelOf(DeviceKind::Speaker)};
    const bool any_now = now.mic || now.speaker;
    const bool any_before = sent_any_ && (last_sent_.mic || last_sent_.speaker);
    // Levels that vanish are reported by one all-null frame; the following all-null samples stop
    // here until a level returns or SampleAtOnce runs.
    if (!any_now && !any_before && sent_any_) return;
    if (channel_->Send(LevelsFrame(now.mic, now.speaker))) {
      last_sent_ = now;
      sent_any_ = true;
    } else {
      EndSubscription();
    }
  }

  Endpoints& endpoints_;
  bool bound_[2] = {false, false};
  // The level subscription: a channel and its token.
  std::unique_ptr<LevelChannel> channel_;
  std::uint64_t token_ = 0;
  // The largest token seen; starting at 0, it also refuses token 0.
  std::uint64_t high_water_ = 0;
  // The levels of the last frame sent, unless unset.
  bool sent_any_ = false;
  Levels last_sent_;
  base::Instant next_sample_{};
};

}  // namespace

void RunVolumeWorker(RequestQueue::Receiver requests, Endpoints& endpoints) {
  Worker worker(endpoints);
  worker.Run(requests);
}

struct WorkerHandle::Cell {
  std::atomic<bool> set{false};
  base::PoisonLock<std::optional<RequestQueue::Sender>> sender;
};

WorkerHandle::WorkerHandle() : cell_(std::make_unique<Cell>()) {}
WorkerHandle::~WorkerHandle() = default;

bool WorkerHandle::IsSet() const { return cell_->set.load(std::memory_order_acquire); }

namespace {

// Steps 1-3 of a send: the handle is set, its lock sound, the worker there.
base::Status SendRequest(WorkerHandle::Cell& cell, VolumeRequest request) {
  if (!cell.set.load(std::memory_order_acquire)) return base::Fail(kNotRunning);
  auto guard = cell.sender.Lock();
  if (guard.poisoned()) return base::Fail(kPoisoned);
  if (!*guard || !(*guard)->Send(std::move(request))) return base::Fail(kStopped);
  return base::Done{};
}

template <class T>
base::Result<T> Await(std::future<base::Result<T>>& answer) {
  try {
    // A request dropped unanswered breaks its promise, and get() then throws future_error.
    return answer.get();
  } catch (const std::future_error&) {
    return base::Fail(kStopped);
  }
}

}  // namespace

base::Result<std::optional<float>> WorkerHandle::Bind(DeviceKind kind, std::uint64_t device_id) {
  std::promise<base::Result<std::optional<float>>> reply;
  auto answer = reply.get_future();
  base::Status sent = SendRequest(*cell_, BindRequest{kind, device_id, std::move(reply)});
  if (!sent) return base::Fail(sent.error());
  return Await(answer);
}

base::Status WorkerHandle::SetVolume(DeviceKind kind, float percent) {
  std::promise<base::Status> reply;
  auto answer = reply.get_future();
  base::Status sent = SendRequest(*cell_, SetRequest{kind, percent, std::move(reply)});
  if (!sent) return sent;
  return Await(answer);
}

base::Status WorkerHandle::Subscribe(std::uint64_t token, std::unique_ptr<LevelChannel> channel) {
  // Success means queued, not accepted: a stale token is dropped later without a reply.
  return SendRequest(*cell_, SubscribeRequest{token, std::move(channel)});
}

base::Status WorkerHandle::Unsubscribe(std::uint64_t token) {
  return SendRequest(*cell_, UnsubscribeRequest{token});
}

void WorkerHandle::PoisonForTests() {
  try {
    auto guard = cell_->sender.Lock();
    throw 0;
  } catch (int) {
  }
}

WorkerHandle& VolumeWorkerHandle() {
  static WorkerHandle* handle = new WorkerHandle();  // never destroyed
  return *handle;
}

base::Result<std::thread> StartVolumeWorker(WorkerHandle& handle, EndpointsFactory make) {
  auto [sender, receiver] = RequestQueue::Make();
  auto requests = std::make_shared<RequestQueue::Receiver>(std::move(receiver));
  auto thread = base::SpawnThread("device-volume", [requests, make = std::move(make)]() mutable {
    // Made on this thread, as the endpoints are to be used nowhere else.
    auto endpoints = make();
    if (!endpoints) {
      logging::Log(logging::Level::Warn, kTarget, "device volume disabled: {}", endpoints.error());
      requests.reset();  // later sends find the worker stopped
      return;
    }
    RunVolumeWorker(std::move(*requests), *endpoints.value());
  });
  if (!thread) {
    logging::Log(logging::Level::Warn, kTarget, "failed to spawn device volume worker: {}", thread.error());
    return thread;
  }
  {
    auto guard = handle.cell_->sender.Lock();
    // A handle that already has a sender keeps it, so a second start does not redirect its
    // requests.
    if (!*guard) *guard = std::move(sender);
  }
  // Stored after the sender is in place, so whoever reads true finds it there.
  handle.cell_->set.store(true, std::memory_order_release);
  return thread;
}

}  // namespace qm::shell::devices
