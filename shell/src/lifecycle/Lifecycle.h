// The shell's lifecycle outside the window: the entry's installer modes, the
// start-up steps before the window (predecessor wait, launch source, the
// telemetry start), and the hooks the frame calls on window close, on the
// run's exit and when the program is started a second time.
//
// Control code on the event-loop thread; the close hook blocks it for the
// audition stop (at most 800 ms) and the engine stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"
#include "shell/lifecycle/AccountInputs.h"
#include "shell/services/Services.h"

namespace qm::shell::lifecycle {

using Args = std::vector<std::string>;  // the program path first

// ---- Entry -----------------------------------------------------------------

enum class Mode { Normal, TelemetryInstall, TelemetryUninstall, InstallVirtualMic, UninstallVirtualMic };

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRestartRequired = 3010;

// The mode `args` asks for: "--telemetry-install" or "--telemetry-uninstall"
// right after the program path, else the first later argument that begins
// with "--" and contains "virtual-mic" ("--install-virtual-mic" or
// "--uninstall-virtual-mic"; any other one means the normal start).
Mode SelectMode(const Args& args);
// "--silent" anywhere after the program path.
bool IsSilent(const Args& args);

struct EntryOptions {
  // Elevated means an effective uid of 0.
  std::function<uid_t()> effective_uid;  // empty: geteuid
};

// Runs the installer mode `args` asks for over the telemetry store and the
// virtual microphone of `services` and gives its exit code (0, 1 or 3010);
// none for the normal start, which has nothing to do here.
std::optional<int> RunInstallerMode(const Args& args, const services::Services& services,
                                    const EntryOptions& options = {});

// ---- Start-up before the window ---------------------------------------------

inline constexpr std::string_view kAfterPidSwitch = "--after-pid=";
inline constexpr std::chrono::milliseconds kPredecessorWait{10000};

// The first "--after-pid=<n>" of `args` whose n is an unsigned 32-bit decimal
// (an optional "+", digits only).
std::optional<std::uint32_t> PredecessorPid(const Args& args);
// Waits until process `pid` has ended, at most `bound`; at once when it
// cannot be opened. True when it ended within the bound.
bool WaitForProcessEnd(std::uint32_t pid, std::chrono::milliseconds bound = kPredecessorWait);
// The predecessor wait of the start: PredecessorPid, then WaitForProcessEnd.
void WaitForPredecessor(const Args& args, std::chrono::milliseconds bound = kPredecessorWait);

// "relaunch" (an argument of 12 or more characters beginning "--after-pid="),
// "deep_link" (the process was started with a deep link), else "normal".
std::string_view LaunchSource(const Args& args, bool started_by_deep_link);

// The telemetry start of the set-up, once per process: the store prepared
// for "app", the start event recorded, made process-wide, its uploader
// started. Failures are Warn lines; never fails.
void StartAppTelemetry(services::TelemetryStore& telemetry);

// ---- Hooks ------------------------------------------------------------------

enum class WindowEvent { CloseRequested, Other };
enum class RunEvent { Exit, Other };

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::chrono::milliseconds kAuditionStopBound{800};

// Window-event hook: the close request of window "main" hides it, sets
// APP_CLOSING, cancels the "ai." downloads, stops the audition (at most
// 800 ms), clears ENGINE_WATCHDOG_ENABLED and stops the engine, with their
// shutdown-log lines. Every other window or event: nothing.
void OnWindowEvent(services::AppHandle& app, services::Downloads& downloads, std::string_view window_label,
                   WindowEvent event);

// Run-event hook: on exit the flags again, the engine stop, "app exit" and
// the logger flushed. Other events: nothing.
void OnRunEvent(RunEvent event);

struct SecondInstanceOptions {
  // The deep-link hand-over of the started copy's arguments; empty: none.
  std::function<void(const Args& args)> deep_link;
  // The program a relaunch starts; empty: this process's executable.
  std::string executable;
};

// Single-instance hook: hands the arguments over for deep links, then, while
// the shell closes, relaunches the program to take over; otherwise shows the
// main window. `cwd` is not used.
void OnSecondInstance(services::AppHandle& app, const Args& args, std::string_view cwd,
                      const SecondInstanceOptions& options = {});

// The relaunch's arguments: `args` without the program path and without any
// "--after-pid=" argument, then "--after-pid=<self_pid>".
Args RelaunchArguments(const Args& args, pid_t self_pid);

// Starts `executable` with `arguments` (after argv[0]) so that it outlives
// this process: its own session, no death signal, no descriptor of ours but
// the standard streams, reparented away from us (nothing left to reap).
// Gives its pid, or the system's error text.
base::Result<pid_t> StartDetached(const std::string& executable, const Args& arguments);

}  // namespace qm::shell::lifecycle
