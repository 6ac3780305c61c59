// The engine event stream's start: at most one reader runs at a time. The
// check and the mark happen under one lock (a poisoning lock: a holder that
// failed while holding it makes every later start fail); the reader runs as a
// detached task on the command pool and clears the mark when it returns.
#pragma once

#include "shell/base/PoisonLock.h"
#include "shell/base/Result.h"
#include "shell/services/AppHandle.h"
#include "shell/services/EventReader.h"
#include "shell/services/Records.h"

namespace qm::shell::commands {

class EventStream {
 public:
  struct State {
    bool running = false;
  };

  explicit EventStream(services::EventReader& reader) : reader_(reader) {}
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // {started, not already running} when this call started the reader,
  // {not started, already running} while one runs; "Event stream state lock
  // was poisoned" (nothing started) when the lock is poisoned.
  base::Result<services::EventStreamStart> Start(services::AppHandle& app);

  // Whether a reader runs (false also when the lock is poisoned).
  bool Running();
  // The state and its lock (the watchdog's restart and tests share them).
  base::PoisonLock<State>& state() { return state_; }

 private:
  services::EventReader& reader_;
  base::PoisonLock<State> state_;
};

}  // namespace qm::shell::commands
