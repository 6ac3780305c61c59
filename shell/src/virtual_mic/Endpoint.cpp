// The virtual microphone's source on the sound server.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "shell/virtual_mic/VirtualMic.h"

namespace qm::shell::virtual_mic {
namespace {

constexpr const char* kFailed = "Failed to enumerate capture endpoints: ";

// Filled by OnSource while Enumerate runs the loop. `done` is set on failure as well, so that the
// wait ends either way.
struct Listing {
  bool done = false;
  bool failed = false;
  std::optional<std::string> name;
};

// Monitor sources carry a sink's output and are no microphones. A source without a port passes, as
// does one whose port availability is unknown; only a definite "no" rules it out.
bool Usable(const pa_source_info& info) {
  if (info.monitor_of_sink != PA_INVALID_INDEX) return false;
  return info.active_port == nullptr || info.active_port->available != PA_PORT_AVAILABLE_NO;
}

// Called once per source with `eol` 0, then once more with a positive value at the end of the
// list, or with a negative one on an error.
void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (eol < 0) {
    listing->failed = true;
    listing->done = true;
    return;
  }
  if (eol > 0) {
    listing->done = true;
    return;
  }
  // The first usable match is kept; later sources are ignored although the list still runs to its
  // end.
  if (listing->name || info == nullptr || !Usable(*info)) return;
  const char* description = info->description ? info->description : "";
  if (is_virtual_mic_name(description)) listing->name = description;
}

// One mainloop iteration that waits at most until `deadline`; false when
// the loop failed.
bool Iterate(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline) {
  // The time left is clamped at 0 because a negative timeout makes pa_mainloop_prepare block
  // without limit.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (pa_mainloop_prepare(loop, static_cast<int>(std::max<std::int64_t>(0, left.count()))) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

base::Result<VirtualMicStatus> Enumerate(std::chrono::milliseconds limit) {
  // One deadline covers both connecting and listing, so a slow connection leaves less time for the
  // list.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return base::Fail(std::string(kFailed) + pa_strerror(PA_ERR_INTERNAL));
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quillmere virtual microphone check");
  // This stands as the answer unless a later step replaces it, which is how both loops report
  // running out of time.
  base::Result<VirtualMicStatus> result = base::Fail("Virtual microphone check timed out.");
  if (!context) {
    result = base::Fail(std::string(kFailed) + pa_strerror(PA_ERR_INTERNAL));
  } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    result = base::Fail(std::string(kFailed) + pa_strerror(pa_context_errno(context)));
  } else {
    bool ready = false;
    bool looping = true;
    // The deadline is tested first, so `looping` turns false only when the loop itself failed, not
    // when time ran out.
    while (std::chrono::steady_clock::now() < deadline && (looping = Iterate(loop, deadline))) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) {
        result = base::Fail(std::string(kFailed) + pa_strerror(pa_context_errno(context)));
        break;
      }
    }
    if (!looping) result = base::Fail(std::string(kFailed) + pa_strerror(PA_ERR_INTERNAL));
    if (ready) {
      Listing listing;
      pa_operation* op = pa_context_get_source_info_list(context, &OnSource, &listing);
      while (op && !listing.done && std::chrono::steady_clock::now() < deadline &&
             (looping = Iterate(loop, deadline))) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) break;
      }
      if (op) {
        // The callback holds a pointer to `listing`, which is about to leave its scope, so an
        // unfinished operation has to be cancelled before its reference is dropped.
        if (!listing.done) pa_operation_cancel(op);
        pa_operation_unref(op);
      }
      // With the list unfinished but the connection still good, neither branch applies and the
      // time-out message remains. A finished list without a match is a success with no name.
      if (!op || listing.failed || !looping || (!listing.done && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))) {
        result = base::Fail(std::string(kFailed) + pa_strerror(pa_context_errno(context)));
      } else if (listing.done) {
        result = VirtualMicStatus{listing.name};
      }
    }
    pa_context_disconnect(context);
  }
  // The context works through the loop's API, so it is released before the loop is freed.
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

}  // namespace

base::Json StatusJson(const VirtualMicStatus& status) {
  base::Json reply = base::Json::object();
  reply["endpointPresent"] = status.present();
  reply["endpointName"] = status.endpoint_name ? base::JsonText(*status.endpoint_name) : base::Json();
  return reply;
}

// The join comes before `outcome` is read, so the thread may use this frame by reference and no
// lock is needed. An exception must be caught inside the thread, since one that escapes it would
// end the process; an empty `outcome` then stands for it.
base::Result<VirtualMicStatus> CheckVirtualMicEndpoint(std::chrono::milliseconds limit) {
  std::optional<base::Result<VirtualMicStatus>> outcome;
  std::thread thread([&] {
    try {
      outcome.emplace(Enumerate(limit));
    } catch (...) {
      outcome.reset();
    }
  });
  thread.join();
  if (!outcome) return base::Fail("Virtual microphone check panicked.");
  return std::move(*outcome);
}

}  // namespace qm::shell::virtual_mic
