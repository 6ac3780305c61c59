#include "shell/auth/Commands.h"

#include "shell/auth/BrowserLogin.h"
#include "shell/auth/Favorites.h"
#include "shell/auth/Handoff.h"
#include "shell/commands/Table.h"

namespace qm::shell::auth {
namespace {

base::Result<base::Json> StatusReply(const base::Result<AuthState>& state) {
  if (!state) return base::Fail(state.error());
  return AuthStateJson(state.value());
}

base::Result<base::Json> NullReply(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return base::Json(nullptr);
}

}  // namespace

bool BindAuthCommands(services::CommandTable& table, AuthManager& manager) {
  bool bound = commands::BindCommand(table, "auth_bootstrap", [&manager](const services::CommandCall&) {
    return StatusReply(manager.RestoreSession());
  });
  bound &= commands::BindCommand(table, "auth_refresh", [&manager](const services::CommandCall&) {
    return StatusReply(manager.EnsureFreshSession());
  });
  bound &= commands::BindCommand(table, "auth_logout", [&manager](const services::CommandCall&) {
    return StatusReply(manager.Logout());
  });
  bound &= commands::BindCommand(table, "auth_start_browser_login", [&manager](const services::CommandCall& call) {
    return NullReply(StartBrowserLogin(manager, call.app, call.args.Get<std::string>(0)));
  });
  bound &= commands::BindCommand(table, "auth_cancel_browser_login", [&manager](const services::CommandCall&) {
    CancelBrowserLogin(manager);
    return base::Result<base::Json>(base::Json(nullptr));
  });
  bound &= commands::BindCommand(table, "auth_open_profile", [&manager](const services::CommandCall&) {
    return NullReply(OpenProfile(manager));
  });
  bound &= commands::BindCommand(table, "fetch_voice_favorites",
                                 [&manager](const services::CommandCall&) -> base::Result<base::Json> {
                                   auto keys = FetchVoiceFavorites(manager);
                                   if (!keys) return base::Fail(keys.error());
                                   base::Json out = base::Json::array();
                                   for (const auto& key : keys.value()) out.push_back(base::JsonText(key));
                                   return out;
                                 });
  bound &= commands::BindCommand(table, "set_voice_favorite",
                                 [&manager](const services::CommandCall& call) -> base::Result<base::Json> {
                                   auto favorited = SetVoiceFavorite(manager, call.args.Get<std::string>(0),
                                                                     call.args.Get<bool>(1));
                                   if (!favorited) return base::Fail(favorited.error());
                                   return base::Json(favorited.value());
                                 });
  return bound;
}

}  // namespace qm::shell::auth
