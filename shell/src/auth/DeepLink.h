// Links of the "quillmere" scheme the desktop hands the program: the
// sign-in callback quillmere://auth/callback?code=..&state=.. and
// quillmere://open, both of which bring the main window forward. Any other
// URL costs one warning that never holds the URL.
#pragma once

#include <optional>
#include <string_view>

#include "shell/auth/BrowserLogin.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::auth {

class AuthManager;

inline constexpr std::string_view kDeepLinkTarget = "quillmere_desk_lib::deep_link";

struct DeepLinkAction {
  enum class Kind { Callback, Open } kind = Kind::Open;
  BrowserLoginCallback callback;  // Callback only
  bool operator==(const DeepLinkAction&) const = default;
};

// The action of `url`: scheme "quillmere" (any case), host and path
// compared exactly after every trailing "/" is trimmed; the callback's query
// read as form-urlencoded, the last of a repeated name winning. None for
// anything else.
std::optional<DeepLinkAction> ReadDeepLink(std::string_view url);

// Brings the main window forward (un-minimised, shown, focused).
void ShowMainWindow(services::AppHandle& app);

// Acts on `url`: the window forward, then for the callback
// CompleteBrowserLogin as a task of its own; does not wait for it.
void HandleDeepLink(services::AppHandle& app, AuthManager& manager, std::string_view url);
void SpawnCallbackTask(services::AppHandle& app, AuthManager& manager, BrowserLoginCallback callback);

}  // namespace qm::shell::auth
