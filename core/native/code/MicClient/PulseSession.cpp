/*
 * Makes blocking calls out of PulseAudio's asynchronous ones. Connect starts a threaded main loop
 * and waits for the context to settle; Run starts one operation under the loop's lock and waits
 * for it to finish or time out. The two free functions each open a short session, and their
 * callbacks, running on the loop's thread, fill a struct on the caller's stack. That struct must
 * therefore outlive the operation, which Run ensures by cancelling one that times out.
 */
#include "PulseSession.h"

#include <pulse/pulseaudio.h>

#include <mutex>

namespace qm::micclient {
namespace {

void OnState(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Must not be taken on the loop's own thread, so callbacks do not use it.
struct Lock {
  explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~Lock() { pa_threaded_mainloop_unlock(loop); }
  pa_threaded_mainloop* loop;
};

// Waits on the loop's condition until done() or the deadline; loop locked.
template <typename Done>
bool WaitLocked(pa_threaded_mainloop* loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + PulseSession::kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Signals wake the wait; a short unlock lets a missed one be caught.
    pa_threaded_mainloop_unlock(loop);
    // During these 2 ms the loop's thread can take the lock and run the callbacks that make done()
    // true.
    struct timespec ts {0, 2000000};
    nanosleep(&ts, nullptr);
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

}  // namespace

PulseSession::~PulseSession() { Disconnect(); }

bool PulseSession::Connect(const char* name) {
  Disconnect();
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name);
  pa_context* c = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), name, props);
  pa_proplist_free(props);
  if (!c) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return false;
  }
  pa_context_set_state_callback(c, OnState, loop_);
  bool ready = false;
  // Connecting before the loop thread starts needs no lock, since nothing else touches the context
  // yet.
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 && pa_threaded_mainloop_start(loop_) >= 0) {
    Lock lock(loop_);
    WaitLocked(loop_, [&] {
      const pa_context_state_t s = pa_context_get_state(c);
      // A failed or terminated context also ends the wait, so a refused connection does not use up
      // the whole timeout.
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    ready = pa_context_get_state(c) == PA_CONTEXT_READY;
  }
  // Stored even when not ready, so that Disconnect releases the context along with the loop.
  context_ = c;
  if (!ready) {
    Disconnect();
    return false;
  }
  return true;
}

void PulseSession::Disconnect() {
  if (!loop_) return;
  // Stopping joins the loop's thread, so it must be called without the lock held. After it no
  // callback can run, and the context is taken down without locking. The loop is freed last
  // because the context uses its API.
  pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

// True means only that the operation is no longer running, not that the server granted it; callers
// learn that from their own callback.
bool PulseSession::Run(const std::function<pa_operation*()>& start) {
  if (!context_) return false;
  Lock lock(loop_);
  pa_operation* op = start();
  if (!op) return false;
  const bool done = WaitLocked(loop_, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Without the cancel, a late reply could call back into a struct that is already gone from the
  // caller's stack.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

void PulseSession::Signal() {
  if (loop_) pa_threaded_mainloop_signal(loop_, 0);
}

// Returns an empty string when the connection fails or no name arrives in time.
std::string GetDefaultCaptureDeviceId() {
  PulseSession s;
  if (!s.Connect("Quillmere MicClient")) return std::string();
  struct Ctx {
    PulseSession* s;
    std::string name;
  } ctx{&s, {}};
  s.Run([&] {
    return pa_context_get_server_info(
        s.context(),
        [](pa_context*, const pa_server_info* info, void* u) {
          auto* c = static_cast<Ctx*>(u);
          // Copied here because the server info is valid only during the callback.
          if (info && info->default_source_name) c->name = info->default_source_name;
          c->s->Signal();
        },
        &ctx);
  });
  return ctx.name;
}

// Returns 0 on success, -1 when there is no connection or the request did not finish, and
// otherwise PulseAudio's error code for the refusal.
int SetDefaultDevice(const std::string& id) {
  PulseSession s;
  if (!s.Connect("Quillmere MicClient")) return -1;
  struct Ctx {
    PulseSession* s;
    int ok = 0;
  } ctx{&s};
  const bool ran = s.Run([&] {
    return pa_context_set_default_source(
        s.context(), id.c_str(),
        [](pa_context*, int success, void* u) {
          auto* c = static_cast<Ctx*>(u);
          c->ok = success;
          c->s->Signal();
        },
        &ctx);
  });
  if (!ran) return -1;
  return ctx.ok ? 0 : pa_context_errno(s.context());
}

}  // namespace qm::micclient
