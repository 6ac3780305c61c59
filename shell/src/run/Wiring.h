// The program's neighbours and command table in one place: which service
// stands behind each interface, and every command body bound into the
// shell's table. A subsystem that lands adds its service and its Bind call
// here.
#pragma once

#include <functional>
#include <memory>

#include "shell/commands/EventStream.h"
#include "shell/lifecycle/AccountInputs.h"
#include "shell/services/Commands.h"
#include "shell/services/Services.h"

typedef struct _GtkWindow GtkWindow;

namespace qm::shell::auth {
class AuthManager;
}

namespace qm::shell::run {

// The account manager over the account client's inputs; the signed-in
// account goes to the telemetry's common properties.
std::unique_ptr<auth::AuthManager> MakeAccountManager(lifecycle::AccountInputs inputs);

// The services of the running program over `app` and `account` (the
// do-nothing account when none); the other services are process-wide
// objects made on the first call.
services::Services ProgramServices(services::AppHandle& app, services::Account* account = nullptr);

// The engine's event stream state (over the engine's event reader); one per
// process.
commands::EventStream& ProgramEventStream(services::UsageRecorder& usage);

// The shell's table with every existing body bound; the account and
// feedback commands only with a manager.
// `main_window` gives the window the feedback report describes (null: none).
services::CommandTable ProgramTable(const services::Services& services, commands::EventStream& events,
                                    auth::AuthManager* account = nullptr,
                                    std::function<GtkWindow*()> main_window = {});

}  // namespace qm::shell::run
