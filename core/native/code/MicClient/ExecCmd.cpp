/*
 * Runs a command to its end or its time limit while collecting what it prints. ExecCmd spawns the
 * child with both output streams on one pipe, then loops: it checks for exit, checks the deadline,
 * and polls the pipe and a pidfd together, calling Drain when the pipe has data. Draining inside
 * the loop matters, because a child facing a full pipe would block and never exit.
 */
#include "ExecCmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ClientLog.h"

extern char** environ;

namespace qm::micclient {
namespace {

// Reads what is waiting; false at end of file.
bool Drain(int fd, std::string* output) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the cap are still read but dropped, so the pipe keeps emptying. With 4000 bytes
      // stored and 200 read, room is 95 and only 95 are appended.
      const std::size_t room = kMaxCmdOutput - std::min(output->size(), kMaxCmdOutput);
      output->append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN: nothing more now
  }
}

}  // namespace

std::int32_t ExecCmd(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output,
                     int* exitCode) {
  output->clear();
  if (exitCode) *exitCode = -1;
  if (argv.empty()) return -2;
  int fds[2];
  const int pr = pipe2(fds, O_CLOEXEC);
  ClientLog(u"%S:%d result:%d errorCode:%x\n", "VirtualMic_Client::ExecCmd", __LINE__, pr, pr ? errno : 0);
  if (pr != 0) return -1;
  // Drain reads until nothing is left, so on a blocking descriptor it would hang there and the
  // deadline would go unchecked.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  const int sr = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the write end must go, or the pipe would never report end of file.
  close(fds[1]);
  ClientLog(u"%S:%d result:%d errorCode:%x\n", "VirtualMic_Client::ExecCmd", __LINE__, sr == 0 ? 1 : 0, sr);
  if (sr != 0) {
    ClientLog(u"%S:%d spawn failed\n", "VirtualMic_Client::ExecCmd", __LINE__);
    close(fds[0]);
    // posix_spawn returns its error instead of setting errno; it is stored after the logging and
    // close, which may change errno themselves.
    errno = sr;
    return -2;
  }

  // The pidfd becomes readable when the child exits, which wakes poll at once. If the call fails,
  // poll skips the negative descriptor and the 100 ms cap below limits how late the exit is
  // noticed.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::int32_t result = 0;
  bool pipeOpen = true;
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ClientLog(u"%S:%d wait failed, error:0x%x\n", "VirtualMic_Client::ExecCmd", __LINE__, errno);
      result = -4;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ClientLog(u"%S:%d Process timeout after %d ms, terminating...\n", "VirtualMic_Client::ExecCmd", __LINE__,
                static_cast<int>(limit.count()));
      if (kill(-pid, SIGKILL) != 0)
        ClientLog(u"%S:%d kill failed, error:0x%x\n", "VirtualMic_Client::ExecCmd", __LINE__, errno);
      // Reaps the killed child so it does not stay a zombie, giving up after 500 tries of 10 ms,
      // about 5 s.
      for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      result = -3;
      break;
    }
    // Rounded up so that 0.4 ms left waits 1 ms; rounding down to 0 would spin until the deadline.
    const int wait =
        static_cast<int>(std::min<std::int64_t>(100, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    pollfd p[2] = {{pipeOpen ? fds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    poll(p, 2, wait);
    if (pipeOpen && (p[0].revents & (POLLIN | POLLHUP))) pipeOpen = Drain(fds[0], output);
  }
  // What it printed before it ended (a descendant may still hold the pipe).
  if (pipeOpen) Drain(fds[0], output);
  if (result == 0) {
    // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
    // gives 137. After a time-out or a failed wait, exitCode keeps its -1.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string request;
    for (const std::string& a : argv) request += (request.empty() ? "" : " ") + a;
    ClientLog(u"%S:%d\nrequest:%S \nrespond:%S\n", "VirtualMic_Client::ExecCmd", __LINE__, request.c_str(),
              output->c_str());
  }
  if (pidfd >= 0) close(pidfd);
  close(fds[0]);
  return result;
}

}  // namespace qm::micclient
