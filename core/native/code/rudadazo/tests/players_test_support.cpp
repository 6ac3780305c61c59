/*
 * Copies queued engine events into plain values that outlive their queue items, points the
 * engine's folders at a scratch folder through environment variables, and polls for conditions
 * reached on other threads.
 */
#include "players_test_support.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace players_test {

std::uint64_t Event::U64(std::size_t at) const {
  std::uint64_t v = 0;
  // memcpy allows unaligned offsets. A field that does not fit whole reads as 0: with 8 bytes,
  // offset 4 needs 12.
  if (at + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

std::int32_t Event::I32(std::size_t at) const {
  std::int32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::vector<Event> Drain(CallbackMsgQueue& queue) {
  std::vector<Event> out;
  EngineEventItem item;
  while (queue.Pop(item)) {
    Event e;
    e.event = item.event;
    e.code = item.code;
    // Without payload data, bytes stays empty and field reads give 0.
    if (item.payload && item.payload->data())
      e.bytes.assign(item.payload->data(), item.payload->data() + item.payload->length());
    out.push_back(std::move(e));
  }
  return out;
}

void UseEngineFolders(const qm::testkit::ScratchDir& scratch, std::vector<std::string> backend) {
  qmtest::UseTestBackend(scratch, backend);
  ::setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", scratch.path().c_str(), 1);
  ::setenv("QUILLMERE_DESK_MATERIALS_DIR", scratch.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so even a zero limit checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace players_test
