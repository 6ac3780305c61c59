// The window host (GTK 3 + WebKitGTK 4.1): the window "main" of the
// application context, its web view on the application's origin
// (quillmere-app://localhost, served from the asset store with the policy as
// a response header), the asset scheme for library files, the bridge (one
// script message handler with reply) and the facility operations of the
// allow table. The host is the application handle: events, replies and
// channel messages from any thread reach the page on the main thread in the
// order they were sent.
//
// Main thread only, except Emit, ShowMain, HideMain and the page's channels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/app/AppContext.h"
#include "shell/app/AssetScope.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/AppHandle.h"
#include "shell/services/Commands.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::shell::webview {

// A facility operation's executor, on the main thread.
using FacilityBody = std::function<base::Result<base::Json>(const base::Json& args)>;

struct HostOptions {
  const app::AppContext* context = nullptr;
  app::AssetScope* scope = nullptr;
  // The persistent website-data folder (local storage and caches).
  std::string data_dir;
  // Executors of the granted operations that other parts provide (the
  // updater's, the global shortcuts'); an absent one answers
  // "<op> is not built yet.".
  std::map<std::string, FacilityBody, std::less<>> facilities;
  // Opens an address in the default browser; GIO's default handler when
  // empty.
  std::function<base::Status(const std::string& url)> open_url;
};

// Prefers GDK's X11 backend, then initialises GTK; false without a display.
bool InitToolkit();

class Host final : public services::AppHandle {
 public:
  explicit Host(HostOptions options);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the window's entry document.
  void Load();

  GtkWindow* window() const;
  WebKitWebView* view() const;
  // The page's channels, for executors that answer through them.
  std::shared_ptr<services::Page> Page() const;

  void Emit(std::string_view event, const base::Json& payload) override;
  void ShowMain() override;
  void HideMain() override;
  std::optional<base::Json> PluginSettings() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::shell::webview
