// The usage-statistics switch: set_telemetry_enabled changes the store's
// collection switch on the blocking pool (off also empties the queues).
#pragma once

#include "shell/services/Commands.h"
#include "shell/telemetry/Telemetry.h"

namespace qm::shell::telemetry {

void BindTelemetryCommands(services::CommandTable& table, StateSlot& slot = GlobalState());

}  // namespace qm::shell::telemetry
