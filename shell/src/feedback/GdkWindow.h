// The main window's monitors, current monitor and inner size through GDK,
// read on the thread of the default main context (the window's).
#pragma once

#include <chrono>
#include <functional>

#include "shell/feedback/Builder.h"

typedef struct _GtkWindow GtkWindow;

namespace qm::shell::feedback {

// Reads the facts of `window` (none when it is null); call on its thread.
std::optional<WindowFacts> ReadGdkWindow(GtkWindow* window);

// A source that asks the thread running the default main context for the window
// `main_window` gives there (null: no main window) and waits up to `wait`;
// past it nothing is read.
WindowSource GdkWindowSource(std::function<GtkWindow*()> main_window,
                             std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace qm::shell::feedback
