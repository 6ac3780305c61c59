// Child processes and the "job" they run in.
//
// A child is started from an argument vector (never through a shell) with a
// chosen environment, working folder and standard streams. It starts in a
// process group of its own and gets SIGKILL when this process ends: the
// death signal is set from one spawner thread that lives as long as the
// process (the kernel sends it when the thread that started the child ends,
// so no short-lived caller thread may start children). Every descriptor of
// ours is close-on-exec; the child keeps only its three standard streams.
// Exits are tracked through a pidfd, so waits are timed and a signal never
// reaches a recycled process id. A Process dropped before its child was
// reaped hands the child to the spawner thread, which reaps it when it ends:
// no zombies are left behind.
//
// A Job groups children: ending it kills each member's process group and
// every descendant of a member found in /proc (also those that left the
// group), and the destructor ends it.
//
// Control code only: starting a child waits for the spawner thread, reads
// /proc and forks. Never call these on an audio thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qm::platform {

struct SpawnOptions {
  enum class Stream { Inherit, Null, Pipe };
  // argv[0] is the program's path; no search through PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; unset: this process's environment at the start.
  std::optional<std::vector<std::string>> env;
  // Empty: this process's working folder.
  std::string cwd;
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
};

// How a child ended: exited with `code`, or killed by `signal` (9 for a kill).
struct ExitStatus {
  bool exited = false;
  int code = 0;
  int signal = 0;
};

class Process {
 public:
  Process() = default;
  ~Process();  // closes its ends; an unreaped child is reaped by the spawner
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child. False when it could not be started (no program, not
  // executable, the working folder missing...); Error() is then the errno.
  // A Process that holds a child hands it to the spawner first.
  bool Start(const SpawnOptions& options);

  bool Started() const noexcept { return pid_ > 0; }
  pid_t Pid() const noexcept { return pid_; }
  int Error() const noexcept { return error_; }

  // Our ends of the pipes asked for (-1 otherwise); the caller takes them
  // over and closes them.
  int TakeStdin() noexcept;
  int TakeStdout() noexcept;
  int TakeStderr() noexcept;

  // True when the child has ended within `timeout` (it is not reaped).
  // Safe from several threads at once.
  bool WaitForExit(std::chrono::milliseconds timeout) const;
  // Reaps the child when it ends within `timeout`; nothing while it runs.
  // The status stays known afterwards.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Sends `sig` to the child (not its group); false once it is reaped.
  bool Signal(int sig);
  bool Kill();

 private:
  friend class Job;
  void Abandon() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int error_ = 0;
  std::optional<ExitStatus> status_;
};

class Job {
 public:
  Job() = default;
  ~Job();  // ends the job
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Starts `process` as a member of the job.
  bool Start(Process& process, const SpawnOptions& options);
  // Adds a started process. Members that ended and left no process group
  // behind are dropped first.
  void Add(const Process& process);
  // Kills every member's group and the members' descendants (SIGKILL);
  // the members' owners reap them. The job is empty afterwards.
  void End();
  std::size_t Size() const;
  // Whether `process` was added and the job has not ended since.
  bool Contains(const Process& process) const;

 private:
  struct Member {
    pid_t pid;
    int pidfd;
  };
  mutable std::mutex mutex_;
  std::vector<Member> members_;
};

// The processes below `pid` found in /proc (children, their children...).
std::vector<pid_t> DescendantsOf(pid_t pid);

}  // namespace qm::platform
