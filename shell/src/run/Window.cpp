/*
 * Places the main window on its monitor before it is first shown. Measure gathers work area,
 * window size and frame in physical pixels, FitMainWindow computes the fit from them, and
 * FitAndShow turns the result back into GTK's logical units. The window must be realized first, or
 * there is nothing to measure.
 */
#include "shell/run/Window.h"

#include <gtk/gtk.h>

#include <cmath>

namespace qm::shell::run {
namespace {

struct Monitor {
  FitInput input;
  int scale = 1;
};

// Gives nothing for an unrealized window, which has no GdkWindow yet, or when GDK names no
// monitor.
std::optional<Monitor> Measure(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) return std::nullopt;
  Monitor m;
  m.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(window, &inner_w, &inner_h);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  // Negative sizes become 0 before the unsigned cast; at scale 2, 960 logical becomes 1920. The
  // origin below is not clamped and keeps its sign.
  const auto physical = [&](int logical) { return static_cast<std::uint32_t>(std::max(0, logical) * m.scale); };
  m.input.work_origin = {std::int64_t{work.x} * m.scale, std::int64_t{work.y} * m.scale};
  m.input.work_size = {physical(work.width), physical(work.height)};
  m.input.scale = m.scale;
  m.input.inner = {physical(inner_w), physical(inner_h)};
  // An unmapped window has no frame yet: its extents are its own size.
  m.input.outer = {std::max(physical(frame.width), m.input.inner.width),
                   std::max(physical(frame.height), m.input.inner.height)};
  return m;
}

// Rounds down, so 1081 physical at scale 2 gives 540, and caps at G_MAXINT before narrowing to
// int.
int Logical(std::uint64_t physical, int scale) { return static_cast<int>(std::min<std::uint64_t>(physical / scale, G_MAXINT)); }

}  // namespace

std::optional<FitResult> FitFor(GtkWindow* window) {
  const auto m = Measure(window);
  if (!m) return std::nullopt;
  return FitMainWindow(m->input);
}

void FitAndShow(GtkWindow* window) {
  // Without a measurement the window keeps its size and place but is still shown below.
  if (const auto m = Measure(window)) {
    const FitResult fit = FitMainWindow(m->input);
    GdkGeometry hints{};
    hints.min_width = Logical(fit.min_inner.width, m->scale);
    hints.min_height = Logical(fit.min_inner.height, m->scale);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_resize(window, Logical(fit.inner.width, m->scale), Logical(fit.inner.height, m->scale));
    gtk_window_move(window, static_cast<int>(fit.outer_position.x / m->scale),
                    static_cast<int>(fit.outer_position.y / m->scale));
  }
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

}  // namespace qm::shell::run
