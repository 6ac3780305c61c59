// The shell's command table: the 94 commands the page invokes, each with its
// arguments in order, its shape and the shared objects it takes. The bodies
// of this folder (the log, telemetry-flag, update-flag, log-folder, event
// stream, download cancel and manifest commands) are bound by ShellTable;
// every other subsystem binds its bodies with BindCommand as it lands, and
// until then its entries answer "<name> is not built yet.".
#pragma once

#include <string_view>

#include "shell/base/Json.h"
#include "shell/commands/EventStream.h"
#include "shell/services/Commands.h"
#include "shell/services/Services.h"

namespace qm::shell::commands {

// What this folder's bodies reach besides the call.
struct Neighbours {
  services::Services services;
  EventStream& events;
};

services::CommandTable ShellTable(const Neighbours& neighbours);

// Gives the entry `name` its body; false when the table has no such entry.
bool BindCommand(services::CommandTable& table, std::string_view name, services::CommandBody body);

// The table for the page's contract test: one object per entry, in table
// order: {"name", "sync", "takes": [...], "args": [{"key", "kind",
// "optional"[, "choices"]}]}.
base::Json TableJson(const services::CommandTable& table);

}  // namespace qm::shell::commands
