// The main window's start-up placement on GTK 3: its monitor's work area and
// scale factor (GDK gives logical sizes; they are made physical for the fit
// and logical again for GTK), the fit applied, then the window shown and
// focused. Wayland ignores the move. Main thread.
#pragma once

#include <optional>

#include "shell/run/Fit.h"

typedef struct _GtkWindow GtkWindow;

namespace qm::shell::run {

// The fit for `window` (realized) on its current monitor; nothing without a
// monitor.
std::optional<FitResult> FitFor(GtkWindow* window);
// Applies FitFor when there is a monitor, then shows and focuses the window.
void FitAndShow(GtkWindow* window);

}  // namespace qm::shell::run
