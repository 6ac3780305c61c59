// The sound-server connection the device threads share (internal): a
// threaded main loop with one context, error texts and the "usable" rule of
// sinks and sources.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/base/Result.h"

namespace qm::shell::devices {

// The server's message for `code` and " (0x%08X)" of the code.
std::string PulseErrorText(int code);

// A device is usable while it exists and its active port (if it has ports)
// is not reported unplugged. Monitor sources are no endpoints.
bool SinkUsable(const pa_sink_info& info);
bool SourceUsable(const pa_source_info& info);
inline bool IsMonitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }

class PulseConnection {
 public:
  using EventHandler = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;

  // Starts the main loop thread named `loop_name`; no context yet.
  static base::Result<std::unique_ptr<PulseConnection>> Start(const char* loop_name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the main loop's lock; every call below needs it.
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // A ready context, connecting a new one when there is none or the old one
  // failed; `events` of `mask` go to `on_event` (on the loop thread). The
  // error text when the server cannot be reached.
  base::Status Connect(const char* client_name, pa_subscription_mask_t mask, EventHandler on_event);
  bool Ready() const;
  // Drops the context.
  void Disconnect();
  pa_context* context() const { return context_; }
  // The context's last error (connection terminated when there is none).
  int LastError() const;
  // Waits until `op` is done or cancelled (the context failing cancels it),
  // then releases it; false for a null operation.
  bool Wait(pa_operation* op);

 private:
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }
  PulseConnection() = default;
  static void OnState(pa_context* c, void* self);
  static void OnEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  EventHandler on_event_;
};

}  // namespace qm::shell::devices
