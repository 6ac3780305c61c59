// The account commands of the page: auth_bootstrap (restore), auth_refresh
// (a fresh session) and auth_logout, each answering the account status; the
// browser sign-in's auth_start_browser_login and auth_cancel_browser_login;
// auth_open_profile; fetch_voice_favorites and set_voice_favorite.
#pragma once

#include "shell/auth/Manager.h"
#include "shell/services/Commands.h"

namespace qm::shell::auth {

// Binds the bodies over `manager`, which outlives the table; false when the
// table lacks one of the entries.
bool BindAuthCommands(services::CommandTable& table, AuthManager& manager);

}  // namespace qm::shell::auth
