#include "shell/commands/EventStream.h"

#include "shell/base/TaskPool.h"

namespace qm::shell::commands {

base::Result<services::EventStreamStart> EventStream::Start(services::AppHandle& app) {
  auto guard = state_.Lock();
  if (guard.poisoned()) return base::Fail("Event stream state lock was poisoned");
  if (guard->running) return services::EventStreamStart{false, true};
  guard->running = true;
  base::CommandPool().Post([this, &app] {
    // Cleared however the reader ends; a reader that throws is a panic of
    // its task (reported by the pool) and still frees the mark.
    struct ClearMark {
      EventStream& stream;
      ~ClearMark() {
        auto g = stream.state_.Lock();
        g->running = false;
      }
    } clear{*this};
    reader_.Consume(app);
  });
  return services::EventStreamStart{true, false};
}

bool EventStream::Running() {
  auto guard = state_.Lock();
  return !guard.poisoned() && guard->running;
}

}  // namespace qm::shell::commands
