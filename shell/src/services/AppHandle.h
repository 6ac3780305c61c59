// The application handle the subsystems hold: front-end events, the main
// window, the application configuration and the opener. The webview host
// implements it; NullAppHandle does nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::services {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits the front-end event `event` with `payload` to every window.
  virtual void Emit(std::string_view event, const base::Json& payload) = 0;
  // Shows (un-minimised, focused) or hides the window "main"; nothing when it
  // does not exist.
  virtual void ShowMain() = 0;
  virtual void HideMain() = 0;
  // The plug-in settings of the application configuration (an object of
  // entries by plug-in name, "updater" among them); nothing when the
  // configuration has none.
  virtual std::optional<base::Json> PluginSettings() const { return std::nullopt; }
  // Opens `path` with the desktop's default handler for its file:// URI
  // (GIO); the error is the handler's text.
  virtual base::Status OpenPath(const std::string& path);
};

class NullAppHandle final : public AppHandle {
 public:
  void Emit(std::string_view, const base::Json&) override {}
  void ShowMain() override {}
  void HideMain() override {}
  base::Status OpenPath(const std::string&) override { return base::Done{}; }
};

}  // namespace qm::shell::services
