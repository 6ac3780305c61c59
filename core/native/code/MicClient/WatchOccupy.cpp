#include "WatchOccupy.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "ClientLog.h"
#include "platform/Text.h"

namespace qm::micclient {
namespace {

struct BrowserEntry {
  const char* fileName;
};
// Recording programs whose window titles tell which page records.
constexpr BrowserEntry kBrowsers[] = {{"chrome"}, {"msedge"}, {"firefox"}, {"opera"}};

std::uint32_t ProcessIdOf(const pa_proplist* props) {
  const char* pid = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!pid) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(pid, &end, 10);
  return (end && *end == '\0' && v <= 0xFFFFFFFFul) ? static_cast<std::uint32_t>(v) : 0;
}

std::string BinaryOf(const pa_proplist* props) {
  const char* b = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_BINARY) : nullptr;
  return b ? b : "";
}

std::vector<TopLevelWindow> DisplayWindows(std::uint32_t processId) { return ListX11Windows(processId); }

}  // namespace

std::string ExecutableOf(std::uint32_t processId, const std::string& binary) {
  if (processId != 0) {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  }
  return binary;
}

WatchVirtualMicrophoneOccupy& WatchVirtualMicrophoneOccupy::Instance() {
  static WatchVirtualMicrophoneOccupy instance;
  return instance;
}

// At process exit: the log may already be gone, so nothing is logged.
WatchVirtualMicrophoneOccupy::~WatchVirtualMicrophoneOccupy() {
  if (session_) session_->Disconnect();
}

void WatchVirtualMicrophoneOccupy::SetOccupyCallback(OccupyCallback callback, std::uint64_t context) {
  std::lock_guard<std::mutex> lock(mutex_);
  occupy_ = callback;
  occupyContext_ = context;
}

void WatchVirtualMicrophoneOccupy::SetWindowTitleCallback(WindowTitleCallback callback, std::uint64_t context) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = callback;
  titleContext_ = context;
}

void WatchVirtualMicrophoneOccupy::SetWindowLister(WindowLister lister) {
  std::lock_guard<std::mutex> lock(mutex_);
  lister_ = std::move(lister);
}

std::u16string WatchVirtualMicrophoneOccupy::CollectWindowTitles(std::uint32_t processId) const {
  WindowLister lister;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lister = lister_ ? lister_ : WindowLister(DisplayWindows);
  }
  std::u16string text;
  for (const TopLevelWindow& w : lister(processId)) {
    if (w.processId != processId || w.title.empty()) continue;
    text += w.title.substr(0, kMaxTitle);
  }
  return text;
}

void WatchVirtualMicrophoneOccupy::OnSessionCreated(std::uint32_t processId, const std::string& binary) {
  ClientLog(u"%S:%d processId:%d\n", "WatchVirtualMicrophoneOccupy::OnSessionCreated", __LINE__,
            static_cast<int>(processId));
  if (processId == 0) return;
  const std::string path = ExecutableOf(processId, binary);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  OccupyCallback occupy;
  std::uint64_t occupyContext;
  WindowTitleCallback title;
  std::uint64_t titleContext;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    occupy = occupy_;
    occupyContext = occupyContext_;
    title = title_;
    titleContext = titleContext_;
  }
  for (const BrowserEntry& b : kBrowsers) {
    if (base.find(b.fileName) == std::string::npos) continue;
    const std::u16string titles = CollectWindowTitles(processId);
    if (title && titles.size() > 8) title(titleContext, qm::platform::WideFromUtf8(b.fileName).c_str(), titles.c_str());
  }
  if (occupy) occupy(occupyContext, processId, qm::platform::WideFromUtf8(path).c_str());
}

void WatchVirtualMicrophoneOccupy::OnEvent(pa_context* c, int type, std::uint32_t index, void* userdata) {
  auto* self = static_cast<WatchVirtualMicrophoneOccupy*>(userdata);
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->reported_.erase(index);
    return;
  }
  // A new stream, or a change, which may be a stream moved onto our source
  // (a new recorder of it) or away from it (a new one if it comes back).
  pa_operation* op = pa_context_get_source_output_info(
      c, index,
      [](pa_context*, const pa_source_output_info* info, int eol, void* u) {
        if (eol || !info) return;
        auto* w = static_cast<WatchVirtualMicrophoneOccupy*>(u);
        {
          std::lock_guard<std::mutex> lock(w->mutex_);
          if (info->source != w->sourceIndex_) {
            w->reported_.erase(info->index);
            return;
          }
          if (!w->reported_.insert(info->index).second) return;
        }
        w->OnSessionCreated(ProcessIdOf(info->proplist), BinaryOf(info->proplist));
      },
      self);
  if (op) pa_operation_unref(op);
}

std::int32_t WatchVirtualMicrophoneOccupy::StartWatchDevice(const std::string& sourceName) {
  std::lock_guard<std::mutex> watch(watchMutex_);
  StopWatchLocked();
  auto session = std::make_unique<PulseSession>();
  if (!session->Connect("Quillmere MicClient watcher")) {
    ClientLog(u"%S:%d no sound server\n", "WatchVirtualMicrophoneOccupy::StartWatchDevice", __LINE__);
    return -1;
  }
  struct Found {
    PulseSession* s;
    std::uint32_t index = PA_INVALID_INDEX;
  } found{session.get()};
  session->Run([&] {
    return pa_context_get_source_info_by_name(
        session->context(), sourceName.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
          auto* f = static_cast<Found*>(u);
          if (!eol && info) f->index = info->index;
          if (eol) f->s->Signal();
        },
        &found);
  });
  ClientLog(u"%S:%d source:%S index:%d\n", "WatchVirtualMicrophoneOccupy::StartWatchDevice", __LINE__,
            sourceName.c_str(), static_cast<int>(found.index));
  if (found.index == PA_INVALID_INDEX) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sourceIndex_ = found.index;
    reported_.clear();
  }

  // Subscribe first, then list: a stream made in between is listed or
  // announced, and the reported set keeps it from counting twice.
  struct Sub {
    PulseSession* s;
    int ok = 0;
  } sub{session.get()};
  pa_threaded_mainloop_lock(session->loop());
  pa_context_set_subscribe_callback(
      session->context(),
      [](pa_context* c, pa_subscription_event_type_t t, std::uint32_t i, void* u) {
        OnEvent(c, static_cast<int>(t), i, u);
      },
      this);
  pa_threaded_mainloop_unlock(session->loop());
  const bool subscribed = session->Run([&] {
    return pa_context_subscribe(
        session->context(), PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
        [](pa_context*, int success, void* u) {
          auto* s = static_cast<Sub*>(u);
          s->ok = success;
          s->s->Signal();
        },
        &sub);
  });

  struct Listed {
    PulseSession* s;
    std::uint32_t source;
    std::vector<Stream> streams;
  } listed{session.get(), found.index, {}};
  session->Run([&] {
    return pa_context_get_source_output_info_list(
        session->context(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* u) {
          auto* l = static_cast<Listed*>(u);
          if (eol) {
            l->s->Signal();
            return;
          }
          if (info && info->source == l->source)
            l->streams.push_back({info->index, ProcessIdOf(info->proplist), BinaryOf(info->proplist)});
        },
        &listed);
  });
  session_ = std::move(session);
  for (const Stream& s : listed.streams) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reported_.insert(s.index).second) continue;
    }
    OnSessionCreated(s.processId, s.binary);
  }
  const std::int32_t hr = (subscribed && sub.ok) ? 0 : -1;
  ClientLog(u"%S:%d hr:%x \n", "WatchVirtualMicrophoneOccupy::StartWatchDevice", __LINE__, hr);
  return hr;
}

void WatchVirtualMicrophoneOccupy::StopWatch() {
  std::lock_guard<std::mutex> watch(watchMutex_);
  StopWatchLocked();
}

void WatchVirtualMicrophoneOccupy::StopWatchLocked() {
  if (!session_) return;
  session_->Disconnect();
  session_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  sourceIndex_ = 0xFFFFFFFFu;
  reported_.clear();
  ClientLog(u"%S:%d \n", "WatchVirtualMicrophoneOccupy::StopWatch", __LINE__);
}

}  // namespace qm::micclient
