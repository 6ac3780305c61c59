/*
 * Runs the application window: a GTK window around one WebKit view, with two URI schemes that
 * serve the application's pages and local assets. Messages from the page enter through OnMessage,
 * which passes them to a command or a facility and answers through a reply sink. Whatever goes to
 * the page (replies, events, channel messages), and showing or hiding the window, passes through
 * one queue that is filled by Post and drained on the GTK main loop, which keeps the order of
 * sending. The shared State outlives callbacks still in flight, and the destructor marks it dead
 * before it takes the widgets apart.
 */
#include "shell/webview/Host.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "shell/app/Permissions.h"
#include "shell/app/Serve.h"
#include "shell/base/JsonReader.h"
#include "shell/commands/Decode.h"
#include "shell/commands/Dispatcher.h"
#include "shell/commands/Reply.h"
#include "shell/logging/Log.h"
#include "shell/webview/Bridge.h"

namespace qm::shell::webview {
namespace {

constexpr std::string_view kTarget = "quillmere_desk_lib::webview";
// The width of the native resize band along the undecorated window's edges.
constexpr int kResizeBand = 6;

bool OnAppOrigin(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  return u.starts_with(std::string(app::kAppOrigin) + "/") || u == app::kAppOrigin;
}

// The path of a request URI of `origin` (query and fragment removed).
std::string RequestPath(std::string_view uri, std::string_view origin) {
  // Cuts by length without comparing, so callers check the origin first. The min keeps substr from
  // throwing on a URI shorter than the origin. "/a/b?x#y" after the origin gives "/a/b"; percent
  // escapes stay as they are.
  std::string_view rest = uri.substr(std::min(uri.size(), origin.size()));
  const std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest);
}

void FinishWithBytes(WebKitURISchemeRequest* request, const std::string& body, const std::string& type, int status,
                     const std::optional<std::string>& policy) {
  // Copies the body, so the caller's string may go away while WebKit is still reading the stream.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes over `headers`, which is why they are missing from the unrefs below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Held by Host and, while a drain is pending, by its idle source. `mutex` guards the outbox,
// `drain_scheduled` and `alive`; the widgets and the remaining fields belong to the main thread.
struct Host::State : std::enable_shared_from_this<Host::State> {
  HostOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  JSCContext* js = nullptr;  // makes the reply values
  // Set by the window's "destroy" signal. From then on scripts and show or hide jobs do nothing,
  // and the destructor does not destroy the window again.
  bool closed = false;

  // The last button press on the view, for a window move.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  // Kept because window.startDragging arrives later as a script message, with no GDK event at
  // hand, while GTK wants the button, root position and time of the press. Empty until the first
  // press.
  std::optional<Press> last_press;
  std::vector<std::shared_ptr<services::ChannelSender>> resize_channels;

  // What goes to the page, in the order it was sent, run on the main thread.
  std::mutex mutex;
  std::deque<std::function<void()>> outbox;
  // True from the Post that adds the idle source until Drain finds the queue empty, so one source
  // at a time serves the queue.
  bool drain_scheduled = false;
  // Cleared by Host's destructor under the mutex. Jobs posted later are dropped.
  bool alive = true;

  // May be called from any thread. Three posts before the loop gets to run add one idle source,
  // and its Drain runs the three jobs in order.
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!alive) return;
      outbox.push_back(std::move(job));
      // The drain already pending or running will take this job. Drain clears the flag under the
      // same lock in which it saw the queue empty, so a job cannot be left behind without a drain.
      if (drain_scheduled) return;
      drain_scheduled = true;
    }
    // Always through the main loop, even from the main thread: the queue
    // keeps the order.
    auto* self = new std::shared_ptr<State>(shared_from_this());
    // The idle source owns the heap-allocated shared pointer, and its destroy callback frees it
    // once the source is removed. That keeps State alive through Drain even if Host goes
    // meanwhile.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<State>*>(data))->Drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }

  // Takes one job at a time and releases the lock before running it, because a job may call Post,
  // which locks the same non-recursive mutex. Jobs added meanwhile are run in this same pass.
  void Drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // `alive` is looked at again before the next job, so a Host destroyed by a job ends the
        // loop, and what is left is discarded.
        if (outbox.empty() || !alive) {
          drain_scheduled = false;
          outbox.clear();
          return;
        }
        job = std::move(outbox.front());
        outbox.pop_front();
      }
      job();
    }
  }

  // Runs in the default script world, the page's own, where the injected script defined
  // __quillmereDeliver. No callback is given, so a script error in the page is not reported back.
  void RunScript(const std::string& script) {
    if (!view || closed) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // The page's channels: messages posted in order to the page.
  class PageChannels final : public services::Page {
   public:
    explicit PageChannels(std::weak_ptr<State> state) : state_(std::move(state)) {}
    // The id is not checked here. For a number the page does not know, the delivery script does
    // nothing.
    std::shared_ptr<services::ChannelSender> Channel(std::uint32_t id) override {
      return std::make_shared<Sender>(state_, id);
    }

   private:
    class Sender final : public services::ChannelSender {
     public:
      Sender(std::weak_ptr<State> state, std::uint32_t id) : state_(std::move(state)), id_(id) {}
      // The script text is built on the calling thread, and just the evaluation waits for the main
      // loop. Once State is gone, the message is dropped without an error.
      void Send(const base::Json& message) override {
        auto state = state_.lock();
        if (!state) return;
        std::string script = ChannelScript(id_, commands::ReplyJson(message));
        // The job holds a weak pointer because the queue is part of State: a shared one would make
        // State own itself for as long as the job waits.
        std::weak_ptr<State> weak = state;
        state->Post([weak, script = std::move(script)] {
          if (auto s = weak.lock()) s->RunScript(script);
        });
      }

     private:
      std::weak_ptr<State> state_;
      std::uint32_t id_;
    };
    std::weak_ptr<State> state_;
  };

  // Answers a script message through its reply, on the main thread.
  commands::AnswerSink ReplySink(WebKitScriptMessageReply* reply) {
    // The signal lends the reply for the length of its handler. This reference keeps it until the
    // answer comes, and the holder's deleter gives it back.
    webkit_script_message_reply_ref(reply);
    auto holder = std::shared_ptr<WebKitScriptMessageReply>(reply, [](WebKitScriptMessageReply* r) {
      // Unref on the main thread only.
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
        webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(p));
        return G_SOURCE_REMOVE;
      }, r, nullptr);
    });
    std::weak_ptr<State> weak = shared_from_this();
    // The sink may be called from any thread: it just builds the envelope there, and the job it
    // posts touches the JavaScript context on the main thread. After Host is gone the answer is
    // dropped.
    return [weak, holder](commands::Answer answer) {
      auto state = weak.lock();
      if (!state) return;
      std::string envelope = Envelope(answer.ok, answer.json);
      std::weak_ptr<State> owner = state;
      state->Post([owner, holder, envelope = std::move(envelope)] {
        auto s = owner.lock();
        if (!s) return;
        // The envelope travels as a string value, not as an object, since the page's script runs
        // JSON.parse on it.
        JSCValue* value = jsc_value_new_string(s->js, envelope.c_str());
        webkit_script_message_reply_return_value(holder.get(), value);
        g_object_unref(value);
      });
    };
  }

  // Even an immediate refusal goes through the queue, so it reaches the page after events and
  // channel messages posted before it.
  void Answer(WebKitScriptMessageReply* reply, bool ok, const std::string& json) {
    ReplySink(reply)(commands::Answer{ok, json});
  }

  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Asked for every message, because the view's address can change after the bridge was set up.
    if (!OnAppOrigin(webkit_web_view_get_uri(view))) {
      Answer(reply, false, base::CompactJson(base::JsonText("The shell answers only the application's own pages")));
      return;
    }
    gchar* text = jsc_value_to_string(value);
    // Nesting beyond the readers' bound is refused: copying such a tree
    // would recurse once per level.
    bool too_deep = false;
    const base::Json::parser_callback_t bounded = [&too_deep](int depth, base::Json::parse_event_t, base::Json&) {
      // Once the flag is set, the callback rejects all that follows, so the parser drops it
      // instead of building the tree. The flag is tested below, because the parse result alone
      // would not tell depth from other trouble.
      if (depth > static_cast<int>(base::JsonReadOptions{}.max_depth)) too_deep = true;
      return !too_deep;
    };
    // With exceptions off, a syntax error yields a discarded value. That is not an object, so it
    // ends as "Malformed bridge message", as does a null text.
    base::Json message = base::Json::parse(text ? text : "", bounded, false);
    g_free(text);
    if (too_deep || !message.is_object() || !message.contains("name") || !message["name"].is_string()) {
      Answer(reply, false, base::CompactJson(base::JsonText("Malformed bridge message")));
      return;
    }
    const auto kind_member = message.find("kind");
    // A missing or non-string kind becomes an empty string, matches neither branch and ends in the
    // malformed answer at the bottom.
    const std::string kind = kind_member != message.end() && kind_member->is_string() ? kind_member->get<std::string>() : "";
    const std::string name = message["name"];
    base::Json args = message.contains("args") ? message["args"] : base::Json::object();
    if (kind == "invoke") {
      // Lets the command turn channel ids from its arguments into senders to this page.
      auto page = std::make_shared<PageChannels>(weak_from_this());
      commands::ReplyHandle handle(name, ReplySink(reply));
      // On success nothing is sent here: the command answers through its handle, possibly later
      // and from another thread. False means an unknown name, answered through a sink of its own
      // because the first one went into the handle.
      if (!commands::Invoke(name, std::move(args), page, std::move(handle))) {
        Answer(reply, false, base::CompactJson(base::JsonText(commands::NotFoundSentence(name))));
      }
      return;
    }
    if (kind == "facility") {
      // Unlike a command, a facility runs to its end here on the main thread, so a slow one holds
      // up the window.
      const auto outcome = Facility(name, args);
      Answer(reply, outcome.ok(), outcome.ok() ? commands::ReplyJson(outcome.value())
                                               : base::CompactJson(base::JsonText(outcome.error())));
      return;
    }
    Answer(reply, false, base::CompactJson(base::JsonText("Malformed bridge message")));
  }

  // The allow table decides first, then come the window and opener operations handled here, and
  // last the bodies in `options.facilities`. A registered body with the name of a built-in
  // operation is therefore not reached.
  base::Result<base::Json> Facility(const std::string& op, const base::Json& args) {
    const app::Caller caller{options.context->window.label, OnAppOrigin(webkit_web_view_get_uri(view))};
    const auto decided = app::DecideFacilityCall(app::MainAllowTable(), op, caller, args);
    if (!decided) return base::Fail(decided.error());
    GtkWindow* w = GTK_WINDOW(window);
    if (op == "window.close") {
      // Acts like the title bar's close button: GTK sends a delete-event, which a handler can
      // still refuse.
      gtk_window_close(w);
      return base::Json(nullptr);
    }
    if (op == "window.minimize") {
      gtk_window_iconify(w);
      return base::Json(nullptr);
    }
    if (op == "window.toggleMaximize") {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return base::Json(nullptr);
    }
    if (op == "window.isMaximized") return base::Json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (op == "window.startDragging") {
      if (!last_press) return base::Fail("No button press to drag the window from");
      gtk_window_begin_move_drag(w, static_cast<gint>(last_press->button), last_press->x_root, last_press->y_root,
                                 last_press->time);
      return base::Json(nullptr);
    }
    if (op == "window.onResized") {
      // Channel 3 arrives as the text "qm-channel:3". A missing or unreadable marker fails the
      // call and registers nothing.
      const auto marker = args.is_object() && args.contains("channel") ? commands::ParseChannelMarker(args["channel"])
                                                                        : std::nullopt;
      if (!marker) return base::Fail("window.onResized needs a channel");
      resize_channels.push_back(PageChannels(weak_from_this()).Channel(*marker));
      return base::Json(nullptr);
    }
    if (op == "opener.openUrl") {
      const std::string url = args["url"];
      // A function set in the options replaces the desktop's default handler.
      const base::Status opened = options.open_url ? options.open_url(url) : OpenWithGio(url);
      if (!opened) return base::Fail(opened.error());
      return base::Json(nullptr);
    }
    const auto body = options.facilities.find(op);
    // Reached when the allow table permits an operation that nobody supplied a body for.
    if (body == options.facilities.end()) return base::Fail(op + " is not built yet.");
    return body->second(args);
  }

  static base::Status OpenWithGio(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return base::Done{};
    // The message is copied before the error that owns it is freed.
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return base::Fail(std::move(text));
  }

  void ServeApp(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The handler is registered for the whole scheme, so a URI with another host also lands here
    // and is answered as not found.
    if (!OnAppOrigin(uri.c_str())) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const app::AppResponse r = app::ServeAppRequest(*options.context, RequestPath(uri, app::kAppOrigin));
    FinishWithBytes(request, r.body, r.content_type, r.status, r.policy);
  }

  // Host, path and read are tried in turn. The first to fail sets `failure`, which skips the later
  // steps, so there is one place that logs and refuses.
  void ServeAsset(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = std::string(app::kAssetOrigin) + "/";
    std::optional<std::string> failure;
    if (!uri.starts_with(origin)) failure = "unknown host";
    base::Result<std::string> path = base::Fail("");
    if (!failure) {
      path = options.scope->Resolve(RequestPath(uri, app::kAssetOrigin));
      if (!path) failure = path.error();
    }
    gchar* contents = nullptr;
    gsize length = 0;
    // The order of the condition matters: the path has a value just when no failure is set. A
    // failed read leaves `contents` null, so the refusal below has nothing to free.
    if (!failure && !g_file_get_contents(path.value().c_str(), &contents, &length, nullptr)) failure = "unreadable";
    if (failure) {
      logging::Log(logging::Level::Debug, kTarget, "asset request {} refused: {}", uri, *failure);
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, failure->c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Built with the length, because an image or other binary file may hold zero bytes.
    const std::string body(contents, length);
    g_free(contents);
    FinishWithBytes(request, body, std::string(app::ContentType(path.value())), 200, std::nullopt);
  }

  // TRUE tells WebKit that the decision was made here, FALSE leaves it to the default handling.
  // Navigation within the application's origin and response decisions take the default path.
  gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      logging::Log(logging::Level::Warn, kTarget, "a new window was refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (OnAppOrigin(uri)) return FALSE;
    logging::Log(logging::Level::Warn, kTarget, "navigation to {} refused", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returns TRUE just when a resize starts. Otherwise the press goes on to the page, so clicks
  // inside the band are the ones the page does not see. The extra events GDK sends for double
  // clicks are passed over.
  gboolean ButtonPress(GdkEventButton* event) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded before the filters below, so any button counts and a drag can also start from a
    // maximized window.
    last_press = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
    if (event->button != 1 || gtk_window_is_maximized(GTK_WINDOW(window))) return FALSE;
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    // In a view 800 wide with a band of 6, x below 6 is the left edge and x from 794 up is the
    // right one. The height is treated alike.
    const bool left = event->x < kResizeBand, right = event->x >= width - kResizeBand;
    const bool top = event->y < kResizeBand, bottom = event->y >= height - kResizeBand;
    if (!(left || right || top || bottom)) return FALSE;
    // Top and bottom are tested first and then split by left and right, which gives the corners: x
    // 2, y 3 is the north-west corner, x 400, y 3 the plain north edge.
    const GdkWindowEdge edge = top    ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                               : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                               : left   ? GDK_WINDOW_EDGE_WEST
                                        : GDK_WINDOW_EDGE_EAST;
    gtk_window_begin_resize_drag(GTK_WINDOW(window), edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  // Runs for each configure-event, and those come for moves as well, so a listener may get the
  // same size again.
  void Resized(int width, int height) {
    for (const auto& channel : resize_channels) channel->Send({{"width", width}, {"height", height}});
  }
};

namespace {

bool HasRenderNode() {
  std::error_code error;
  // With the error code, a missing /dev/dri gives an empty range instead of an exception, and the
  // answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool InitToolkit() {
  // Prefers X11 and falls back to whatever else GDK offers. It has an effect only before GTK is
  // initialized, hence the order.
  gdk_set_allowed_backends("x11,*");
  // Returns false when no display can be opened, where gtk_init would end the process.
  return gtk_init_check(nullptr, nullptr);
}

// Builds from the inside out: the web context with its schemes, the content manager with the
// bridge script, the view that needs both, and the window around it. No page is loaded until Load
// is called.
Host::Host(HostOptions options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  const app::WindowConfig& config = s.options.context->window;

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", s.options.data_dir.c_str(), "base-cache-directory",
      (s.options.data_dir + "/cache").c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  for (std::string_view scheme : {app::kAppScheme, app::kAssetScheme}) {
    const std::string name(scheme);
    // Secure keeps these schemes from being treated as insecure content, and CORS-enabled allows
    // requests between them, since pages and assets have different origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  std::weak_ptr<State> weak = state_;
  // The web context can outlive State, so the handler gets a weak pointer. Each scheme has its own
  // heap copy because each registration deletes the one it was given.
  auto* app_weak = new std::weak_ptr<State>(weak);
  webkit_web_context_register_uri_scheme(
      s.context, std::string(app::kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) state->ServeApp(request);
      },
      app_weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  auto* asset_weak = new std::weak_ptr<State>(weak);
  webkit_web_context_register_uri_scheme(
      s.context, std::string(app::kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) state->ServeAsset(request);
      },
      asset_weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });

  s.js = jsc_context_new();
  s.content = webkit_user_content_manager_new();
  const std::string allow = std::string(app::kAppOrigin) + "/*";
  // The list ends with a null pointer. With it and the top-frame flag, frames inside a page and
  // pages of other origins do not get the bridge.
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string source(BridgeScript());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, handler.c_str(), nullptr);
  g_signal_connect(s.content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     // The signal handlers hold a plain pointer to State, so the destructor has to
                     // disconnect them. TRUE tells WebKit that the reply will be given, which may
                     // happen after this handler returns.
                     static_cast<State*>(data)->OnMessage(value, reply);
                     return TRUE;
                   }),
                   &s);

  // Both properties can be set only at construction, hence g_object_new.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                        s.content, nullptr));
  // Turns the floating reference into one of our own, so the view object still exists after its
  // window was destroyed and the destructor can release it.
  g_object_ref_sink(s.view);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Without a render node the accelerated path draws nothing on X11
  // (Xvfb, remote and virtual displays): the view renders in software there.
  if (!HasRenderNode()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(s.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     return static_cast<State*>(data)->DecidePolicy(decision, type);
                   }),
                   &s);
  // Returning no widget refuses the new window here too, should a request get as far as "create".
  g_signal_connect(s.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(s.view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     return static_cast<State*>(data)->ButtonPress(event);
                   }),
                   &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(s.window);
  GtkWindow* w = GTK_WINDOW(s.window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_default_size(w, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GList* icons = nullptr;
  for (const std::string& png : s.options.context->icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // A PNG that does not decode is skipped and the others are still used. The pixbuf belongs to
    // the loader, so it gets a reference of its own before the loader is released.
    if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    }
    if (loader) g_object_unref(loader);
  }
  if (icons) {
    gtk_window_set_icon_list(w, icons);
    // The window keeps its own references to the icons, so the list and ours can go.
    g_list_free_full(icons, g_object_unref);
  } else {
    logging::Log(logging::Level::Warn, kTarget, "the window has no default icon");
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  gtk_widget_show(GTK_WIDGET(s.view));
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<State*>(data)->closed = true;
                   }),
                   &s);
  g_signal_connect(s.window, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                     static_cast<State*>(data)->Resized(event->width, event->height);
                     return FALSE;
                   }),
                   &s);
  // Created hidden: the X window exists, unmapped, until setup shows it.
  gtk_widget_realize(s.window);
}

// The order counts. First the queue is shut, so that no further job touches the widgets; then the
// handlers holding a plain pointer to State are disconnected; then the window is destroyed, unless
// the user's close already did that; the references go last.
Host::~Host() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.alive = false;
    s.outbox.clear();
  }
  g_signal_handlers_disconnect_by_data(s.content, &s);
  g_signal_handlers_disconnect_by_data(s.view, &s);
  g_signal_handlers_disconnect_by_data(s.window, &s);
  if (!s.closed) gtk_widget_destroy(s.window);
  g_object_unref(s.window);
  g_object_unref(s.view);
  g_object_unref(s.content);
  g_object_unref(s.context);
  g_object_unref(s.js);
}

// The configured url is relative: index.html becomes the origin, a slash and index.html, which
// ServeApp then answers.
void Host::Load() {
  const std::string uri = std::string(app::kAppOrigin) + "/" + state_->options.context->window.url;
  webkit_web_view_load_uri(state_->view, uri.c_str());
}

GtkWindow* Host::window() const { return GTK_WINDOW(state_->window); }
WebKitWebView* Host::view() const { return state_->view; }

// May be called from any thread. The payload is turned into text before this returns, so the
// caller may change it afterwards.
void Host::Emit(std::string_view event, const base::Json& payload) {
  std::string script = EventScript(event, commands::ReplyJson(payload));
  std::weak_ptr<State> weak = state_;
  state_->Post([weak, script = std::move(script)] {
    if (auto s = weak.lock()) s->RunScript(script);
  });
}

std::shared_ptr<services::Page> Host::Page() const { return std::make_shared<State::PageChannels>(state_); }

// Queued like the events, so an event emitted before this call reaches the page before the window
// appears. A window already destroyed is left alone.
void Host::ShowMain() {
  std::weak_ptr<State> weak = state_;
  state_->Post([weak] {
    auto s = weak.lock();
    if (!s || s->closed) return;
    // A minimized window is restored and a hidden one mapped before present raises it and asks for
    // the focus.
    gtk_window_deiconify(GTK_WINDOW(s->window));
    gtk_widget_show(s->window);
    gtk_window_present(GTK_WINDOW(s->window));
  });
}

// Hides without destroying, so the page keeps running and ShowMain brings it back as it was.
void Host::HideMain() {
  std::weak_ptr<State> weak = state_;
  state_->Post([weak] {
    auto s = weak.lock();
    if (s && !s->closed) gtk_widget_hide(s->window);
  });
}

std::optional<base::Json> Host::PluginSettings() const { return state_->options.context->facilities; }

}  // namespace qm::shell::webview
