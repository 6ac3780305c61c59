// Helpers for the voice-client tests: blocks of samples, waiting for a
// condition, and the events a queue holds.
#pragma once

#include "common/CallbackMsgQueue.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace voice_test {

constexpr std::size_t kBlock = 960;

// One block of `value`.
std::vector<float> Block(float value, std::size_t size = kBlock);
// True when every sample of `out` is `value`.
bool AllEqual(const std::vector<float>& out, float value);

// Polls `done` until it holds or `timeout` passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Takes every queued event.
std::vector<EngineEventItem> TakeEvents(CallbackMsgQueue& queue);
std::vector<std::uint32_t> EventNumbers(const std::vector<EngineEventItem>& events);

// The calls whose names start with one of `names`.
std::vector<std::string> Only(const std::vector<std::string>& calls, const std::vector<std::string>& names);

}  // namespace voice_test
