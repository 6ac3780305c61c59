/*
 * Starts xdg-open detached from the shell's streams, descriptors and session, then reports how it
 * ended if that happens soon enough. Open spawns the child, a detached thread reaps it and
 * delivers its wait status through a promise, and Open waits on the matching future for at most
 * wait_. The thread carries on after a timeout, so a slow child is still reaped.
 */
#include "shell/auth/Opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "shell/base/Files.h"

extern char** environ;

namespace qm::shell::auth {

base::Status XdgOpener::Open(const std::string& url) {
  // posix_spawnp takes mutable char pointers, so argv points into these local strings, which must
  // stay alive and unchanged until the spawn returns.
  std::string program = "xdg-open";
  std::string argument = url;
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its messages may quote the URL: they go nowhere. None of the shell's
  // descriptors reaches the browser.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor from 3 up in the child, leaving just the three streams opened above.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own, no blocked signals and SIGPIPE as the default: the
  // browser it starts outlives the shell's terminal and signal settings.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and default set above take effect only with their flags here; without them the child
  // would inherit the shell's settings.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so the return value is what
  // gets turned into text.
  if (spawned != 0) return base::Fail("xdg-open could not be started: " + base::OsErrorText(spawned));

  // Shared with the thread, which may outlive this call. A future taken from a promise does not
  // block when destroyed, so returning after the timeout does not wait for the child.
  auto status = std::make_shared<std::promise<int>>();
  std::future<int> ended = status->get_future();
  std::thread([child, status] {
    int wstatus = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR tries again.
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status->set_value(wstatus);
  }).detach();
  if (ended.wait_for(wait_) != std::future_status::ready) return base::Done{};
  const int wstatus = ended.get();
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return base::Done{};
  // An exit status has meaning only after a normal exit, so death by a signal is told apart before
  // the last line reads one.
  if (WIFSIGNALED(wstatus)) return base::Fail("xdg-open was ended by signal " + std::to_string(WTERMSIG(wstatus)));
  return base::Fail("xdg-open exited with status " + std::to_string(WEXITSTATUS(wstatus)));
}

}  // namespace qm::shell::auth
