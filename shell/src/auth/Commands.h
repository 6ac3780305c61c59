// The account commands of the page: auth_bootstrap (restore), auth_refresh
// (a fresh session) and auth_logout, each answering the account status.
#pragma once

#include "shell/auth/Manager.h"
#include "shell/services/Commands.h"

namespace qm::shell::auth {

// Binds the bodies over `manager`, which outlives the table; false when the
// table lacks one of the entries.
bool BindAuthCommands(services::CommandTable& table, AuthManager& manager);

}  // namespace qm::shell::auth
