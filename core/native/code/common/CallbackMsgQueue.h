// CallbackMsgQueue: the engine's one queue of events for the event stream.
// First in, first out; at most 1,001 items (a push finds room while at most
// 1,000 are queued). A refused push is logged.
//
// Push and Pop take a short mutex and Push allocates a node: call them from
// worker, RPC and callback threads, not from the mixer thread. A refused push
// writes a log line (file I/O).
#pragma once

#include "EngineEvents.h"

#include <cstddef>
#include <deque>
#include <mutex>

class CallbackMsgQueue {
 public:
  static constexpr std::size_t kCapacity = 1001;

  // True when queued; false (and a failure line) when full.
  bool Push(const EngineEventItem& item);
  // Takes the oldest item without waiting; false when empty.
  bool Pop(EngineEventItem& out);
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<EngineEventItem> items_;
};
