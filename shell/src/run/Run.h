// The application run: the predecessor wait, the account client's inputs,
// the facilities in their order (single instance, log, deep links, opener,
// updater, global shortcut), the account state, the command dispatcher, the
// set-up and the window hooks; the application context on a thread of its
// own; then the GTK main loop until the window is gone, and the exit hook.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/AppContext.h"
#include "shell/base/Result.h"

namespace qm::shell::run {

inline constexpr std::string_view kContextThreadName = "generated desk context creation";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// The exit code of a fatal start-up error.
inline constexpr int kFatalExit = 101;

struct ContextOutcome {
  std::optional<app::AppContext> context;
  bool thread_failed = false;  // the thread could not start
  std::string panic;           // what the builder threw
};

// Runs `build` on a thread named kContextThreadName (cut to 15 bytes) with a
// stack of 8 MiB and waits for it.
ContextOutcome BuildContextOnThread(const std::function<app::AppContext()>& build);

// The normal start; never returns.
[[noreturn]] void RunShell(std::vector<std::string> argv);

}  // namespace qm::shell::run
