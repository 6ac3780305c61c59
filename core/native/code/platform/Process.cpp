/*
 * Starts children on one background thread, tracks their exit and kills whole process trees.
 * Process::Start queues a Spawn on the Spawner and blocks until the thread has run DoSpawn, which
 * forks and learns through a report pipe whether exec worked. The Process then owns the pid, the
 * pidfd and the pipe ends; Wait reaps the child, and Abandon passes an unreaped one back to the
 * Spawner. Job keeps its own duplicates of the pidfds, so End can kill members whose Process is
 * gone, but it leaves the reaping to others. Where no pidfd could be had, the code falls back to
 * the plain pid.
 */
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace qm::platform {
namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Resetting to -1 makes a second call on the same variable harmless; the cleanup paths below rely
// on that.
void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 3 or above (still close-on-exec), so that the
// child's dup2 onto 0-2 never overwrites a source it still needs.
int AboveStdio(int fd) noexcept {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// One start request, living on the stack of Process::Start. The spawner thread fills it in, and
// `done`, written under the Spawner's mutex, tells the caller that the results can be read.
struct Spawn {
  // In.
  const SpawnOptions* options = nullptr;
  // Out.
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  int error = 0;
  bool done = false;
};

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(pid_t parent, int report, const int (&streams)[3], char* const* argv,
                           char* const* envp, const char* cwd) {
  // A blocked signal mask and ignored signals both survive exec, so without this reset the child
  // would inherit those of the spawner thread and this process.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  // Parent and child both call setpgid, so the group exists whichever of them runs first.
  setpgid(0, 0);
  int error = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
  // This process ended before the death signal was armed.
  if (error == 0 && getppid() != parent) _exit(127);
  for (int target = 0; target < 3 && error == 0; ++target) {
    // A stream of -1 is Inherit and leaves the descriptor alone. The copy made by dup2 is not
    // close-on-exec, so it stays open in the new program while its source closes.
    if (streams[target] >= 0 && dup2(streams[target], target) < 0) error = errno;
  }
  // Whatever some code left without close-on-exec goes too.
  if (report > 3) close_range(3, static_cast<unsigned>(report - 1), 0);
  // `report` itself must stay open to carry an exec error; being close-on-exec, it vanishes when
  // exec succeeds. With report 7 the two calls close 3 to 6 and everything from 8 up; with report
  // 3 the first range would be empty and is skipped.
  close_range(static_cast<unsigned>(report + 1), ~0u, 0);
  if (error == 0 && cwd && chdir(cwd) != 0) error = errno;
  if (error == 0) {
    // execve returns only on failure, so reaching the next line means errno holds the reason.
    execve(argv[0], argv, envp);
    error = errno;
  }
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  _exit(127);
}

// Runs on the spawner thread. Everything that allocates happens before the fork, because another
// thread may hold the allocator's lock at that moment and the child's copy would never be
// released.
void DoSpawn(Spawn& s) {
  const SpawnOptions& o = *s.options;
  if (o.argv.empty() || o.argv[0].empty()) {
    s.error = EINVAL;
    return;
  }
  std::vector<char*> argv;
  // The arrays borrow the strings in `options`; they stay valid because the caller is blocked in
  // Spawner::Run until this request is done.
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int child[3] = {-1, -1, -1};
  int parent[3] = {-1, -1, -1};
  const SpawnOptions::Stream kinds[3] = {o.in, o.out, o.err};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      CloseFd(child[i]);
      CloseFd(parent[i]);
    }
  };
  for (int i = 0; i < 3 && s.error == 0; ++i) {
    if (kinds[i] == SpawnOptions::Stream::Null) {
      child[i] = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (child[i] < 0) s.error = errno;
    } else if (kinds[i] == SpawnOptions::Stream::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        s.error = errno;
        break;
      }
      // Standard input reads from the pipe; the others write into it.
      const int ours = i == 0 ? fds[1] : fds[0];
      const int theirs = i == 0 ? fds[0] : fds[1];
      // New descriptors can land on 0 to 2 when this process runs with a standard stream closed,
      // so both ends are moved up.
      child[i] = AboveStdio(theirs);
      parent[i] = AboveStdio(ours);
      if (child[i] < 0 || parent[i] < 0) s.error = EMFILE;
    }
  }
  int report[2] = {-1, -1};
  if (s.error == 0 && ::pipe2(report, O_CLOEXEC) != 0) s.error = errno;
  // The report end must be above 2 as well, or a dup2 in the child would overwrite it.
  report[1] = AboveStdio(report[1]);
  if (s.error == 0 && report[1] < 0) s.error = EMFILE;
  if (s.error != 0) {
    CloseFd(report[0]);
    CloseFd(report[1]);
    cleanup();
    return;
  }

  // Read before the fork, so the child can compare it with getppid() and notice a parent that has
  // already died.
  const pid_t self = ::getpid();
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(self, report[1], child, argv.data(), envp.data(), cwd);
  // The parent's copy of the write end has to go before the read below; while it is open, the read
  // would never see end of file.
  CloseFd(report[1]);
  for (int& fd : child) CloseFd(fd);
  if (pid < 0) {
    s.error = errno;
    CloseFd(report[0]);
    cleanup();
    return;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists when we return
  int child_error = 0;
  ssize_t n;
  do {
    // Blocks until exec closes the child's end, which gives 0 bytes, or until the child writes its
    // errno.
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  // The child has reported a failure and is exiting. It is reaped here, and s.pid stays -1, so no
  // Process ever refers to it.
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.error = child_error ? child_error : ECHILD;
    cleanup();
    return;
  }
  s.pid = pid;
  s.pidfd = PidfdOpen(pid);
  s.in = parent[0];
  s.out = parent[1];
  s.err = parent[2];
}

// The one thread that starts children (their death signal is tied to it)
// and reaps those whose Process let go of them. Lives until the process
// ends.
class Spawner {
 public:
  // The static is initialised once, so a failed Begin() is remembered and later calls return null
  // too. On success the object is never deleted, because the detached thread goes on using it.
  static Spawner* Get() {
    static Spawner* spawner = [] {
      auto* s = new Spawner;
      if (!s->Begin()) {
        delete s;
        return static_cast<Spawner*>(nullptr);
      }
      return s;
    }();
    return spawner;
  }

  // The queue holds a bare pointer to the caller's Spawn, so this must not return before `done` is
  // set.
  void Run(Spawn& s) {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(&s);
    Wake();
    done_.wait(lock, [&] { return s.done; });
  }

  // Takes over `pidfd` once it is stored; if push_back throws, the descriptor still belongs to the
  // caller.
  void Adopt(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    adopted_.push_back({pid, pidfd});
    Wake();
  }

 private:
  struct Orphan {
    pid_t pid;
    int pidfd;
  };

  bool Begin() {
    event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) return false;
    try {
      std::thread(&Spawner::Loop, this).detach();
    } catch (...) {
      CloseFd(event_);
      return false;
    }
    return true;
  }

  // The eventfd keeps a count, so a wake sent while the loop is busy makes its next poll return at
  // once. Several wakes merge into one, and the loop therefore takes the entire queue.
  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(event_, &one, sizeof one);
  }

  void Loop() {
    std::vector<Orphan> orphans;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{event_, POLLIN, 0});
      // poll ignores negative descriptors, so an orphan without a pidfd can stay in the list.
      for (const Orphan& o : orphans) fds.push_back({o.pidfd, POLLIN, 0});
      // Without a pidfd an orphan is looked at every second.
      const bool blind = std::any_of(orphans.begin(), orphans.end(), [](const Orphan& o) { return o.pidfd < 0; });
      ::poll(fds.data(), fds.size(), blind ? 1000 : -1);
      // The counter is cleared before the queues are taken. In the opposite order, a request added
      // between the two steps could lose its wake. The descriptor is non-blocking, as poll may
      // have returned for an orphan alone.
      std::uint64_t count;
      (void)!::read(event_, &count, sizeof count);

      std::deque<Spawn*> requests;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the swap happens under the lock; forking outside it lets other threads queue
        // requests and hand over children meanwhile.
        requests.swap(requests_);
        for (const Orphan& o : adopted_) orphans.push_back(o);
        adopted_.clear();
      }
      for (Spawn* s : requests) {
        DoSpawn(*s);
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the lock is released after this, the waiting caller may return and its Spawn
        // disappear, so `s` must not be touched again.
        s->done = true;
      }
      if (!requests.empty()) done_.notify_all();

      for (auto it = orphans.begin(); it != orphans.end();) {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 while the child still runs. `info` is zeroed first
        // so that si_pid tells the two cases apart. ECHILD means there is nothing left to reap,
        // and the orphan is dropped too.
        const int r = ::waitid(P_PID, static_cast<id_t>(it->pid), &info, WEXITED | WNOHANG);
        if ((r == 0 && info.si_pid == it->pid) || (r < 0 && errno == ECHILD)) {
          if (it->pidfd >= 0) ::close(it->pidfd);
          it = orphans.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  int event_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Spawn*> requests_;
  std::vector<Orphan> adopted_;
};

// Takes a pid-to-parent snapshot of /proc. It is not atomic: processes may come and go during the
// scan, and an entry that can no longer be read is skipped.
std::map<pid_t, pid_t> ReadParents() {
  std::map<pid_t, pid_t> parents;
  DIR* dir = ::opendir("/proc");
  if (!dir) return parents;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0;
    // Parsing starts after the last ')': "1234 (my (x) app) S 77" gives state S and parent 77.
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2) parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(dir);
  return parents;
}

// Inverts the map and walks it from `root`: with parents 5→1, 8→5 and 9→8, root 5 gives 8 and 9.
// The check against `found` also ends the walk if an inconsistent snapshot contains a loop.
std::vector<pid_t> Below(const std::map<pid_t, pid_t>& parents, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, ppid] : parents) children.emplace(ppid, pid);
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t p = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      if (std::find(found.begin(), found.end(), it->second) != found.end()) continue;
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

}  // namespace

std::vector<pid_t> DescendantsOf(pid_t pid) { return Below(ReadParents(), pid); }

// --- Process ---

Process::~Process() {
  Abandon();
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

// The source is left with -1 everywhere and no status, so its destructor neither closes nor hands
// over anything.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      error_(other.error_),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Abandon();
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    error_ = other.error_;
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void Process::Abandon() noexcept {
  // A known status means the child was already reaped and its pid may be in use again, so only a
  // child without one is handed over.
  if (pid_ > 0 && !status_) {
    Spawner* spawner = Spawner::Get();
    if (spawner) {
      try {
        spawner->Adopt(pid_, pidfd_);
        // The spawner owns the descriptor now; clearing it keeps the CloseFd below from closing
        // it. If Adopt throws, this line is skipped and the descriptor is closed here.
        pidfd_ = -1;
      } catch (...) {
      }
    }
  }
  CloseFd(pidfd_);
  pid_ = -1;
  status_.reset();
}

bool Process::Start(const SpawnOptions& options) {
  Abandon();
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
  error_ = 0;
  Spawner* spawner = Spawner::Get();
  if (!spawner) {
    error_ = EAGAIN;
    return false;
  }
  Spawn s;
  s.options = &options;
  spawner->Run(s);
  if (s.pid <= 0) {
    error_ = s.error ? s.error : EAGAIN;
    return false;
  }
  pid_ = s.pid;
  pidfd_ = s.pidfd;
  in_ = s.in;
  out_ = s.out;
  err_ = s.err;
  return true;
}

// The exchange leaves -1 behind, so a second call returns -1 and the destructor no longer closes
// that end.
int Process::TakeStdin() noexcept { return std::exchange(in_, -1); }
int Process::TakeStdout() noexcept { return std::exchange(out_, -1); }
int Process::TakeStderr() noexcept { return std::exchange(err_, -1); }

bool Process::WaitForExit(std::chrono::milliseconds timeout) const {
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of a series of zero-length polls.
    // After EINTR the loop comes back here and waits only for what remains.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      const int r = ::poll(&p, 1, wait);
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the exit status in place for Wait(). An error such as ECHILD counts as
      // ended.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
      if (info.si_pid == pid_) return true;
      if (wait == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
    }
  }
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  // The cached status answers repeated calls, so waitid is not called on a pid that may have been
  // reused since.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (!WaitForExit(timeout)) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  ExitStatus status;
  if (r == 0 && info.si_pid == pid_) {
    // A child that calls exit(3) gives exited true and code 3; one ended by SIGKILL gives exited
    // false and signal 9.
    if (info.si_code == CLD_EXITED) {
      status.exited = true;
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
  } else if (!(r < 0 && errno == ECHILD)) {
    return std::nullopt;  // ended but not yet waitable
  }
  // After ECHILD the status keeps its defaults (exited false, code 0, signal 0), meaning ended in
  // an unknown way.
  status_ = status;
  return status_;
}

bool Process::Signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  if (pidfd_ >= 0) return PidfdSignal(pidfd_, sig) == 0;
  return ::kill(pid_, sig) == 0;
}

bool Process::Kill() { return Signal(SIGKILL); }

// --- Job ---

Job::~Job() { End(); }

bool Job::Start(Process& process, const SpawnOptions& options) {
  if (!process.Start(options)) return false;
  Add(process);
  return true;
}

void Job::Add(const Process& process) {
  if (!process.Started()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Members that ended and left no group behind have nothing for End() to
  // kill: their descriptors go now.
  std::erase_if(members_, [](Member& m) {
    // A pidfd turns readable when its process ends. A member without one cannot be tested like
    // this and is kept.
    pollfd p{m.pidfd, POLLIN, 0};
    if (m.pidfd < 0 || ::poll(&p, 1, 0) <= 0) return false;
    // Signal 0 only asks whether the group exists. ESRCH alone means it is gone; an ended leader
    // that is not yet reaped still counts as part of it.
    if (::kill(-m.pid, 0) == 0 || errno != ESRCH) return false;
    CloseFd(m.pidfd);
    return true;
  });
  Member m{process.Pid(), -1};
  // The duplicate keeps pointing at this process after the Process has closed its own or reaped
  // the child. If it fails, the member is signalled by pid.
  if (process.pidfd_ >= 0) m.pidfd = ::fcntl(process.pidfd_, F_DUPFD_CLOEXEC, 3);
  members_.push_back(m);
}

std::size_t Job::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return members_.size();
}

bool Job::Contains(const Process& process) const {
  if (!process.Started()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(members_.begin(), members_.end(), [&](const Member& m) { return m.pid == process.Pid(); });
}

void Job::End() {
  std::vector<Member> members;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the list under the lock means a second End() finds nothing to do, and the slow
    // /proc scans run without holding up other callers.
    members.swap(members_);
  }
  if (members.empty()) return;
  auto send = [](const Member& m, int sig) {
    if (m.pidfd >= 0) {
      PidfdSignal(m.pidfd, sig);
    } else {
      ::kill(m.pid, sig);
    }
  };
  // Freeze the trees first, so nothing forks while they are looked for and
  // no child is handed to init before it is found.
  for (const Member& m : members) send(m, SIGSTOP);
  std::set<pid_t> found;
  for (int pass = 0; pass < 16; ++pass) {
    // Each pass needs a fresh snapshot, since a process may have forked before its SIGSTOP
    // arrived. If B is found in pass one and had just started C, pass two finds C and pass three
    // finds nothing new and stops. The limit of 16 bounds the work.
    const auto parents = ReadParents();
    bool grew = false;
    for (const Member& m : members) {
      for (pid_t d : Below(parents, m.pid)) {
        if (found.insert(d).second) {
          ::kill(d, SIGSTOP);
          grew = true;
        }
      }
    }
    if (!grew) break;
  }
  for (const Member& m : members) {
    // SIGKILL also ends stopped processes, so no SIGCONT is needed. The group kill after it
    // reaches processes whose parent died earlier and which no longer appear below the member.
    send(m, SIGKILL);
    ::kill(-m.pid, SIGKILL);  // the member's group
  }
  // Descendants that moved to another group are not reached by the group kill, so each one found
  // is killed by pid.
  for (pid_t d : found) ::kill(d, SIGKILL);
  for (Member& m : members) CloseFd(m.pidfd);
}

}  // namespace qm::platform
