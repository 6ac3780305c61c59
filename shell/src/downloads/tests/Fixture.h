// What the download tests share: a scratch folder, the fake web service,
// a recorder of progress reports and of emitted events, and byte helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/downloads/Digests.h"
#include "shell/downloads/Progress.h"
#include "shell/services/AppHandle.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::downloads::testing {

struct Report {
  std::string state;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::string message;
};

// Collects "download-progress" events (and any other event by name).
class EventSink final : public services::AppHandle {
 public:
  // Each payload must carry state, received, total and message, whatever the event's name, because
  // a Report is read from every one. The three lists grow under one lock, so equal indexes belong
  // to the same event.
  void Emit(std::string_view event, const base::Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.emplace_back(event);
    texts_.push_back(base::CompactJson(payload));
    reports_.push_back(Report{payload["state"].get<std::string>(), payload["received"].get<std::uint64_t>(),
                              payload["total"].get<std::uint64_t>(), payload["message"].get<std::string>()});
  }
  void ShowMain() override {}
  void HideMain() override {}
  // Returns a copy, so a test can walk through it while other threads go on emitting.
  std::vector<Report> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  // Must not take the lock itself: Reports() does, and a std::mutex cannot be locked twice by one
  // thread.
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const auto& r : Reports()) out.push_back(r.state);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_, texts_;
  std::vector<Report> reports_;
};

// Repeatable pseudo-random bytes: the same size and seed give the same string, and a shorter
// string is the beginning of a longer one with that seed. The top byte of each step is used
// because the low bits of such a generator repeat after few steps.
inline std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline PartDigests DigestsOf(std::string_view bytes) {
  DigestState state;
  state.Update(bytes.data(), bytes.size());
  return state.Finish();
}

// A loopback port nothing listens on (bound, then closed).
inline int RefusingPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind chooses a free one and getsockname reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qm::shell::downloads::testing
