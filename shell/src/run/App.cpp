#include "shell/run/App.h"

#include <gtk/gtk.h>

namespace qm::shell::run {

void App::UseActivationToken(const std::string& token) {
  webview::Host* h = host();
  if (!h || token.empty()) return;
  // Kept for the window's next mapping and presentation (on X11 the user
  // time of a "_TIME" id, on Wayland the activation token).
  gtk_window_set_startup_id(h->window(), token.c_str());
}

void App::Emit(std::string_view event, const base::Json& payload) {
  if (webview::Host* h = host()) h->Emit(event, payload);
}

void App::ShowMain() {
  if (webview::Host* h = host()) h->ShowMain();
}

void App::HideMain() {
  if (webview::Host* h = host()) h->HideMain();
}

}  // namespace qm::shell::run
