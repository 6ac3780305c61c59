/*
 * Runs a helper program in its various modes and checks what the platform layer's Process and Job
 * make of it: arguments, streams, exit status, signals, groups and cleanup. A test usually builds
 * SpawnOptions with Options, starts the child, takes its output pipe and reads it, then collects
 * the status with Reap. Where a pid has no Process object here, as with grandchildren, its fate is
 * read from /proc through State. Reading comes before reaping, since a child blocked on a full
 * pipe would never end. Checks for zombies and open descriptors look at the whole test process, so
 * children left over from elsewhere would disturb them.
 */
#include "platform/Process.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using qm::platform::ExitStatus;
using qm::platform::Job;
using qm::platform::Process;
using qm::platform::SpawnOptions;

namespace {

std::string Helper() { return qm::test::HelperPath("platform_process_helper"); }

SpawnOptions Options(std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {Helper()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Output is piped by default; a test that never takes it leaves the read end with the Process.
  o.out = SpawnOptions::Stream::Pipe;
  return o;
}

// What `fd` yields until its end (or 10 s); closes it.
std::string ReadAll(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in steps of 100 ms lets the loop notice the deadline even when the child stays
    // silent. A hangup also wakes poll, and the read then returns 0 and ends the loop.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// One line from `fd` (without '\n').
std::string ReadLine(int fd) {
  // Reads one byte at a time, so nothing after the newline is taken from the pipe. There is no
  // deadline: it blocks until a newline or the end.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// 'Z' for a zombie, 0 when the process is gone, else its state letter.
char State(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may contain ')', so the last one counts. In "42 (sleep) S 1" it is at index 9
  // and the state letter at 11.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

bool Dies(pid_t pid, std::chrono::milliseconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const char s = State(pid);
    // A zombie counts as dead, because an orphan is reaped by whichever process adopts it, at a
    // time this test can't control.
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Children of this process that are zombies.
int OwnZombies() {
  int count = 0;
  // Goes through all descendants, so a zombie further down would count as well.
  for (pid_t pid : qm::platform::DescendantsOf(getpid())) {
    if (State(pid) == 'Z') ++count;
  }
  return count;
}

int OpenFds() {
  // The count includes ".", ".." and the descriptor of the listing itself, so only the difference
  // between two calls means anything.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir && readdir(dir)) ++count;
  if (dir) closedir(dir);
  return count;
}

ExitStatus Reap(Process& p) {
  auto status = p.Wait(10s);
  EXPECT_TRUE(status.has_value());
  // On a timeout the failure is recorded and a default status returned, so the caller can go on
  // without touching an empty optional.
  return status.value_or(ExitStatus{});
}

}  // namespace

TEST(Process, ArgumentsEnvironmentFolderAndStreams) {
  qm::testkit::ScratchDir dir("qm-process");
  struct Case {
    const char* what;
    SpawnOptions options;
    std::string out;
  };
  SpawnOptions env = Options({"env", "QM_PROCESS_VALUE"});
  env.env = std::vector<std::string>{"QM_PROCESS_VALUE=a b;$(c)"};
  SpawnOptions bare = Options({"env", "HOME"});
  // An empty list means an empty environment; leaving env unset means the child inherits ours.
  bare.env = std::vector<std::string>{};
  SpawnOptions folder = Options({"pwd"});
  folder.cwd = dir.path();
  setenv("QM_PROCESS_INHERITED", "yes", 1);
  const Case cases[] = {
      {"argument vector, no shell", Options({"args", "a b", "\"q\"", "$HOME", "", "*"}), "a b\n\"q\"\n$HOME\n\n*\n"},
      {"given environment", env, "a b;$(c)\n"},
      {"empty environment", bare, "<unset>\n"},
      {"inherited environment", Options({"env", "QM_PROCESS_INHERITED"}), "yes\n"},
      {"working folder", folder, dir.path() + "\n"},
  };
  for (const Case& c : cases) {
    Process p;
    ASSERT_TRUE(p.Start(c.options)) << c.what << ": " << p.Error();
    // TakeStdout hands the descriptor over, and ReadAll closes it. The text is complete once the
    // child has closed its end.
    EXPECT_EQ(ReadAll(p.TakeStdout()), c.out) << c.what;
    const ExitStatus s = Reap(p);
    EXPECT_TRUE(s.exited && s.code == 0) << c.what;
  }

  // Standard input and error through pipes; exit codes.
  Process cat;
  SpawnOptions o = Options({"cat"});
  o.in = SpawnOptions::Stream::Pipe;
  ASSERT_TRUE(cat.Start(o));
  const int in = cat.TakeStdin();
  ASSERT_EQ(write(in, "hello\n", 6), 6);
  // The helper copies until end of input. Without this close it would never finish, and ReadAll
  // would run into its 10 s limit.
  close(in);
  EXPECT_EQ(ReadAll(cat.TakeStdout()), "hello\n");
  Process err;
  o = Options({"stderr", "oops"});
  o.out = SpawnOptions::Stream::Null;
  o.err = SpawnOptions::Stream::Pipe;
  ASSERT_TRUE(err.Start(o));
  // A stream that is not a pipe has no descriptor to take.
  EXPECT_EQ(err.TakeStdout(), -1);
  EXPECT_EQ(ReadAll(err.TakeStderr()), "oops");
  Process code;
  ASSERT_TRUE(code.Start(Options({"exit", "7"})));
  const ExitStatus s = Reap(code);
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 7);
  EXPECT_EQ(s.signal, 0);
}

TEST(Process, StartFailuresReportTheErrorAndLeaveNoChild) {
  Process p;
  SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_FALSE(p.Start(missing));
  // The error is already known when Start returns, so a program that can't be run is not mistaken
  // for one that exited early. The same object may be started again after a failure.
  EXPECT_EQ(p.Error(), ENOENT);
  EXPECT_FALSE(p.Started());
  SpawnOptions folder = Options({"pwd"});
  folder.cwd = "/nonexistent/folder";
  EXPECT_FALSE(p.Start(folder));
  EXPECT_EQ(p.Error(), ENOENT);
  EXPECT_FALSE(p.Start(SpawnOptions{}));
  // Without arguments there is no program to run.
  EXPECT_EQ(p.Error(), EINVAL);
  EXPECT_EQ(OwnZombies(), 0);
}

TEST(Process, ChildKeepsOnlyItsStandardStreamsInItsOwnGroup) {
  // A descriptor left without close-on-exec does not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  // A number below 3 would be hidden among the standard streams and prove nothing.
  ASSERT_GE(leaked, 3);
  Process p;
  ASSERT_TRUE(p.Start(Options({"fds"})));
  EXPECT_EQ(ReadAll(p.TakeStdout()), "0\n1\n2\n");
  Reap(p);
  close(leaked);

  Process g;
  ASSERT_TRUE(g.Start(Options({"pgid"})));
  std::istringstream line(ReadAll(g.TakeStdout()));
  int pid = 0, pgid = 0;
  line >> pid >> pgid;
  EXPECT_EQ(pid, g.Pid());
  // Equal pid and group id make the child the leader of its own group, so a signal to that group
  // doesn't reach the test.
  EXPECT_EQ(pgid, g.Pid());
  EXPECT_NE(pgid, getpgid(0));
  Reap(g);
}

TEST(Process, TimedWaitAndKillReportSignalNine) {
  Process p;
  ASSERT_TRUE(p.Start(Options({"sleep"})));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Wait(50ms).has_value());
  EXPECT_FALSE(p.WaitForExit(50ms));
  // Both waits must use up their 50 ms; a version that returned at once would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(p.Kill());
  EXPECT_TRUE(p.WaitForExit(5s));
  // WaitForExit did not consume the status, so it can still be collected here.
  const ExitStatus s = Reap(p);
  EXPECT_FALSE(s.exited);
  EXPECT_EQ(s.signal, SIGKILL);
  EXPECT_FALSE(p.Kill());  // reaped: nothing to signal
  // The status is remembered, so asking again after the reap gives the same answer without
  // waiting.
  EXPECT_EQ(p.Wait(0ms)->signal, SIGKILL);
}

// The death signal belongs to the spawner thread, not to the caller: a child
// started from a thread that has ended lives on, and dies with its parent.
TEST(Process, DeathSignalOutlivesTheCallingThreadAndFollowsTheParent) {
  Process p;
  // The join makes sure the calling thread has ended before anything is checked.
  std::thread([&] { ASSERT_TRUE(p.Start(Options({"spawn"}))); }).join();
  const int out = p.TakeStdout();
  const pid_t grandchild = static_cast<pid_t>(std::atoi(ReadLine(out).c_str()));
  close(out);
  // If the helper printed nothing, atoi gives 0, and the later checks would then look at a wrong
  // pid.
  ASSERT_GT(grandchild, 0);
  // Leaves time for a death signal tied to the ended thread to take effect, which would make the
  // next check fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p.WaitForExit(0ms));
  EXPECT_NE(State(grandchild), 0);
  ASSERT_TRUE(p.Kill());
  // SIGKILL leaves the child no chance to clean up, so the grandchild's end can't be its doing.
  EXPECT_EQ(Reap(p).signal, SIGKILL);
  EXPECT_TRUE(Dies(grandchild)) << "the grandchild outlived its parent";
}

TEST(Process, DroppedChildrenAreReapedWhenTheyEnd) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    // Goes out of scope without a Wait, at a moment when the child may or may not have ended.
    Process p;
    ASSERT_TRUE(p.Start(Options({"exit", "0"})));
    pids.push_back(p.Pid());
  }
  Process running;
  ASSERT_TRUE(running.Start(Options({"sleep"})));
  const pid_t sleeper = running.Pid();
  { Process dropped = std::move(running); }  // still running when let go
  // Letting go of a Process doesn't end its child.
  EXPECT_NE(State(sleeper), 0);
  kill(sleeper, SIGKILL);
  pids.push_back(sleeper);
  for (pid_t pid : pids) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (State(pid) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Only 0 will do: a zombie keeps its stat file and would still show 'Z'.
    EXPECT_EQ(State(pid), 0) << pid << " was not reaped";
  }
}

TEST(Job, EndingKillsTheGroupAndDescendantsThatLeftIt) {
  Job job;
  Process p;
  ASSERT_TRUE(job.Start(p, Options({"tree"})));
  EXPECT_EQ(job.Size(), 1u);
  const int out = p.TakeStdout();
  // The helper prints the line after all three forks and the setsid, so once it is read the whole
  // tree stands.
  std::istringstream line(ReadLine(out));
  close(out);
  int a = 0, b = 0, c = 0;
  line >> a >> b >> c;
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  EXPECT_EQ(getpgid(a), p.Pid());
  // Process c was forked after the setsid and shares the new session. A signal to the group of p
  // would reach a but neither b nor c, so the job has to find those two by descent.
  EXPECT_EQ(getsid(b), b);  // left the group
  const auto below = qm::platform::DescendantsOf(p.Pid());
  for (int pid : {a, b, c}) EXPECT_NE(std::find(below.begin(), below.end(), pid), below.end()) << pid;

  Process outsider;
  ASSERT_TRUE(outsider.Start(Options({"sleep"})));
  EXPECT_TRUE(job.Contains(p));
  EXPECT_FALSE(job.Contains(outsider));
  outsider.Kill();
  EXPECT_EQ(Reap(outsider).signal, SIGKILL);

  job.End();
  EXPECT_EQ(job.Size(), 0u);
  EXPECT_FALSE(job.Contains(p));
  EXPECT_EQ(Reap(p).signal, SIGKILL);
  for (int pid : {a, b, c}) EXPECT_TRUE(Dies(pid)) << pid << " survived the job";
  EXPECT_EQ(OwnZombies(), 0);
}

TEST(Job, DestructorEndsTheJob) {
  // Declared outside the block so that it outlives the job and can report how the child ended.
  Process p;
  {
    Job job;
    ASSERT_TRUE(job.Start(p, Options({"sleep"})));
  }
  EXPECT_EQ(Reap(p).signal, SIGKILL);
}

// A long-lived job whose members end one after another (a child restarted
// again and again) keeps no descriptor per ended member.
TEST(Job, EndedMembersDoNotPileUp) {
  Job job;
  Process first;
  ASSERT_TRUE(job.Start(first, Options({"exit", "0"})));
  Reap(first);
  // Taken after one full start and reap, so descriptors opened once on first use are already in
  // the baseline.
  const int before = OpenFds();
  for (int i = 0; i < 16; ++i) {
    Process p;
    ASSERT_TRUE(job.Start(p, Options({"exit", "0"})));
    EXPECT_TRUE(job.Contains(p));
    Reap(p);
  }
  // Sixteen ended members may cost one descriptor at most; one kept for each would give before +
  // 16.
  EXPECT_LE(OpenFds(), before + 1);
  Process running;
  ASSERT_TRUE(job.Start(running, Options({"sleep"})));
  // After all the ended members, the job must still reach the one that is running.
  job.End();
  EXPECT_EQ(Reap(running).signal, SIGKILL);
}
