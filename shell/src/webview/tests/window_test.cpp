// The real window on a private X display: hidden until shown, its title,
// size and minimum as the X server sees them, the bridge (invoke, refusals,
// events and channels in order), the served policy, refused navigation,
// dynamic imports and local storage across runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "shell/app/AppContext.h"
#include "shell/commands/Dispatcher.h"
#include "shell/services/Services.h"
#include "shell/webview/Host.h"
#include "testkit/ScratchDir.h"

#include <gdk/gdkx.h>  // last: Xlib's macros

namespace qm::shell::app {
// The tests below rely on what these pages contain: `window.pageReady`, an element with the id
// `styled`, a `window.inlineInserted` flag and the module `/chunk.js`.
const AssetStore& TestPages();
}

namespace qm::shell::webview {
namespace {

using namespace std::chrono_literals;

// One Xvfb for the whole binary, on the first free display number.
class PrivateDisplay : public ::testing::Environment {
 public:
  // A failure here fails no test: it leaves `ok` false with a reason, and the fixture skips on
  // that. The steps depend on their order, because GTK connects to the display named in the
  // environment when it initialises.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
      reason = "Xvfb is not installed";
      return;
    }
    // With `-displayfd 1` the server picks a free number itself and writes it to its standard
    // output once it can take connections. Reading that line therefore yields the number and also
    // waits for start-up; an empty line after 20 seconds counts as a failed start.
    xvfb_ = std::make_unique<qm::test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
    const std::string number = xvfb_->ReadLine(std::chrono::seconds(20));
    if (number.empty()) {
      reason = "Xvfb did not start";
      return;
    }
    // A reported number of 99 becomes ":99". Removing `WAYLAND_DISPLAY` keeps GDK from finding the
    // developer's own Wayland session.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    if (!InitToolkit()) {
      reason = "GTK could not open the display :" + number;
      return;
    }
    ok = true;
  }
  // The child is null when Xvfb is not installed. It is set even if GTK then failed to open the
  // display, so the server is stopped in that case too.
  void TearDown() override {
    if (!xvfb_) return;
    xvfb_->Kill(SIGTERM);
    xvfb_->Wait();
  }
  // Static because the fixture reads both without having the environment object at hand.
  static inline bool ok = false;
  static inline std::string reason;

 private:
  std::unique_ptr<qm::test::ChildProcess> xvfb_;
};

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// Runs the main loop until `done` or the time-out.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the deadline in each round, so one that came true during the
  // last round still counts as success. `done` may pump the loop itself, as `Loaded` does through
  // `Js`; the limit is checked only between its calls, so such a wait can run past it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Handles every source that is ready without blocking, then sleeps 2 ms, so conditions outside
    // the main loop, such as the state of the X server, are polled as well.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The extra second keeps the limit behind the condition: for 300 ms the limit is 1300 ms, so the
// wait ends by the condition.
void PumpFor(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  Pump([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
}

// The JSON of what an async function body returns in the page, or
// "error: <message>".
std::string Js(Host& host, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  // The text runs as the body of an async function, so callers may use `await` and must `return`
  // their result. The null world name selects the page's own script world, where
  // `window.pageReady` and `quillmereBridge` are visible.
  webkit_web_view_call_async_javascript_function(
      host.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          // `undefined` has no JSON form, so it gets a word of its own. Everything else is JSON,
          // which is why a returned string carries its quotes in the expectations: `return 'kept'`
          // arrives as "\"kept\"".
          gchar* json = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
          o->text = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          o->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        // Set last, after the text. The callback runs inside `Pump` on this same thread, so the
        // flag needs no lock.
        o->done = true;
      },
      &out);
  // Unquoted, so it cannot be mistaken for a page that returned the string 'timeout', which would
  // arrive with quotes.
  if (!Pump([&] { return out.done; })) return "timeout";
  return out.text;
}

// Captures standard output only; a caller that wants the error stream too adds `2>&1`. If the pipe
// cannot be opened the result is an empty string.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The GDK window exists only once the widget is realised. The first test asks for the id before
// `ShowMain`, so it depends on the host realising its window while still hidden. The id is
// decimal, a form the X tools accept.
std::string WindowId(Host& host) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(host.window()));
  return std::to_string(static_cast<unsigned long>(gdk_x11_window_get_xid(w)));
}

// The text that `import` prints is dropped; the check is that the picture file exists.
void Screenshot(Host& host, const std::string& name) {
  std::filesystem::create_directories(QM_SCREENSHOT_DIR);
  const std::string file = std::string(QM_SCREENSHOT_DIR) + "/" + name;
  Output("import -window " + WindowId(host) + " '" + file + "' 2>&1");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// A test command table: "echo" answers its value; "burst" answers at once
// and then, from a worker thread, emits the event "tick" and sends 100
// messages over its channel.
services::CommandTable TestTable() {
  services::CommandTable table;
  services::CommandEntry echo;
  echo.name = "echo";
  echo.args = {{"value", services::ArgKind::Value, false, {}}};
  echo.body = [](const services::CommandCall& call) -> base::Result<base::Json> {
    // The index is the argument's position in `args`, not its name.
    return call.args.Get<base::Json>(0);
  };
  table.push_back(echo);
  services::CommandEntry burst;
  burst.name = "burst";
  burst.args = {{"channel", services::ArgKind::Channel, false, {}}};
  burst.takes = services::kTakesApp | services::kTakesPage;
  burst.body = [](const services::CommandCall& call) -> base::Result<base::Json> {
    // The shared pointer is copied into the thread, which keeps the channel sender alive after
    // this call has returned.
    auto sender = call.args.Get<std::shared_ptr<services::ChannelSender>>(0);
    // The thread outlives the call, so it keeps the address of the application handle rather than
    // of `call`. The handle must live until the last send; the test ensures this by waiting for
    // all the messages before its host goes away.
    services::AppHandle* app = &call.app;
    std::thread([app, sender] {
      app->Emit("tick", {{"n", 1}});
      for (int i = 0; i < 100; ++i) sender->Send(i);
    }).detach();
    return base::Json("started");
  };
  table.push_back(burst);
  return table;
}

// GoogleTest builds a new fixture for each test, so every test starts with empty library and data
// folders, while several `Open` calls within one test share them.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateDisplay::ok) GTEST_SKIP() << "no X server for the window: " << PrivateDisplay::reason;
    std::filesystem::create_directories(lib_.File("library/icon"));
    testkit::WriteFile(lib_.File("library/icon/dot.svg"),
                       R"(<svg xmlns="http://www.w3.org/2000/svg" width="7" height="5"><rect width="7" height="5"/></svg>)");
    // The same picture, one level above `library/icon`. With identical bytes, only the path can
    // explain why one loads and the other is refused.
    testkit::WriteFile(lib_.File("library/top.svg"), testkit::ReadFile(lib_.File("library/icon/dot.svg")));
  }
  // The dispatcher is installed process-wide, so it would otherwise stay in place for the next
  // test, including one that opens its host without test commands.
  void TearDown() override { commands::InstallDispatcher(nullptr); }

  // The host receives plain pointers to `context_` and `scope_`, and a second call replaces both.
  // An earlier host must therefore be destroyed before `Open` is called again.
  std::unique_ptr<Host> Open(const app::AssetStore& pages, bool test_commands = true) {
    context_ = std::make_unique<app::AppContext>(app::BuildAppContext(pages, app::EmbeddedIcons(), lib_.File("library")));
    scope_ = std::make_unique<app::AssetScope>(context_->asset_scope);
    HostOptions options;
    options.context = context_.get();
    options.scope = scope_.get();
    options.data_dir = data_.File("webview");
    // Records the address instead of starting a browser, so a test can see exactly which ones got
    // through.
    options.open_url = [this](const std::string& url) -> base::Result<base::Done> {
      opened_.push_back(url);
      return base::Done{};
    };
    auto host = std::make_unique<Host>(std::move(options));
    // Installed before `Load`, so the commands are in place when the page's first script runs.
    if (test_commands) {
      const services::Services neighbours = services::DefaultServices();
      commands::InstallDispatcher(std::make_shared<commands::Dispatcher>(TestTable(), *host, neighbours.account));
    }
    host->Load();
    return host;
  }

  // `ready` is a JavaScript expression. The script is run only once loading has ended, and any
  // answer other than `true`, an error text included, just leads to another try until the
  // time-out.
  bool Loaded(Host& host, const std::string& ready = "window.pageReady === true") {
    return Pump([&] { return !webkit_web_view_is_loading(host.view()) && Js(host, "return " + ready) == "true"; });
  }

  testkit::ScratchDir lib_{"qm-webview-lib"};
  testkit::ScratchDir data_{"qm-webview-data"};
  std::unique_ptr<app::AppContext> context_;
  std::unique_ptr<app::AssetScope> scope_;
  std::vector<std::string> opened_;
};

TEST_F(WindowTest, HiddenUntilShownThenTitleSizeAndMinimum) {
  auto host = Open(app::TestPages());
  ASSERT_TRUE(Loaded(*host));
  const std::string id = WindowId(*host);
  EXPECT_NE(Output("xwininfo -id " + id).find("Map State: IsUnMapped"), std::string::npos);

  host->ShowMain();
  // Mapping is carried out by the X server some time after the request, so the state is polled,
  // with a fresh `xwininfo` each round.
  ASSERT_TRUE(Pump([&] { return Output("xwininfo -id " + id).find("IsViewable") != std::string::npos; }));
  PumpFor(300ms);
  const std::string info = Output("xwininfo -id " + id);
  EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
  const std::string props = Output("xprop -id " + id + " WM_NAME _NET_WM_NAME WM_NORMAL_HINTS _MOTIF_WM_HINTS");
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Quillmere\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 760 by 600"), std::string::npos) << props;
  std::vector<int> sizes;
  // The caller owns the list but not the pixbufs in it, hence `g_list_free` alone. The widths are
  // sorted so that the order of the icons does not matter.
  GList* icons = gtk_window_get_icon_list(host->window());
  for (GList* i = icons; i; i = i->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  g_list_free(icons);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
  Screenshot(*host, "window-test-page.png");
}

TEST_F(WindowTest, BridgeInvokesRefusesAndKeepsOrder) {
  auto host = Open(app::TestPages());
  ASSERT_TRUE(Loaded(*host));
  EXPECT_EQ(Js(*host, "return window.quillmereBridge.isDesktopShell"), "true");
  EXPECT_EQ(Js(*host, "return await quillmereBridge.invoke('echo', {value: {a: [1, 'x'], b: null}})"),
            R"({"a":[1,"x"],"b":null})");
  // The bridge rejects with a plain string, not an `Error` object, so `e` itself is the message.
  EXPECT_EQ(Js(*host, "try { await quillmereBridge.invoke('nope'); return 'resolved'; } catch (e) { return e; }"),
            "\"Command nope not found\"");
  // Two different refusals are covered in this test: this operation is not granted to the page,
  // while `updater.check` below is granted but has no executor, since `Open` fills in no
  // facilities.
  EXPECT_EQ(Js(*host, "try { await quillmereBridge.facility('window.show'); return 'resolved'; } catch (e) { return e; }"),
            "\"window.show not allowed\"");
  EXPECT_EQ(Js(*host, "return await quillmereBridge.facility('window.isMaximized')"), "false");
  EXPECT_EQ(Js(*host, "try { await quillmereBridge.facility('opener.openUrl', {url: 'https://quillmere.app/x'}); "
                      "return 'resolved'; } catch (e) { return e; }"),
            "\"Not allowed to open url https://quillmere.app/x\"");
  EXPECT_EQ(Js(*host, "return await quillmereBridge.facility('opener.openUrl', {url: 'https://quillmere.app/'})"), "null");
  // One entry only: the refused address with `/x` never reached the opener.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://quillmere.app/"});
  EXPECT_EQ(Js(*host, "try { await quillmereBridge.facility('updater.check'); return 'resolved'; } catch (e) { return e; }"),
            "\"updater.check is not built yet.\"");

  // An event from a worker thread, then 100 channel messages, in order.
  EXPECT_EQ(Js(*host, R"(
      window.arrived = [];
      await quillmereBridge.listen('tick', (e) => window.arrived.push('tick:' + e.payload.n));
      const channel = quillmereBridge.channel((m) => window.arrived.push(m));
      return await quillmereBridge.invoke('burst', {channel});)"),
            "\"started\"");
  // One event and 100 messages make 101. They come from a worker thread independently of the
  // "started" reply, so the page is polled until all are in.
  ASSERT_TRUE(Pump([&] { return Js(*host, "return window.arrived.length") == "101"; }));
  // Builds `["tick:1",0,1,...,99]`. One array collects both kinds, so the comparison also proves
  // that the event came before the channel's messages.
  std::string expected = "[\"tick:1\"";
  for (int i = 0; i < 100; ++i) {
    expected += ',';
    expected += std::to_string(i);
  }
  EXPECT_EQ(Js(*host, "return window.arrived"), expected + "]");
}

// Raw handler messages that are not the bridge's own shape are refused, the
// page and the shell both still there.
TEST_F(WindowTest, MalformedBridgeMessagesAreRefused) {
  auto host = Open(app::TestPages());
  ASSERT_TRUE(Loaded(*host));
  // The handler's reply is a string holding JSON text, and `Js` encodes it once more. The
  // expectation gets the same encoding so the two can be compared as text.
  const std::string refused = base::CompactJson(base::JsonText(R"({"ok":false,"error":"Malformed bridge message"})"));
  for (const char* text : {"not json", "[]", R"({"kind":"invoke"})", R"({"kind":"invoke","name":7})",
                           R"({"kind":5,"name":"echo"})", R"({"kind":null,"name":"echo"})",
                           R"({"kind":["invoke"],"name":"echo"})", R"({"kind":"other","name":"echo"})"}) {
    // The encoding turns each sample into a quoted JavaScript string literal, so even "not json"
    // reaches the handler as a string and does not break the script.
    EXPECT_EQ(Js(*host, "return await window.webkit.messageHandlers.quillmere.postMessage(" +
                            base::CompactJson(base::JsonText(text)) + ")"),
              refused)
        << text;
  }
  // Nesting far beyond any message is refused, not recursed into.
  EXPECT_EQ(Js(*host, "const n = 200000; return await window.webkit.messageHandlers.quillmere.postMessage("
                      "'{\"kind\":\"invoke\",\"name\":\"echo\",\"args\":{\"value\":' + '['.repeat(n) + "
                      "']'.repeat(n) + '}}')"),
            refused);
  EXPECT_EQ(Js(*host, "return await quillmereBridge.invoke('echo', {value: 3})"), "3");
}

TEST_F(WindowTest, PolicyNavigationImportsAndAssets) {
  auto host = Open(app::TestPages());
  ASSERT_TRUE(Loaded(*host));
  // The inline style applies; inline script (inserted, or a handler) does not run.
  EXPECT_EQ(Js(*host, "return document.getElementById('styled').offsetWidth"), "123");
  // Expecting `false` rather than `undefined` means the page must have set the flag itself, which
  // shows that its own script ran. The handler's flag below may never be set, so it is compared
  // with `true`.
  EXPECT_EQ(Js(*host, "return window.inlineInserted"), "false");
  EXPECT_EQ(Js(*host, "return window.handlerRan === true"), "false");
  EXPECT_EQ(Js(*host, "return (await import('/chunk.js')).answer"), "42");

  // Library pictures load from the asset scope only.
  const std::string load = R"(
      const img = new Image();
      img.src = quillmereBridge.assetUrl(path);
      return await new Promise((resolve) => { img.onload = () => resolve(img.naturalWidth); img.onerror = () => resolve('refused'); });)";
  // The path is declared in front of the shared script, which reads it as `path`. The 7 is the
  // width written into the SVG.
  EXPECT_EQ(Js(*host, "const path = " + base::CompactJson(lib_.File("library/icon/dot.svg")) + ";" + load), "7");
  EXPECT_EQ(Js(*host, "const path = " + base::CompactJson(lib_.File("library/top.svg")) + ";" + load), "\"refused\"");

  // A navigation away (and a new window) stays on the page.
  Js(*host, "location.href = 'http://127.0.0.1:9/elsewhere'; window.open('http://127.0.0.1:9/w'); return 0");
  // Navigation starts only after the script has returned, so checking at once would prove nothing.
  PumpFor(500ms);
  // What a dropped file would load.
  Js(*host, "location.href = 'file://" + lib_.File("library/top.svg") + "'; return 0");
  PumpFor(500ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(host->view())), "quillmere-app://localhost/index.html");
  EXPECT_EQ(Js(*host, "return window.pageReady"), "true");
}

TEST_F(WindowTest, LocalStorageSurvivesASecondRun) {
  {
    // The inner block destroys the first host before the second opens on the same data folder, as
    // two runs of the application would.
    auto host = Open(app::TestPages());
    ASSERT_TRUE(Loaded(*host));
    EXPECT_EQ(Js(*host, "localStorage.setItem('quillmere.test', 'kept'); return localStorage.getItem('quillmere.test')"),
              "\"kept\"");
    // WebKit writes local storage to disk in the background, so the first run is given time before
    // its host goes.
    PumpFor(1500ms);
  }
  PumpFor(500ms);
  auto host = Open(app::TestPages());
  ASSERT_TRUE(Loaded(*host));
  EXPECT_EQ(Js(*host, "return localStorage.getItem('quillmere.test')"), "\"kept\"");
}

TEST_F(WindowTest, TheEmbeddedPageStarts) {
  // No test commands here, and the readiness test is replaced: the wait page's element stands in
  // for `window.pageReady`.
  auto host = Open(app::EmbeddedAssets(), false);
  ASSERT_TRUE(Loaded(*host, "document.querySelector('.engine-wait-page') !== null"));
  host->ShowMain();
  // Gives the window time to be mapped and painted before the screenshot.
  PumpFor(800ms);
  EXPECT_EQ(Js(*host, "return document.title"), "\"Quillmere\"");
  EXPECT_EQ(Js(*host, "return document.querySelector('.engine-wait-page h1').textContent"),
            "\"Starting audio engine\"");
  Screenshot(*host, "window-wait-page.png");
}

}  // namespace
}  // namespace qm::shell::webview
