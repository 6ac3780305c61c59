// The application handle the subsystems hold: front-end events and the main
// window. The webview host implements it; NullAppHandle does nothing.
#pragma once

#include <string_view>

#include "shell/base/Json.h"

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
};

class NullAppHandle final : public AppHandle {
 public:
  void Emit(std::string_view, const base::Json&) override {}
  void ShowMain() override {}
  void HideMain() override {}
};

}  // namespace qm::shell::services
