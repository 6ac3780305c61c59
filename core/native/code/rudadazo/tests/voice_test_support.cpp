/*
 * Shared helpers that build and compare sample blocks, poll for a condition another thread brings
 * about, and reduce events and recorded calls to lists a test can compare in one assertion.
 * TakeEvents empties the queue, so a second take holds only newer events.
 */
#include "voice_test_support.h"

#include <thread>

namespace voice_test {

std::vector<float> Block(float value, std::size_t size) { return std::vector<float>(size, value); }

bool AllEqual(const std::vector<float>& out, float value) {
  for (float v : out) {
    if (v != value) return false;
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<EngineEventItem> TakeEvents(CallbackMsgQueue& queue) {
  std::vector<EngineEventItem> events;
  EngineEventItem item;
  while (queue.Pop(item)) events.push_back(item);
  return events;
}

std::vector<std::uint32_t> EventNumbers(const std::vector<EngineEventItem>& events) {
  std::vector<std::uint32_t> numbers;
  for (const auto& e : events) numbers.push_back(e.event);
  return numbers;
}

std::vector<std::string> Only(const std::vector<std::string>& calls, const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& call : calls) {
    for (const auto& name : names) {
      // The bracket is part of the match: "stop" keeps "stop()" but not a longer name that begins
      // the same. A call shorter than the name compares unequal.
      if (call.compare(0, name.size() + 1, name + "(") == 0) {
        kept.push_back(call);
        break;
      }
    }
  }
  return kept;
}

}  // namespace voice_test
