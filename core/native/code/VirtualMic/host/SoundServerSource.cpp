/*
 * Keeps a pipe source loaded on the sound server and mirrors its state into two atomics. Run
 * repeats RunSession on the object's own thread, and a session owns a main loop, a context and a
 * Session record. The record's callbacks run inside the main loop's iterations on that thread, so
 * its fields need no lock. Once the context is ready, control goes from subscription to module
 * list, load and source query; later source events repeat the query or end the session. Stop
 * reaches in from another thread through stop_, mainloop_ and finished_.
 */
#include "SoundServerSource.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace qm::vmic {

struct SoundServerSource::Session {
  SoundServerSource* self = nullptr;
  pa_context* context = nullptr;
  std::uint32_t module = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
  bool failed = false;
  bool waitingForStale = false;  // an earlier host's source is being unloaded

  void Load() {
    // From here on a removal event is judged against our own source, and a probe still under way
    // no longer loads.
    waitingForStale = false;
    const std::string args = ModuleArguments(self->fifo_, self->description_);
    if (args.empty()) {
      std::fprintf(stderr, "QuillmereVirtualMic: the source's path or name cannot be passed to the sound server\n");
      failed = true;
      return;
    }
    pa_operation* op = pa_context_load_module(context, "module-pipe-source", args.c_str(), OnLoaded, this);
    if (op) pa_operation_unref(op);
  }

  // Loads once no source of our name is left.
  void LoadWhenGone() {
    pa_operation* op = pa_context_get_source_info_by_name(context, kSourceName, OnProbe, this);
    if (op) pa_operation_unref(op);
  }

  static void OnProbe(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    // A missing name is answered as an error (negative eol). Several removal events can leave
    // several probes pending; the first to fail clears the flag in Load, so the rest do not load a
    // second source.
    if (eol < 0 && s->waitingForStale) s->Load();  // no such source (any more)
    (void)info;                                    // still there: its removal event comes later
  }

  void QuerySource() {
    pa_operation* op = pa_context_get_source_info_by_name(context, kSourceName, OnSourceInfo, this);
    if (op) pa_operation_unref(op);
  }

  static void OnState(pa_context* c, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        // First remove a source that an earlier host left loaded, then load ours.
        pa_context_set_subscribe_callback(c, OnEvent, s);
        // Subscribed before the unload requests go out, so that the removal of a stale source
        // cannot pass unnoticed.
        pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        op = pa_context_get_module_info_list(c, OnModule, s);
        if (op) pa_operation_unref(op);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        s->failed = true;
        break;
      default:
        break;
    }
  }

  static void OnModule(pa_context* c, const pa_module_info* info, int eol, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (eol < 0) {
      s->failed = true;
      return;
    }
    if (!eol) {
      // Must match how ModuleArguments begins. The space at the end keeps a longer name such as
      // quillmere_virtual_mic2 from being unloaded.
      if (info && info->name && info->argument && std::strcmp(info->name, "module-pipe-source") == 0 &&
          std::strstr(info->argument, "source_name=quillmere_virtual_mic ")) {
        pa_operation* op = pa_context_unload_module(c, info->index, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        s->waitingForStale = true;
      }
      return;
    }
    // The stale source may be gone by now, so probe at once; if it is still there, its removal
    // event probes again.
    if (s->waitingForStale) {
      s->LoadWhenGone();
    } else {
      s->Load();
    }
  }

  static void OnLoaded(pa_context* c, std::uint32_t index, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (index == PA_INVALID_INDEX) {
      std::fprintf(stderr, "QuillmereVirtualMic: the sound server refused the source: %s\n",
                   pa_strerror(pa_context_errno(c)));
      s->failed = true;
      return;
    }
    // The answer carries the module's index, not the source's, which removal events are compared
    // with; QuerySource finds that one by name.
    s->module = index;
    s->self->published_.store(true, std::memory_order_release);
    s->QuerySource();
  }

  static void OnEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // The stale source's index was not kept, so the removal of any source leads to a probe by
      // name.
      if (s->waitingForStale) {
        s->LoadWhenGone();
      } else if (s->module != PA_INVALID_INDEX && index == s->source) {
        // Someone unloaded it: publish it again on the next session.
        s->self->recording_.store(false, std::memory_order_release);
        s->self->published_.store(false, std::memory_order_release);
        // Keeps RunSession from unloading a module that is already gone.
        s->module = PA_INVALID_INDEX;
        s->failed = true;
      }
      return;
    }
    // Until the first answer has set the source's index, an event of any source asks again; the
    // query goes by name, so a foreign event does no harm.
    if (s->module != PA_INVALID_INDEX && (s->source == PA_INVALID_INDEX || index == s->source)) s->QuerySource();
  }

  static void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (eol || !info) return;
    s->source = info->index;
    // An idle or suspended source counts as not recording, which makes the capture feeder close
    // its pin.
    s->self->recording_.store(info->state == PA_SOURCE_RUNNING, std::memory_order_release);
  }
};

SoundServerSource::SoundServerSource(std::string fifoPath, std::string description)
    : fifo_(std::move(fifoPath)), description_(std::move(description)) {}

SoundServerSource::~SoundServerSource() {
  // A thread that outlived Stop's wait is detached there; here it has ended.
  Stop(std::chrono::hours(1));
}

// The path stands in single quotes and the description in double quotes within single ones, so a
// quote or backslash in either would break the nesting and is refused. The description Mic becomes
// source_properties='device.description="Mic"'.
std::string SoundServerSource::ModuleArguments(const std::string& fifoPath, const std::string& description) {
  const char* unquotable = "'\"\\";
  if (fifoPath.empty() || fifoPath.find_first_of(unquotable) != std::string::npos || description.empty() ||
      description.find_first_of(unquotable) != std::string::npos) {
    return std::string();
  }
  return std::string("source_name=") + kSourceName + " file='" + fifoPath +
         "' format=s16le rate=48000 channels=2 channel_map=front-left,front-right"
         " source_properties='device.description=\"" +
         description + "\"'";
}

void SoundServerSource::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  finished_ = false;
  thread_ = std::thread([this] { Run(); });
}

bool SoundServerSource::Stop(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  // Set under mutex_, so that Run cannot check it, miss the notification and then sleep its full
  // pause. The lock also keeps mainloop_ from being freed during the wake-up.
  stop_ = true;
  if (mainloop_) pa_mainloop_wakeup(mainloop_);
  wake_.notify_all();
  if (!wake_.wait_for(lock, timeout, [&] { return finished_; })) {
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

void SoundServerSource::Run() {
  while (!stop_) {
    RunSession();
    // However the session ended, no source of ours is known to be there, so the observers must not
    // keep its last state.
    recording_ = false;
    published_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(2), [&] { return stop_.load(); });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  wake_.notify_all();
}

void SoundServerSource::RunSession() {
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return;
  // Lives on this stack while the callbacks hold its address, so they are taken off the context
  // before this method returns.
  Session s;
  s.self = this;
  s.context = pa_context_new(pa_mainloop_get_api(ml), "QuillmereVirtualMic");
  if (!s.context) {
    pa_mainloop_free(ml);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainloop_ = ml;
  }
  pa_context_set_state_callback(s.context, Session::OnState, &s);
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (!stop_ && !s.failed) {
      // Blocks until something happens; Stop's wake-up brings it back to the check of stop_.
      if (pa_mainloop_iterate(ml, 1, nullptr) < 0) break;
    }
    // Take the source away again, waiting a bounded time for the answer.
    if (s.module != PA_INVALID_INDEX && pa_context_get_state(s.context) == PA_CONTEXT_READY) {
      pa_operation* op = pa_context_unload_module(s.context, s.module, nullptr, nullptr);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING && std::chrono::steady_clock::now() < end) {
        // Polls for at most 100000 microseconds at a time, so the 2 s limit is checked even if the
        // server is silent. That limit fits within Stop's default wait of 3 s.
        if (pa_mainloop_prepare(ml, 100000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) break;
      }
      if (op) pa_operation_unref(op);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the lock before the loop is freed, so Stop cannot wake a dead loop.
    mainloop_ = nullptr;
  }
  pa_context_set_state_callback(s.context, nullptr, nullptr);
  pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
  pa_context_disconnect(s.context);
  pa_context_unref(s.context);
  pa_mainloop_free(ml);
}

}  // namespace qm::vmic
