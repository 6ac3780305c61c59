// Real-time scheduling for an audio thread: RealtimeKit over the system bus
// where it runs, else SCHED_FIFO where the process may set it, else the
// thread stays as it is. Control thread only (D-Bus round trip); the thread
// is named by its kernel id and its handle, so it need not be the caller.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string>

#include "audiocore/AudioCore.h"

namespace qmaudio::detail {

// Priority asked for (RealtimeKit grants up to 20 by default).
inline constexpr int kMixerPriority = 10;

struct SchedulingOutcome {
  Scheduling how = Scheduling::Normal;
  int priority = 0;
  std::string text;   // one line for the engine's log
};

// The steps, replaceable for tests. Each returns true when the thread runs
// real-time afterwards, else false with the reason in `why`.
struct SchedulingSteps {
  bool (*realtimeKit)(pid_t tid, int priority, std::string* why);
  bool (*fifo)(pthread_t thread, int priority, std::string* why);
};

const SchedulingSteps& systemSchedulingSteps();

SchedulingOutcome makeRealtime(pid_t tid, pthread_t thread, int priority,
                               const SchedulingSteps& steps = systemSchedulingSteps());

}  // namespace qmaudio::detail
