/*
 * Runs one PulseAudio context on a threaded main loop and turns its asynchronous calls into
 * blocking ones. Start creates the loop, Connect attaches a context, and callers then start
 * operations on it and hand them to Wait. Connect and Wait sleep on the loop, which releases its
 * lock meanwhile, and OnState or an operation's state callback wakes them through Signal. Neither
 * may therefore be called on the loop thread.
 */
#include "shell/devices/Pulse.h"

#include <fmt/format.h>

namespace qm::shell::devices {

std::string PulseErrorText(int code) {
  const char* message = pa_strerror(code);
  const std::string hex = fmt::format("(0x{:08X})", static_cast<unsigned>(code));
  return message && *message ? std::string(message) + " " + hex : hex;
}

namespace {
// A device without an active port passes, and so does a port of unknown availability; only an
// explicit NO rules it out.
template <class Info>
bool PortUsable(const Info& info) {
  return info.active_port == nullptr || info.active_port->available != PA_PORT_AVAILABLE_NO;
}
}  // namespace

bool SinkUsable(const pa_sink_info& info) {
  return info.state != PA_SINK_INVALID_STATE && info.state != PA_SINK_UNLINKED && PortUsable(info);
}

bool SourceUsable(const pa_source_info& info) {
  return info.state != PA_SOURCE_INVALID_STATE && info.state != PA_SOURCE_UNLINKED && PortUsable(info);
}

base::Result<std::unique_ptr<PulseConnection>> PulseConnection::Start(const char* loop_name) {
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return base::Fail(PulseErrorText(PA_ERR_INTERNAL));
  pa_threaded_mainloop_set_name(c->loop_, loop_name);
  if (pa_threaded_mainloop_start(c->loop_) < 0) return base::Fail(PulseErrorText(PA_ERR_INTERNAL));
  return c;
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  {
    Lock lock(*this);
    Disconnect();
  }
  // Stopping waits for the loop thread, which needs the lock to finish, so the scope above must
  // have released it.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::OnState(pa_context*, void* self) { static_cast<PulseConnection*>(self)->Signal(); }

void PulseConnection::OnEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto* c = static_cast<PulseConnection*>(self);
  if (c->on_event_) c->on_event_(type, index);
}

bool PulseConnection::Ready() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseConnection::LastError() const {
  const int code = context_ ? pa_context_errno(context_) : 0;
  // Code 0 would read as success in an error text, so it is replaced.
  return code ? code : PA_ERR_CONNECTIONTERMINATED;
}

void PulseConnection::Disconnect() {
  if (!context_) return;
  // Callbacks are cleared first so that the disconnect does not report its own state change here.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

base::Status PulseConnection::Connect(const char* client_name, pa_subscription_mask_t mask, EventHandler on_event) {
  // A ready context keeps its earlier mask and handler; this call's arguments are then ignored.
  if (Ready()) return base::Done{};
  Disconnect();
  on_event_ = std::move(on_event);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
  if (!context_) return base::Fail(PulseErrorText(PA_ERR_INTERNAL));
  pa_context_set_state_callback(context_, &OnState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // Read before Disconnect, which drops the context that holds the code.
    const std::string error = PulseErrorText(LastError());
    Disconnect();
    return base::Fail(error);
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const std::string error = PulseErrorText(LastError());
      Disconnect();
      return base::Fail(error);
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_context_set_subscribe_callback(context_, &OnEvent, this);
  if (!Wait(pa_context_subscribe(context_, mask, nullptr, nullptr))) {
    const std::string error = PulseErrorText(LastError());
    Disconnect();
    return base::Fail(error);
  }
  return base::Done{};
}

bool PulseConnection::Wait(pa_operation* op) {
  if (!op) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* self) { static_cast<PulseConnection*>(self)->Signal(); }, this);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    // A failing context wakes this loop through OnState. The result is still true after the
    // cancel, so callers must check their own outcome as well.
    if (!Ready()) {
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(op);
  return true;
}

}  // namespace qm::shell::devices
