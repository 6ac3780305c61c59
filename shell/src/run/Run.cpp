#include "shell/run/Run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/Paths.h"
#include "shell/app/AssetScope.h"
#include "shell/app/Assets.h"
#include "shell/auth/Manager.h"
#include "shell/base/Flags.h"
#include "shell/base/Panic.h"
#include "shell/base/Threads.h"
#include "shell/commands/Dispatcher.h"
#include "shell/lifecycle/Lifecycle.h"
#include "shell/logging/Log.h"
#include "shell/logging/LogFile.h"
#include "shell/paths/AppDirs.h"
#include "shell/run/App.h"
#include "shell/run/DeepLink.h"
#include "shell/run/Setup.h"
#include "shell/run/SingleInstance.h"
#include "shell/run/Wiring.h"
#include "shell/shortcuts/Shortcuts.h"
#include "shell/updater/Updater.h"
#include "shell/webview/Host.h"

namespace qm::shell::run {
namespace {

[[noreturn]] void Fatal(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(cause.size()),
               cause.data());
  std::fflush(stderr);
  logging::Flush();
  _exit(kFatalExit);
}

struct ContextJob {
  const std::function<app::AppContext()>* build;
  ContextOutcome outcome;
};

void* ContextThread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  base::NameCurrentThread(kContextThreadName);
  try {
    job->outcome.context = (*job->build)();
  } catch (...) {
    job->outcome.panic = base::DescribeException(std::current_exception());
    base::ReportPanic(job->outcome.panic);
  }
  return nullptr;
}

// The log facility: the file in the application's log folder, the toolkit's
// messages; gives the folder, or why there is none, for the start-up line.
std::string OpenLog() {
  const auto dir = logging::ResolveLogDir();
  if (!dir) return dir.error();
  const auto file = logging::OpenLogFile(dir.value());
  logging::InstallGlibLogWriter();
  if (!file) return "Cannot resolve the log folder: " + file.error();
  return dir.value();
}

// Everything the run keeps until the process ends.
struct Running {
  std::vector<std::string> argv;
  app::AppContext context;
  std::unique_ptr<App> app;
  std::unique_ptr<app::AssetScope> scope;
  std::unique_ptr<DeepLinks> deep_links;
  std::shared_ptr<updater::Updater> updater;
  std::unique_ptr<auth::AuthManager> account;
  std::optional<services::Services> services;
  std::unique_ptr<webview::Host> host;
  std::unique_ptr<InstanceGuard> instance;
};

// The host's page channels, reachable before the host is made.
class HostPage final : public services::Page {
 public:
  std::shared_ptr<services::ChannelSender> Channel(std::uint32_t id) override {
    if (host) return host->Page()->Channel(id);
    class Dropped final : public services::ChannelSender {
     public:
      void Send(const base::Json&) override {}
    };
    return std::make_shared<Dropped>();
  }
  webview::Host* host = nullptr;
};

struct SecondStart {
  Running* run;
  InstanceMessage message;
};

// A later copy's start, on the main thread.
void OnSecondStart(Running& run, const InstanceMessage& message) {
  // A closing shell shows nothing (its replacement gets the token anew).
  if (!base::APP_CLOSING.Get()) run.app->UseActivationToken(message.activation_token);
  lifecycle::SecondInstanceOptions options;
  DeepLinks* links = run.deep_links.get();
  options.deep_link = [links](const lifecycle::Args& args) { links->HandOver(args); };
  lifecycle::OnSecondInstance(*run.app, message.argv, message.cwd, options);
}

}  // namespace

ContextOutcome BuildContextOnThread(const std::function<app::AppContext()>& build) {
  ContextJob job{&build, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attr, ContextThread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    job.outcome.thread_failed = true;
    return job.outcome;
  }
  pthread_join(thread, nullptr);
  return job.outcome;
}

void RunShell(std::vector<std::string> argv) {
  // 1. A predecessor that hands over to this copy ends first; the tree an
  // update replaced goes with it.
  lifecycle::WaitForPredecessor(argv);
  updater::RemoveOldTree(updater::RunningInstallTree());
  // 2. The account client's inputs.
  auto account = lifecycle::BuildAccountInputs();
  if (!account) Fatal(lifecycle::kAccountClientFatal, account.error());

  // 4. The application context, on its own thread.
  const std::string library_dir = paths::ResolveAppDirs().library_dir;
  const ContextOutcome built = BuildContextOnThread(
      [&library_dir] { return app::BuildAppContext(app::EmbeddedAssets(), app::EmbeddedIcons(), library_dir); });
  if (built.thread_failed) Fatal("unable to create thread with 8MiB stack", "pthread_create failed");
  if (!built.context) {
    std::fputs("the generated Desk `Context` panicked during creation\n", stderr);
    std::fflush(stderr);
    _exit(kFatalExit);
  }

  // 3, 5. The facilities and hooks, in their order, as the application is
  // built.
  auto* run = new Running{};  // lives until the process ends
  run->argv = argv;
  run->context = *built.context;
  run->app = std::make_unique<App>(run->context);
  run->scope = std::make_unique<app::AssetScope>(run->context.asset_scope);
  // The managed state: the account manager.
  run->account = MakeAccountManager(std::move(account.value()));

  // Single instance: a later copy hands its start over and ends here.
  const auto role = ClaimInstance(OwnInstanceMessage(argv));
  if (!role) Fatal("error while running desk application", role.error());
  if (role.value() == InstanceRole::HandedOver) {
    std::fflush(stdout);
    _exit(0);
  }
  // The log.
  const std::string log_folder = OpenLog();
  // Deep links (their schemes from the context), the opener (GIO, in the
  // window host), the updater (its endpoints and key), the global shortcut
  // (its grabs made when the page registers its keybinds).
  run->deep_links = std::make_unique<DeepLinks>(DeepLinkSchemes(run->context.Facility("deep-link")), argv, *run->app);
  if (const auto entry = run->context.Facility("updater")) {
    auto config = updater::ConfigFromFacility(*entry, run->context.version, updater::RunningInstallTree());
    if (config) {
      run->updater = std::make_shared<updater::Updater>(std::move(config.value()));
    } else {
      logging::Log(logging::Level::Warn, logging::kShellTarget, "the updater is not configured: {}", config.error());
    }
  }
  // The command dispatcher over the program's services.
  run->services.emplace(ProgramServices(*run->app, run->account.get()));
  run->services->account.AttachApp(*run->app);
  commands::EventStream& events = ProgramEventStream(run->services->usage);
  commands::InstallDispatcher(std::make_shared<commands::Dispatcher>(
      ProgramTable(*run->services, events, run->account.get(),
                   [run]() -> GtkWindow* { return run->host ? run->host->window() : nullptr; }),
      *run->app, run->services->account));

  // The window (created hidden) and its page.
  if (!webview::InitToolkit()) Fatal("error while running desk application", "cannot open the display");
  webview::HostOptions options;
  options.context = &run->context;
  options.scope = run->scope.get();
  options.data_dir = platform::JoinPath(platform::LocalAppDataBase(), "com.orvena.quillmere/webview");
  // The updater's and the shortcuts' operations answer through the page's
  // channels, which exist once the host does.
  auto page = std::make_shared<HostPage>();
  if (run->updater) options.facilities = updater::UpdaterFacilities(run->updater, page);
  options.facilities.merge(shortcuts::ShortcutFacilities(page));
  run->host = std::make_unique<webview::Host>(std::move(options));
  page->host = run->host.get();
  run->app->Attach(run->host.get());

  auto listening = InstanceGuard::Listen([run](InstanceMessage message) {
    auto* start = new SecondStart{run, std::move(message)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<SecondStart*>(data);
          base::RunGuarded([s] { OnSecondStart(*s->run, s->message); });
          return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<SecondStart*>(data); });
  });
  if (!listening) {
    logging::Log(logging::Level::Warn, logging::kShellTarget, "later starts cannot reach this one: {}", listening.error());
  } else {
    run->instance = std::move(listening.value());
  }

  // The window hooks: a close request of "main" runs the close hook and
  // lets the window go; the end of the window ends the loop once what is
  // already queued (a later start among it) has run.
  GtkWindow* window = run->host->window();
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* r = static_cast<Running*>(data);
                     base::RunGuarded([r] {
                       lifecycle::OnWindowEvent(*r->app, r->services->downloads, r->context.window.label,
                                                lifecycle::WindowEvent::CloseRequested);
                     });
                     return FALSE;
                   }),
                   run);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     // Later starts stop being answered; the answered ones
                     // (queued at default priority) run before the quit.
                     static_cast<Running*>(data)->instance.reset();
                     g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
                       gtk_main_quit();
                       return G_SOURCE_REMOVE;
                     }, nullptr, nullptr);
                   }),
                   run);

  // Ctrl-C or a stop request closes the window as its close button does,
  // so the engine is stopped the same way.
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(signal, [](gpointer data) -> gboolean {
      gtk_window_close(static_cast<GtkWindow*>(data));
      return G_SOURCE_CONTINUE;
    }, window);
  }

  // The set-up, then the page.
  SetupApp({run->context, *run->app, *run->services, events, *run->scope, *run->deep_links, argv, log_folder});
  run->host->Load();

  // 6. The loop, then the exit hook; the process ends here.
  gtk_main();
  base::RunGuarded([] { lifecycle::OnRunEvent(lifecycle::RunEvent::Exit); });
  logging::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace qm::shell::run
