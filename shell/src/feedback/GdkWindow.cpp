/*
 * Gives the feedback builder the main window's monitors and size in physical pixels. The source
 * made by GdkWindowSource is meant for a thread other than the main loop's: it queues an Ask
 * there, then blocks until the idle callback has looked up the window, run ReadGdkWindow and
 * fulfilled the promise. Called on the loop's own thread it would stall for the full wait, because
 * the callback could not run meanwhile.
 */
#include "shell/feedback/GdkWindow.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace qm::shell::feedback {
namespace {

Monitor MonitorOf(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  if (model) out.name = model;
  // GDK gives geometry in application pixels, so 1440x900 at scale 2 becomes 2880x1800. The clamp
  // precedes the cast because a negative int would wrap to a huge unsigned value; x and y stay
  // signed.
  out.width = static_cast<std::uint64_t>(std::max(0, geometry.width)) * static_cast<std::uint64_t>(scale);
  out.height = static_cast<std::uint64_t>(std::max(0, geometry.height)) * static_cast<std::uint64_t>(scale);
  out.scale_factor = scale;
  out.x = static_cast<std::int64_t>(geometry.x) * scale;
  out.y = static_cast<std::int64_t>(geometry.y) * scale;
  return out;
}

struct Ask {
  std::function<GtkWindow*()> main_window;
  std::promise<std::optional<WindowFacts>> answer;
};

}  // namespace

std::optional<WindowFacts> ReadGdkWindow(GtkWindow* window) {
  if (!window) return std::nullopt;
  WindowFacts facts;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (display) {
    std::vector<Monitor> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(MonitorOf(monitor));
    }
    facts.monitors = std::move(monitors);
    if (GdkWindow* surface = gtk_widget_get_window(widget)) {
      if (GdkMonitor* current = gdk_display_get_monitor_at_window(display, surface)) facts.current = MonitorOf(current);
    }
  }
  if (gtk_widget_get_realized(widget)) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    const auto scale = static_cast<std::uint64_t>(gtk_widget_get_scale_factor(widget));
    facts.inner_size = std::make_pair(static_cast<std::uint64_t>(std::max(0, width)) * scale,
                                      static_cast<std::uint64_t>(std::max(0, height)) * scale);
  }
  return facts;
}

WindowSource GdkWindowSource(std::function<GtkWindow*()> main_window, std::chrono::milliseconds wait) {
  return [main_window = std::move(main_window), wait]() -> std::optional<WindowFacts> {
    // The queued source owns the Ask and deletes it through its destroy notify, so the future is
    // taken before queueing and ask is not touched afterwards.
    auto* ask = new Ask{main_window, {}};
    std::future<std::optional<WindowFacts>> answer = ask->answer.get_future();
    // Always queued, so the window is read on the loop's thread only.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Ask*>(data);
          a->answer.set_value(ReadGdkWindow(a->main_window ? a->main_window() : nullptr));
          return G_SOURCE_REMOVE;
        },
        ask, [](gpointer data) { delete static_cast<Ask*>(data); });
    // After a timeout the callback may still run, and its answer goes unread. Empty facts mean
    // "unreadable", unlike the nullopt for "no window".
    if (answer.wait_for(wait) != std::future_status::ready) return WindowFacts{};
    return answer.get();
  };
}

}  // namespace qm::shell::feedback
