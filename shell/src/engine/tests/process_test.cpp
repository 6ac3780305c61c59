// The engine stop, the shutdown log and the job, with the fake engine.
#include "shell/engine/Process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;
using qm::testkit::ReadFile;
using qm::testkit::WriteFile;

// Whether `pid` is gone (no such process, or only its exit left) by `limit`.
bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  // The check runs before the limit is looked at, so a limit of 0ms makes exactly one check and
  // tells whether the process is gone right now.
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A stat file that is missing, or that fails to read because the process went away after the
    // open, counts as gone.
    if (!std::getline(stat, line)) return true;
    // The program name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one to look for. In "12 (a) b) Z 1" the state letter is two places after it.
    const auto close = line.rfind(')');
    // Z and X are processes that have ended but still have an entry, as when the parent has not
    // waited for them yet. Without this test such a process would look alive until the limit.
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Unlike GoneWithin, this looks at the clock first, so a limit of zero would return false without
// checking for the file.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (paths::IsRegularFile(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Splits at newlines and drops them. "a\nb\n" gives two lines, with no empty one after the last
// newline, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a shutdown-log line "[<ms> pid=<pid>] <message>".
std::string MessageOf(const std::string& line) {
  // The prefix holds the pid of the test process, so a line written by another process comes out
  // as malformed.
  const std::string prefix = " pid=" + std::to_string(::getpid()) + "] ";
  const auto at = line.find(prefix);
  // A bad line is returned inside the marker rather than failing here, so the caller's comparison
  // fails and shows the line.
  if (line.empty() || line[0] != '[' || at == std::string::npos) return "<malformed: " + line + ">";
  // What stands between '[' and the prefix must be digits. For "[12 pid=7] x" in process 7, `at`
  // is 3 and places 1 and 2 are checked.
  for (std::size_t i = 1; i < at; ++i) {
    if (line[i] < '0' || line[i] > '9') return "<malformed: " + line + ">";
  }
  return line.substr(at + prefix.size());
}

// Points the folders the engine code uses into one scratch folder, and the engine path at the fake
// program. Tests start an engine with StartTracked, stop it with ShutdownEngine and judge the stop
// by LogMessages and the state of the processes.
class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    env_.Set("XDG_RUNTIME_DIR", root_);
    env_.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root_ + "/local");
    env_.Set("QUILLMERE_DESK_MATERIALS_DIR", root_ + "/materials");
    env_.Set("ProgramData", root_ + "/programdata");
    env_.Set("QUILLMERE_DESK_ENGINE_EXE", testing::FakeEngineProgram());
    // StartTracked waits for this file, so a test that starts a second engine has to delete it in
    // between.
    env_.Set("QM_FAKE_ENGINE_READY", root_ + "/ready");
  }

  // Starts the fake engine as the engine start does and tracks it.
  pid_t StartTracked(bool in_job = true) {
    const paths::AppDirs dirs = paths::ResolveAppDirs();
    // Taken before the engine is spawned and later moved into the tracked state, which then owns
    // it together with the child.
    auto mutex = CreateMainMutex();
    EXPECT_TRUE(mutex);
    auto exe = FindEngineExe(dirs);
    EXPECT_TRUE(exe);
    EngineCommand command = NewEngineCommand(exe.value());
    command.options.out = command.options.err = platform::SpawnOptions::Stream::Null;
    ApplyLaunchEnv(BuildLaunchConfig(exe.value(), dirs), command);
    auto child = SpawnEngine(command, exe.value());
    EXPECT_TRUE(child) << child.error();
    // The ASSERT macros cannot be used in a function that returns a value, so a failed spawn gives
    // -1 and the callers check for a pid above 0.
    if (!child) return -1;
    if (in_job) AssignToEngineJob(child.value());
    // The pid is copied out now because the child is moved into the tracked state below.
    const pid_t pid = child.value().Pid();
    EXPECT_TRUE(WaitForFile(root_ + "/ready"));
    // The lock is held by `state` until the function returns, so the caller is free to stop the
    // engine straight away.
    auto state = LockEngineState();
    *state = TrackedEngine{std::move(child.value()), exe.value(), std::move(mutex.value())};
    return pid;
  }

  // Keeps the order of the log, so tests can compare by position and by count.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    for (const auto& line : Lines(ReadFile(ShutdownLogPath()))) out.push_back(MessageOf(line));
    return out;
  }

  // Members are destroyed in reverse order, so the environment guard goes before the folder its
  // variables point into.
  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  std::string root_;
};

TEST_F(Stop, BeforeAnyStart) {
  // Holds only while nothing in this process has locked the engine state. A test that does so must
  // come later or run in another process.
  ASSERT_FALSE(EngineStateExists());
  ShutdownEngine();
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"shutdown_engine: no engine was ever started"});
  EXPECT_EQ(CurrentEnginePid(), std::nullopt);
}

TEST_F(Stop, NothingTracked) {
  { auto state = LockEngineState(); }
  // The lock taken above is enough to bring the state into being, but it tracks no engine, hence
  // another message than in BeforeAnyStart.
  ShutdownEngine();
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"shutdown_engine: no tracked engine"});
}

TEST_F(Stop, AnEngineThatHonoursTheEventExitsItself) {
  // Held here too, so its state outlives the engine's handle.
  platform::NamedEvent event(kRudadazoExitEventName, true, true);
  ASSERT_TRUE(event.IsOpen());
  const pid_t pid = StartTracked();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(CurrentEnginePid(), pid);
  ShutdownEngine();
  EXPECT_EQ(CurrentEnginePid(), std::nullopt);
  const auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "shutdown_engine: PID " + std::to_string(pid) + ", in job: true");
  // rfind with position 0 can match only at the start, so this is a "begins with" test. The time
  // that follows varies and is left open.
  EXPECT_EQ(messages[1].rfind("shutdown_engine: PID " + std::to_string(pid) + " gone after ", 0), 0u) << messages[1];
  EXPECT_NE(messages[1].find(" ms (exited itself)"), std::string::npos) << messages[1];
  // The fake left it reset; the stop set it again.
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(GoneWithin(pid, 0ms));

  // The first stop took the engine out of the state, so a second one finds nothing to end and adds
  // one line to the log.
  ShutdownEngine();
  EXPECT_EQ(LogMessages().back(), "shutdown_engine: no tracked engine");
}

TEST_F(Stop, AnEngineThatIgnoresTheEventIsTerminatedWithItsChild) {
  // Both rounds share the scratch folder, so each first deletes the log and the ready file.
  // Otherwise the second would find old lines in the log, and StartTracked would take the old
  // ready file for the new engine's.
  for (const bool in_job : {true, false}) {
    SCOPED_TRACE(in_job ? "in the job" : "outside the job");
    ::unlink(ShutdownLogPath().c_str());
    ::unlink((root_ + "/ready").c_str());
    env_.Set("QM_FAKE_ENGINE_EXIT_EVENT", "ignore");
    env_.Set("QM_FAKE_ENGINE_CHILD", root_ + "/child");
    const pid_t pid = StartTracked(in_job);
    ASSERT_GT(pid, 0);
    // The fake writes its child's pid to this file, and it has to be there by the time
    // StartTracked returns.
    const pid_t grandchild = std::stoi(ReadFile(root_ + "/child"));
    ASSERT_GT(grandchild, 0);
    // Shows that the child is alive before the stop, without which the last check of the round
    // would prove nothing.
    ASSERT_FALSE(GoneWithin(grandchild, 0ms));

    const auto t0 = std::chrono::steady_clock::now();
    ShutdownEngine();
    // The engine is given at least 1500 ms to exit before it is terminated. There is no upper
    // bound, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
    const auto messages = LogMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "shutdown_engine: PID " + std::to_string(pid) + ", in job: " + (in_job ? "true" : "false"));
    const std::string gone = "shutdown_engine: PID " + std::to_string(pid) + " gone after ";
    ASSERT_EQ(messages[1].rfind(gone, 0), 0u) << messages[1];
    // stoi stops at the first character that is not a digit, so "1503 ms (terminated)" reads as
    // 1503.
    EXPECT_GE(std::stoi(messages[1].substr(gone.size())), 1500);
    EXPECT_NE(messages[1].find(" ms (terminated)"), std::string::npos) << messages[1];
    EXPECT_TRUE(GoneWithin(pid, 0ms));
    // The engine must be gone when the stop returns, while its child is given up to 5 seconds.
    EXPECT_TRUE(GoneWithin(grandchild, 5s));
  }
}

TEST_F(Stop, ShutdownLogIsEmptiedAboveItsLimit) {
  const std::string path = ShutdownLogPath();
  // The test writes the log file itself before any call that logs, so the folder has to be made by
  // hand.
  ASSERT_TRUE(platform::MakeDirs(root_ + "/local/logs"));
  // Counts on kShutdownLogLimit being below 300000; raise this size if the limit grows past it.
  WriteFile(path, std::string(300000, 'x'));
  WriteShutdownLog("first");
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"first"});

  // Exactly kShutdownLogLimit bytes with the newline. A file at the limit is kept, and only one
  // above it is emptied.
  WriteFile(path, std::string(kShutdownLogLimit - 1, 'x') + "\n");
  WriteShutdownLog("kept");
  const std::string text = ReadFile(path);
  ASSERT_GT(text.size(), kShutdownLogLimit);
  EXPECT_EQ(text.substr(0, kShutdownLogLimit), std::string(kShutdownLogLimit - 1, 'x') + "\n");
  // The length leaves out the new line's final newline, which MessageOf would otherwise return as
  // part of the message.
  EXPECT_EQ(MessageOf(text.substr(kShutdownLogLimit, text.size() - kShutdownLogLimit - 1)), "kept");
}

// A shell killed without any stop takes its engine and the engine's child
// with it.
TEST_F(Stop, AKilledShellLeavesNoEngine) {
  env_.Set("QM_FAKE_ENGINE_EXIT_EVENT", "ignore");
  env_.Set("QM_FAKE_ENGINE_CHILD", root_ + "/child");
  // The helper plays the shell in a process of its own and prints the pids of its engine and of
  // the engine's child on one line.
  qm::test::ChildProcess shell({qm::test::HelperPath("shell_engine_shell_helper")});
  std::istringstream pids(shell.ReadLine());
  pid_t engine = 0, grandchild = 0;
  pids >> engine >> grandchild;
  // A line that cannot be parsed leaves a pid at 0, and the test stops here instead of probing a
  // wrong process.
  ASSERT_GT(engine, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(GoneWithin(engine, 0ms));
  shell.Kill(SIGKILL);
  // Wait reports a death by signal as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(shell.Wait(), 128 + SIGKILL);
  // SIGKILL cannot be caught, so no code of the shell runs at its end and the engine has to go
  // without a stop being asked for.
  EXPECT_TRUE(GoneWithin(engine, 5s));
  EXPECT_TRUE(GoneWithin(grandchild, 5s));
}

}  // namespace
}  // namespace qm::shell::engine
