// The program's neighbours and command table in one place: which service
// stands behind each interface, and every command body bound into the
// shell's table. A subsystem that lands adds its service and its Bind call
// here.
#pragma once

#include <memory>

#include "shell/commands/EventStream.h"
#include "shell/services/Commands.h"
#include "shell/services/Services.h"

namespace qm::shell::run {

// The services of the running program over `app`; process-wide objects,
// made on the first call.
services::Services ProgramServices(services::AppHandle& app);

// The engine's event stream state (over the engine's event reader); one per
// process.
commands::EventStream& ProgramEventStream(services::UsageRecorder& usage);

// The shell's table with every existing body bound.
services::CommandTable ProgramTable(const services::Services& services, commands::EventStream& events);

}  // namespace qm::shell::run
