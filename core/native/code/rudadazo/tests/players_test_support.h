// Support for the players' tests: a scratch folder with the engine's
// folders and the audio core's test backend, and the events of a queue.
#pragma once

#include "TestSupport.h"
#include "common/CallbackMsgQueue.h"
#include "common/EuPtr.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace players_test {

// One queued event with its payload read as little-endian fields.
struct Event {
  std::uint32_t event = 0;
  std::uint64_t code = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t U64(std::size_t at) const;
  std::int32_t I32(std::size_t at) const;
};

// Takes every queued event.
std::vector<Event> Drain(CallbackMsgQueue& queue);

// Points the engine's folders at `scratch` and the test backend at
// `backend` (one output "Speakers (Test)" unless told otherwise).
void UseEngineFolders(const qm::testkit::ScratchDir& scratch,
                      std::vector<std::string> backend = {"output = Speakers (Test)"});

// Polls `done` every 5 ms until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace players_test
