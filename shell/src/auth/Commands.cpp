/*
 * Binds three account commands to one AuthManager, held by reference in each body, and turns the
 * manager's answer into the status JSON or passes its error text on.
 */
#include "shell/auth/Commands.h"

#include "shell/commands/Table.h"

namespace qm::shell::auth {
namespace {

base::Result<base::Json> StatusReply(const base::Result<AuthState>& state) {
  if (!state) return base::Fail(state.error());
  return AuthStateJson(state.value());
}

}  // namespace

bool BindAuthCommands(services::CommandTable& table, AuthManager& manager) {
  bool bound = commands::BindCommand(table, "auth_bootstrap", [&manager](const services::CommandCall&) {
    return StatusReply(manager.RestoreSession());
  });
  // &= does not short-circuit, so one failed binding still lets the later ones be tried.
  bound &= commands::BindCommand(table, "auth_refresh", [&manager](const services::CommandCall&) {
    return StatusReply(manager.EnsureFreshSession());
  });
  bound &= commands::BindCommand(table, "auth_logout", [&manager](const services::CommandCall&) {
    return StatusReply(manager.Logout());
  });
  return bound;
}

}  // namespace qm::shell::auth
