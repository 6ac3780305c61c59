// The window-close, run-exit and second-instance hooks.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "platform/Paths.h"
#include "shell/base/Flags.h"
#include "shell/base/TaskPool.h"
#include "shell/engine/AiCommands.h"
#include "shell/engine/Process.h"
#include "shell/lifecycle/Lifecycle.h"
#include "shell/logging/Log.h"

namespace qm::shell::lifecycle {
namespace {

// Runs the engine call on the pool because a direct call could not be given up; the caller waits
// at most 800 ms for it.
void StopAudition() {
  auto stop = base::CommandPool().Spawn([] { return engine::CallAiAudition(0, ""); });
  // Abandoned when the engine does not answer in time: the task ends with
  // the call, its result unread.
  (void)stop.wait_for(kAuditionStopBound);
}

// Reads exactly `size` bytes unless the pipe ends first.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is the end of the pipe. It gives false even when some bytes have arrived, so the
    // caller must not use `data` then.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void OnWindowEvent(services::AppHandle& app, services::Downloads& downloads, std::string_view window_label,
                   WindowEvent event) {
  if (window_label != kMainWindow || event != WindowEvent::CloseRequested) return;
  // Hiding comes first because the later steps block this thread, and the user should not look at
  // a frozen window meanwhile.
  app.HideMain();
  base::APP_CLOSING.Set();
  engine::WriteShutdownLog("close requested");
  for (const auto& cancelled : downloads.CancelAiDownloads()) {
    engine::WriteShutdownLog("cancel requested for " + cancelled.id);
  }
  StopAudition();
  engine::WriteShutdownLog("audition stopped");
  // Cleared before the engine stops, so that a reader of the flag already finds it off while the
  // engine goes down.
  base::ENGINE_WATCHDOG_ENABLED.Clear();
  engine::ShutdownEngine();
}

// Repeats the flags and the engine stop of OnWindowEvent, since a run can also end without a close
// request of the main window.
void OnRunEvent(RunEvent event) {
  if (event != RunEvent::Exit) return;
  base::APP_CLOSING.Set();
  base::ENGINE_WATCHDOG_ENABLED.Clear();
  engine::ShutdownEngine();
  engine::WriteShutdownLog("app exit");
  // Last, so that lines logged during the engine stop are flushed as well.
  logging::Flush();
}

// An inherited switch has to go because PredecessorPid takes the first valid one and would wait
// for the wrong process. For {"qd", "--after-pid=40", "--silent"} and pid 77 the result is
// {"--silent", "--after-pid=77"}.
Args RelaunchArguments(const Args& args, pid_t self_pid) {
  Args out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].compare(0, kAfterPidSwitch.size(), kAfterPidSwitch) != 0) out.push_back(args[i]);
  }
  out.push_back(std::string(kAfterPidSwitch) + std::to_string(self_pid));
  return out;
}

// Forks twice: the middle child ends at once and is reaped here, which orphans the grandchild that
// becomes the program. The pipe carries the pid and any error back across both forks.
base::Result<pid_t> StartDetached(const std::string& executable, const Args& arguments) {
  // Everything the children touch is prepared before the fork.
  std::vector<std::string> strings;
  strings.reserve(arguments.size() + 1);
  strings.push_back(executable);
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken only when `strings` is complete, because a later growth could move the
  // strings and leave argv dangling.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The middle child writes the grandchild's pid (or its fork's errno,
  // negated) and ends at once; the grandchild writes its errno if the exec
  // fails. Close-on-exec: a successful exec ends the pipe.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(std::strerror(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    // Saved before the closes, which may change errno.
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return base::Fail(std::strerror(error));
  }
  if (middle == 0) {
    ::close(pipe_fds[0]);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, 0);
      // A blocked signal mask and an ignored SIGPIPE both survive an exec, so they are reset here
      // or the new program would start with ours.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // No descriptor of ours but the standard streams reaches the program.
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(argv[0], argv.data());
      // Reached only when the exec failed. The descriptors were marked close-on-exec rather than
      // closed, so the pipe can still take the error.
      const int error = errno;
      (void)!::write(pipe_fds[1], &error, sizeof error);
      ::_exit(127);
    }
    const pid_t answer = child > 0 ? child : -errno;  // the pid, or the fork's errno negated
    (void)!::write(pipe_fds[1], &answer, sizeof answer);
    ::_exit(child > 0 ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  // The wait is short, as the middle child does nothing after its fork but write the answer; it
  // also leaves no zombie behind.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = -1;
  int exec_error = 0;
  const bool have_child = ReadAll(pipe_fds[0], &child, sizeof child);
  const bool exec_failed = have_child && ReadAll(pipe_fds[0], &exec_error, sizeof exec_error);
  ::close(pipe_fds[0]);
  if (!have_child) return base::Fail(std::strerror(ECHILD));
  // Undoes the negation: a fork refused with EAGAIN, 11 on Linux, arrives as -11 and is reported
  // as the text of 11.
  if (child <= 0) return base::Fail(std::strerror(-child));
  if (exec_failed) return base::Fail(std::strerror(exec_error));
  return child;
}

void OnSecondInstance(services::AppHandle& app, const Args& args, std::string_view cwd,
                      const SecondInstanceOptions& options) {
  (void)cwd;
  // Handed over before the flag is looked at, so a deep link reaches the hook whether the window
  // is shown or the program relaunched.
  if (options.deep_link) options.deep_link(args);
  if (!base::APP_CLOSING.Get()) {
    app.ShowMain();
    return;
  }
  const std::string executable = options.executable.empty() ? platform::ExecutablePath() : options.executable;
  if (executable.empty()) return;
  // Our own pid goes along so that the new copy can wait for this process to end before it carries
  // on.
  const auto started = StartDetached(executable, RelaunchArguments(args, ::getpid()));
  if (started) {
    engine::WriteShutdownLog("launch during shutdown: started PID " + std::to_string(started.value()) +
                             " to take over");
  } else {
    engine::WriteShutdownLog("launch during shutdown: relaunch failed: " + started.error());
  }
}

}  // namespace qm::shell::lifecycle
