// The running application's handle: what every subsystem holds to reach the
// page and the main window. It exists before the window and outlives it;
// without a window (before it is made, or once it is gone) events and
// window requests are dropped silently.
//
// Emit, ShowMain and HideMain from any thread; Attach and the activation
// token on the main thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "shell/app/AppContext.h"
#include "shell/services/AppHandle.h"
#include "shell/webview/Host.h"

namespace qm::shell::run {

class App final : public services::AppHandle {
 public:
  explicit App(const app::AppContext& context) : context_(context) {}

  // The window host, once made; it stays until the process ends.
  void Attach(webview::Host* host) { host_.store(host, std::memory_order_release); }
  webview::Host* host() const { return host_.load(std::memory_order_acquire); }

  // The activation token of a start handed over by a later copy: the next
  // presentation of the window uses it (main thread).
  void UseActivationToken(const std::string& token);

  void Emit(std::string_view event, const base::Json& payload) override;
  void ShowMain() override;
  void HideMain() override;
  std::optional<base::Json> PluginSettings() const override { return context_.facilities; }

 private:
  const app::AppContext& context_;
  std::atomic<webview::Host*> host_{nullptr};
};

}  // namespace qm::shell::run
