/*
 * Binds the command that switches usage statistics on or off. The call's first argument goes to a
 * task on the blocking pool, and the switch value the store reports comes back as JSON.
 */
#include "shell/telemetry/Commands.h"

#include "shell/base/TaskPool.h"
#include "shell/commands/Table.h"
#include "shell/telemetry/Store.h"

namespace qm::shell::telemetry {
namespace {

services::CommandBody SetTelemetryEnabled(StateSlot& slot) {
  return [&slot](const services::CommandCall& call) -> base::Result<base::Json> {
    const bool enabled = call.args.Get<bool>(0);
    auto stored = base::BlockingPool()
                      .Spawn([&slot, enabled]() -> base::Result<bool> {
                        // Fetched when the task runs, not at binding, so a slot filled later
                        // works; the shared_ptr keeps the state alive through the call.
                        const std::shared_ptr<TelemetryState> state = slot.Get();
                        if (!state) return base::Fail("Usage statistics are unavailable.");
                        return SetCollectionEnabled(state->Store(), enabled);
                      })
                      .get();
    if (!stored) return base::Fail(stored.error());
    return base::Json(stored.value());
  };
}

}  // namespace

void BindTelemetryCommands(services::CommandTable& table, StateSlot& slot) {
  commands::BindCommand(table, "set_telemetry_enabled", SetTelemetryEnabled(slot));
}

}  // namespace qm::shell::telemetry
