/*
 * Renders the account status as JSON for the page and sends the account events. The command reply
 * and the changed event both go through AuthStateJson, so they share one shape.
 */
#include "shell/auth/State.h"

namespace qm::shell::auth {

base::Json AuthStateJson(const AuthState& state) {
  base::Json out = base::Json::object();
  out["signedIn"] = state.signed_in();
  if (state.user) {
    base::Json user = base::Json::object();
    user["id"] = base::JsonText(state.user->id);
    user["email"] = base::JsonText(state.user->email);
    out["user"] = std::move(user);
    out["accessExpiresAt"] = state.access_expires_at;
  } else {
    // Set to null instead of left out, so the same three keys exist in both states.
    out["user"] = nullptr;
    out["accessExpiresAt"] = nullptr;
  }
  return out;
}

std::string AuthStatusJson(const AuthState& state) { return base::CompactJson(AuthStateJson(state)); }

void EmitAuthChanged(services::AppHandle& app, const AuthState& state) { app.Emit(kChangedEvent, AuthStateJson(state)); }

void EmitAuthError(services::AppHandle& app, std::string_view message) {
  app.Emit(kErrorEvent, base::JsonText(message));
}

}  // namespace qm::shell::auth
