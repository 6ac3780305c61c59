/*
 * Turns a URL into one of two actions and carries it out. HandleDeepLink parses with ReadDeepLink,
 * shows the window and, for a callback, moves the parsed fields into SpawnCallbackTask, which
 * finishes the login on the command pool while the caller goes on. The task holds references to
 * the app, the manager and its logins, so these must outlive it.
 */
#include "shell/auth/DeepLink.h"

#include <string>
#include <utility>

#include "shell/auth/Manager.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Threads.h"
#include "shell/base/Url.h"
#include "shell/logging/Log.h"

namespace qm::shell::auth {
std::optional<DeepLinkAction> ReadDeepLink(std::string_view text) {
  auto url = base::Url::Parse(text);
  if (!url || url->scheme() != "quillmere" || !url->host()) return std::nullopt;
  std::string path = url->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string& host = *url->host();
  if (host == "auth" && path == "/callback") {
    DeepLinkAction action{DeepLinkAction::Kind::Callback, {}};
    // A callback without a query is still an action, with its fields left at their defaults;
    // judging them is left to CompleteBrowserLogin.
    if (url->query()) {
      for (auto& [name, value] : base::ParseFormUrlEncoded(*url->query())) {
        if (name == "code") action.callback.code = std::move(value);
        if (name == "state") action.callback.state = std::move(value);
        if (name == "error") action.callback.error = std::move(value);
      }
    }
    return action;
  }
  if (host == "open" && path.empty()) return DeepLinkAction{DeepLinkAction::Kind::Open, {}};
  return std::nullopt;
}

void ShowMainWindow(services::AppHandle& app) { app.ShowMain(); }

void HandleDeepLink(services::AppHandle& app, AuthManager& manager, std::string_view url) {
  auto action = ReadDeepLink(url);
  if (!action) {
    logging::Log(logging::Level::Warn, kDeepLinkTarget, "ignored unsupported deep link");
    return;
  }
  ShowMainWindow(app);
  if (action->kind == DeepLinkAction::Kind::Callback) SpawnCallbackTask(app, manager, std::move(action->callback));
}

void SpawnCallbackTask(services::AppHandle& app, AuthManager& manager, BrowserLoginCallback callback) {
  BrowserLogins& logins = manager.browser_logins();
  // Counted before the post, so a task still waiting in the pool's queue is already included.
  logins.TaskStarted();
  base::CommandPool().Post([&app, &manager, &logins, callback = std::move(callback)] {
    base::RunGuarded([&] { CompleteBrowserLogin(manager, app, callback); });
    logins.TaskEnded();
  });
}

void AuthManager::HandleDeepLink(std::string_view url) { auth::HandleDeepLink(app(), *this, url); }

}  // namespace qm::shell::auth
