/*
 * Turns the sound server's device events into one "audio-devices-changed" event per burst for the
 * app and "device_change" records for usage. Server callbacks enter at OnEvent, which reads the
 * device back; Seen compares the result with known_ and sends a change into the queue. The watcher
 * thread takes changes out in RunDeviceWatcher and groups them by quiet time. That thread owns the
 * server connection, and closing the queue is what ends it.
 */
#include "shell/devices/DeviceWatcher.h"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "shell/base/Clock.h"
#include "shell/base/Json.h"
#include "shell/base/Threads.h"
#include "shell/devices/Pulse.h"
#include "shell/devices/WatcherQueue.h"
#include "shell/logging/Log.h"

namespace qm::shell::devices {

namespace {
constexpr std::string_view kTarget = "quillmere_desk_lib::audio_devices";
// The process's watcher, never stopped.
DeviceWatcher* g_process_watcher = nullptr;
}  // namespace

// Blocks for a first change, gathers more until none has come for kQuietPeriod, then reports.
// Speaker removed, speaker added, speaker removed within one burst gives one Emit and two
// TrackEvent calls. Returns only once the queue is closed.
void RunDeviceWatcher(ChangeQueue::Receiver& changes, services::AppHandle& app, services::UsageRecorder& usage) {
  for (;;) {
    std::optional<DeviceChange> message;
    if (changes.Next(nullptr, &message) == ChangeQueue::Wait::Closed) return;
    std::vector<DeviceChange> burst{std::move(*message)};
    bool closed = false;
    for (;;) {
      message.reset();
      // Taken anew on each pass, so the quiet period counts from the latest change, not from the
      // first.
      const base::Instant quiet_until = base::GetClock().Now() + kQuietPeriod;
      const auto wait = changes.Next(&quiet_until, &message);
      if (wait != ChangeQueue::Wait::Item) {
        // Remembered instead of returning at once, so the changes already gathered are still
        // reported.
        closed = wait == ChangeQueue::Wait::Closed;
        break;
      }
      burst.push_back(std::move(*message));
    }
    app.Emit("audio-devices-changed", base::Json());
    // A list and not a set, to keep the pairs in the order in which they first occurred.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const DeviceChange& c : burst) {
      std::pair<std::string, std::string> pair{c.kind, c.change};
      bool seen = false;
      for (const auto& p : pairs) seen = seen || p == pair;
      if (!seen) pairs.push_back(std::move(pair));
    }
    for (const auto& [kind, change] : pairs) {
      base::Json properties = base::Json::object();
      properties["kind"] = kind;
      properties["change"] = change;
      usage.TrackEvent("device_change", properties);
    }
    if (closed) return;
  }
}

namespace {

// The server's sinks and sources as changes: a new device is "added", a
// removed one "removed", a device becoming usable or not "connected" or
// "disconnected". Volume and property changes, and monitor sources, give
// nothing. Every event is read back through the server in order, so the
// messages keep the order of the events.
class PulseDeviceEvents {
 public:
  static base::Result<std::unique_ptr<PulseDeviceEvents>> Start(ChangeQueue::Sender sender) {
    auto connection = PulseConnection::Start("dev-watch-pa");
    if (!connection) return base::Fail(connection.error());
    std::unique_ptr<PulseDeviceEvents> events(new PulseDeviceEvents(std::move(connection.value()), std::move(sender)));
    // Declared after `events`, so an early return releases the lock before the destructor of
    // `events` takes it again. Holding it throughout keeps callbacks from touching known_ during
    // the setup.
    PulseConnection::Lock lock(*events->connection_);
    // The callbacks keep this raw pointer; it stays valid because the object lives on the heap and
    // only the unique_ptr moves.
    PulseDeviceEvents* self = events.get();
    base::Status connected = self->connection_->Connect(
        "Quillmere device watcher",
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        [self](pa_subscription_event_type_t type, std::uint32_t index) { self->OnEvent(type, index); });
    if (!connected) return base::Fail(connected.error());
    pa_context* c = self->connection_->context();
    // Subscribing comes before listing, so a device that appears in between is not missed. The
    // lists fill known_ without sending anything: devices present at the start are not "added".
    if (!self->connection_->Wait(pa_context_get_sink_info_list(c, &OnSinkListed, self)) ||
        !self->connection_->Wait(pa_context_get_source_info_list(c, &OnSourceListed, self)) ||
        !self->connection_->Ready()) {
      return base::Fail(PulseErrorText(self->connection_->LastError()));
    }
    return events;
  }

  ~PulseDeviceEvents() {
    PulseConnection::Lock lock(*connection_);
    // Must come before the deletes, since a read still under way holds a pointer to its Pending.
    connection_->Disconnect();  // cancels the reads still under way
    for (Pending* p : pending_) delete p;
  }

 private:
  struct Known {
    bool monitor;
    bool usable;
  };
  using Key = std::pair<int, std::uint32_t>;  // facility, index
  // One per event, passed to the server call as its user data. pending_ owns it until Finish or
  // the destructor deletes it.
  struct Pending {
    PulseDeviceEvents* self;
    int type;
    std::uint32_t index;
    bool answered = false;
  };

  PulseDeviceEvents(std::unique_ptr<PulseConnection> connection, ChangeQueue::Sender sender)
      : connection_(std::move(connection)), sender_(std::move(sender)) {}

  static void OnSinkListed(pa_context*, const pa_sink_info* info, int eol, void* self) {
    // The server calls once per device with eol 0, then once more without a device to end the
    // list.
    if (eol == 0 && info) {
      static_cast<PulseDeviceEvents*>(self)->known_[{PA_SUBSCRIPTION_EVENT_SINK, info->index}] = {false, SinkUsable(*info)};
    }
  }
  static void OnSourceListed(pa_context*, const pa_source_info* info, int eol, void* self) {
    if (eol == 0 && info) {
      static_cast<PulseDeviceEvents*>(self)->known_[{PA_SUBSCRIPTION_EVENT_SOURCE, info->index}] = {IsMonitor(*info),
                                                                                                     SourceUsable(*info)};
    }
  }

  void OnEvent(pa_subscription_event_type_t event, std::uint32_t index) {
    const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto* pending = new Pending{this, event & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index};
    pending_.insert(pending);
    pa_context* c = connection_->context();
    pa_operation* op = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) op = pa_context_get_sink_info_by_index(c, index, &OnSink, pending);
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) op = pa_context_get_source_info_by_index(c, index, &OnSource, pending);
    if (op) {
      // Gives up only this reference; the read goes on and its callback still comes.
      pa_operation_unref(op);
    } else {
      // No read was started, so no callback will free the entry; the event is dropped.
      Finish(pending);
    }
  }

  static void Finish(Pending* p) {
    p->self->pending_.erase(p);
    delete p;
  }

  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* p = static_cast<Pending*>(data);
    // A device that exists gives two calls: the first reports it and returns, the second, with eol
    // set, only frees the entry. A device that is gone gives just the closing call, with
    // `answered` still false, and is reported as nothing.
    if (eol == 0 && info) {
      p->answered = true;
      p->self->Seen(PA_SUBSCRIPTION_EVENT_SINK, p->type, p->index, Known{false, SinkUsable(*info)});
      return;
    }
    if (!p->answered) p->self->Seen(PA_SUBSCRIPTION_EVENT_SINK, p->type, p->index, std::nullopt);
    Finish(p);
  }
  static void OnSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* p = static_cast<Pending*>(data);
    if (eol == 0 && info) {
      p->answered = true;
      p->self->Seen(PA_SUBSCRIPTION_EVENT_SOURCE, p->type, p->index, Known{IsMonitor(*info), SourceUsable(*info)});
      return;
    }
    // As for sinks: freeing waits for the closing call, because the server uses the entry until
    // then.
    if (!p->answered) p->self->Seen(PA_SUBSCRIPTION_EVENT_SOURCE, p->type, p->index, std::nullopt);
    Finish(p);
  }

  // `now` is the device as read back, nothing when it is gone.
  void Seen(int facility, int type, std::uint32_t index, std::optional<Known> now) {
    // Sinks and sources are numbered separately, so the index alone could mean two devices.
    const Key key{facility, index};
    const std::string kind = facility == PA_SUBSCRIPTION_EVENT_SINK ? "speaker" : "mic";
    auto known = known_.find(key);
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (known == known_.end()) {
        // Gone before it was read: a sink is a speaker; a source may have
        // been a monitor.
        Send("removed", facility == PA_SUBSCRIPTION_EVENT_SINK ? kind : "unknown");
        return;
      }
      // By now the server can no longer describe the device, so whether it was a monitor comes
      // from known_. A monitor leaves without a message, but its entry is still erased.
      if (!known->second.monitor) Send("removed", kind);
      known_.erase(known);
      return;
    }
    if (!now) return;  // gone already; its removal follows
    if (type == PA_SUBSCRIPTION_EVENT_NEW) {
      // Overwrites an entry the initial listing may have made already; "added" is sent in either
      // case.
      known_[key] = *now;
      if (!now->monitor) Send("added", kind);
      return;
    }
    // A change to a device not seen before is only recorded, as there is no earlier state to
    // compare it with.
    if (known == known_.end()) {
      known_[key] = *now;
      return;
    }
    // A volume change leaves `usable` as it was and ends here. Going from usable to not usable
    // passes and sends "disconnected" once, because the new state is stored first.
    if (known->second.monitor || known->second.usable == now->usable) return;
    known->second.usable = now->usable;
    Send(now->usable ? "connected" : "disconnected", kind);
  }

  void Send(const char* change, const std::string& kind) { sender_.Send(DeviceChange{change, kind}); }

  std::unique_ptr<PulseConnection> connection_;
  ChangeQueue::Sender sender_;
  std::map<Key, Known> known_;
  std::set<Pending*> pending_;
};

}  // namespace

// Holds a sender of its own, so the destructor can close the queue while the other one belongs to
// the thread.
struct DeviceWatcher::Stopper {
  ChangeQueue::Sender sender;
};

// Success means only that the thread was started. If the server cannot be reached, the thread logs
// a warning and ends. `app` and `usage` are captured by reference and must outlive the watcher.
base::Result<std::unique_ptr<DeviceWatcher>> DeviceWatcher::Start(services::AppHandle& app,
                                                                   services::UsageRecorder& usage) {
  auto [sender, receiver] = ChangeQueue::Make();
  auto changes = std::make_shared<ChangeQueue::Receiver>(std::move(receiver));
  std::unique_ptr<DeviceWatcher> watcher(new DeviceWatcher());
  watcher->stopper_ = std::make_unique<Stopper>(Stopper{sender});
  auto thread = base::SpawnThread("audio-dev-watch", [changes, sender, &app, &usage]() mutable {
    // Lives on this thread's stack for as long as RunDeviceWatcher runs, so the server connection
    // is taken down here when the queue closes.
    auto events = PulseDeviceEvents::Start(std::move(sender));
    if (!events) {
      logging::Log(logging::Level::Warn, kTarget, "audio device watcher disabled: {}", events.error());
      return;
    }
    RunDeviceWatcher(*changes, app, usage);
  });
  if (!thread) return base::Fail(thread.error());
  watcher->thread_ = std::move(thread.value());
  return watcher;
}

DeviceWatcher::~DeviceWatcher() {
  // Closing comes first: it makes RunDeviceWatcher return, and without it the join would never
  // end. The thread is not joinable if spawning failed in Start.
  if (stopper_) stopper_->sender.Close();
  if (thread_.joinable()) thread_.join();
}

base::Status StartDeviceWatcher(services::AppHandle& app, services::UsageRecorder& usage) {
  auto watcher = DeviceWatcher::Start(app, usage);
  if (!watcher) {
    logging::Log(logging::Level::Warn, kTarget, "failed to spawn audio device watcher: {}", watcher.error());
    return base::Fail(watcher.error());
  }
  // Released from its unique_ptr, so the destructor does not run and nothing joins the thread at
  // exit.
  g_process_watcher = watcher.value().release();
  return base::Done{};
}

}  // namespace qm::shell::devices
