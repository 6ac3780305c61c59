// The close, exit and second-instance hooks: against a tracked fake engine
// and a fake service that does not answer the audition stop in time, and a
// relaunch seen by a helper program in place of the shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "ChildProcess.h"
#include "FakeEngineFixture.h"
#include "shell/base/Flags.h"
#include "shell/engine/Start.h"
#include "shell/lifecycle/Lifecycle.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeClock.h"

namespace qm::shell::lifecycle {
namespace {

using namespace std::chrono_literals;
using engine::test::Eventually;
using engine::test::Lines;

// "[<ms> pid=<pid>] <message>" -> {ms, message}.
std::pair<long long, std::string> Split(const std::string& line) {
  // The time sits between the opening bracket and the first space, so "[812 pid=40] app exit"
  // gives {812, "app exit"}. A line without "] " comes back whole as its message, though
  // std::stoll still throws if no number follows the first character.
  const auto close = line.find("] ");
  return {std::stoll(line.substr(1, line.find(' ') - 1)), close == std::string::npos ? line : line.substr(close + 2)};
}

class Hooks : public engine::test::FakeEngineTest {
 protected:
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : ShutdownLog()) out.push_back(Split(line).second);
    return out;
  }
  // Gives the time of the first line with exactly this message. The -1 for a missing line would
  // spoil a difference between two times, so callers check that the messages are there first.
  long long Millis(const std::string& message) const {
    for (const auto& line : ShutdownLog()) {
      if (Split(line).second == message) return Split(line).first;
    }
    return -1;
  }

  testing::RecordingAppHandle app_;
  testing::RecordingDownloads downloads_;
};

// A close request counts only for "main", and "main" reacts only to a close request: the first
// call breaks one half of that condition, the second the other.
TEST_F(Hooks, OtherWindowsAndEventsChangeNothing) {
  OnWindowEvent(app_, downloads_, "settings", WindowEvent::CloseRequested);
  OnWindowEvent(app_, downloads_, "main", WindowEvent::Other);
  OnRunEvent(RunEvent::Other);
  EXPECT_FALSE(base::APP_CLOSING.Get());
  EXPECT_TRUE(base::ENGINE_WATCHDOG_ENABLED.Get());
  EXPECT_TRUE(app_.log.Calls().empty());
  EXPECT_TRUE(downloads_.log.Calls().empty());
  EXPECT_TRUE(ShutdownLog().empty());
}

TEST_F(Hooks, CloseThenExitStopsEverythingInOrder) {
  testing::RecordingUsage usage;
  {
    testing::FakeClock clock;  // the start's probes of an engine that never listens pass at once
    ASSERT_TRUE(engine::StartEngine(usage));
  }
  const auto pid = engine::CurrentEnginePid();
  ASSERT_TRUE(pid);
  testing::FakeEngineService service(port_);
  ASSERT_TRUE(service.Running());
  // A reply held back for 30 s is far longer than the close may take, so the audition stop has to
  // give up by its own limit.
  service.SetDefault(testing::FakeReply::Ok("", 30s));
  downloads_.cancelled = {{"ai.alpha.model", true}, {"ai.base-module", true}};

  OnWindowEvent(app_, downloads_, "main", WindowEvent::CloseRequested);
  EXPECT_TRUE(engine::test::Ended(*pid));
  EXPECT_TRUE(base::APP_CLOSING.Get());
  EXPECT_FALSE(base::ENGINE_WATCHDOG_ENABLED.Get());
  EXPECT_EQ(app_.log.Calls(), std::vector<std::string>{"HideMain"});
  EXPECT_EQ(downloads_.log.Calls(), std::vector<std::string>{"CancelAiDownloads"});
  ASSERT_TRUE(Eventually([&] { return !service.Calls().empty(); }));
  EXPECT_EQ(service.Calls()[0].method, "AiAudition2");

  const std::string p = "shutdown_engine: PID " + std::to_string(*pid);
  auto messages = Messages();
  // One line from the start, five with fixed text and one with a varying duration. The assertion
  // also keeps the iterator range below within the vector.
  ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(messages);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(messages[0].rfind("start_engine: started PID " + std::to_string(*pid), 0), 0u) << messages[0];
  const std::vector<std::string> close(messages.begin() + 1, messages.begin() + 6);
  EXPECT_EQ(close, (std::vector<std::string>{"close requested", "cancel requested for ai.alpha.model",
                                             "cancel requested for ai.base-module", "audition stopped",
                                             p + ", in job: true"}));
  EXPECT_EQ(messages[6].rfind(p + " gone after ", 0), 0u) << messages[6];
  EXPECT_NE(messages[6].find("(exited itself)"), std::string::npos) << messages[6];
  // The lower bound shows that the close really waited for the stalled reply, the upper one that
  // it did not wait the full 30 s.
  const long long waited = Millis("audition stopped") - Millis("close requested");
  EXPECT_GE(waited, 790);
  EXPECT_LT(waited, 1500);

  // The exit hook runs the engine shutdown again. The close already ended the engine, so this adds
  // just two lines, 7 + 2 = 9, and no second stop.
  OnRunEvent(RunEvent::Exit);
  messages = Messages();
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(messages[7], "shutdown_engine: no tracked engine");
  EXPECT_EQ(messages[8], "app exit");
}

TEST_F(Hooks, ASecondStartWhileRunningShowsTheWindow) {
  std::vector<Args> handed;
  SecondInstanceOptions options;
  options.deep_link = [&](const Args& args) { handed.push_back(args); };
  // A relaunch attempt with this path would fail and leave a line in the shutdown log, so the
  // empty log below shows that none was tried.
  options.executable = "/nonexistent/quillmere_desk";
  const Args args{"qd", "quillmere://open?x=1"};
  OnSecondInstance(app_, args, "/", options);
  EXPECT_EQ(handed, std::vector<Args>{args});
  EXPECT_EQ(app_.log.Calls(), std::vector<std::string>{"ShowMain"});
  EXPECT_TRUE(ShutdownLog().empty());
}

// The match must begin at the start of the line and include the space, so the key "pid" takes "52"
// from "pid 52" and ignores "ppid 7".
std::vector<std::string> ReportValues(const std::vector<std::string>& report, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& line : report) {
    if (line.rfind(key + " ", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// Our children still waiting to be reaped.
std::vector<pid_t> Zombies() {
  std::vector<pid_t> out;
  // The kernel lists a child under the thread that created it, so every thread's list has to be
  // read.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(qm::testkit::ReadFile(task.path().string() + "/children"));
    for (pid_t child; children >> child;) {
      // A reaped child drops out of these lists, so one that is listed and yet has ended is a
      // zombie.
      if (engine::test::Ended(child)) out.push_back(child);
    }
  }
  return out;
}

TEST_F(Hooks, ASecondStartWhileClosingRelaunchesAProgramThatOutlivesUs) {
  const std::string report_path = root_ + "/relaunch-report";
  // The helper inherits this variable and learns from it where to write.
  env_.Set("QM_RELAUNCH_REPORT", report_path);
  const int guard = ::open("/dev/null", O_RDONLY);  // inheritable, as a careless guard would be
  ASSERT_GE(guard, 0);
  base::APP_CLOSING.Set();
  std::vector<Args> handed;
  SecondInstanceOptions options;
  options.deep_link = [&](const Args& args) { handed.push_back(args); };
  options.executable = qm::test::HelperPath("lifecycle_relaunch_helper");
  const Args args{"qd", "--after-pid=77", "quillmere://open?x=1"};
  OnSecondInstance(app_, args, "/elsewhere", options);
  EXPECT_EQ(handed, std::vector<Args>{args});
  EXPECT_TRUE(app_.log.Calls().empty());

  // The helper writes to a ".part" file and renames it, so once this path exists the report is
  // complete.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report_path); }, 10s));
  const auto report = Lines(qm::testkit::ReadFile(report_path));
  // The program name is dropped, and the old switch with 77 gives way to one naming this process,
  // placed last.
  EXPECT_EQ(ReportValues(report, "arg"),
            (std::vector<std::string>{"quillmere://open?x=1", "--after-pid=" + std::to_string(getpid())}));
  const auto pid = ReportValues(report, "pid");
  ASSERT_EQ(pid.size(), 1u);
  // The logged PID must equal the one the helper reports for itself, not that of some process in
  // between.
  EXPECT_EQ(Messages(), std::vector<std::string>{"launch during shutdown: started PID " + pid[0] + " to take over"});
  // A session of its own, no parent-death signal and a parent other than this process: together
  // they keep the relaunched program from being tied to our end.
  EXPECT_EQ(ReportValues(report, "own-session"), std::vector<std::string>{"1"});
  EXPECT_EQ(ReportValues(report, "death-signal"), std::vector<std::string>{"0"});
  EXPECT_NE(ReportValues(report, "ppid"), std::vector<std::string>{std::to_string(getpid())});
  // Only the standard streams may be open in the helper. The guard has no close-on-exec flag, so a
  // plain fork and exec would pass it on and it would be listed here.
  for (const auto& fd : ReportValues(report, "fd")) EXPECT_LE(std::stoi(fd), 2) << "descriptor " << fd << " leaked";
  EXPECT_TRUE(Zombies().empty());
  ::close(guard);
}

// The reason in the log is the system's text for a missing file, so the failure to execute must
// find its way back to the caller. The window stays hidden here too, and no child is left
// unreaped.
TEST_F(Hooks, ARelaunchThatCannotStartIsLogged) {
  base::APP_CLOSING.Set();
  SecondInstanceOptions options;
  options.executable = root_ + "/missing-program";
  OnSecondInstance(app_, {"qd"}, "/", options);
  EXPECT_EQ(Messages(), std::vector<std::string>{"launch during shutdown: relaunch failed: No such file or directory"});
  EXPECT_TRUE(app_.log.Calls().empty());
  EXPECT_TRUE(Zombies().empty());
}

// What counts is the exact prefix "--after-pid=": such arguments go whatever follows, even
// nothing, while the bare switch and the one with a capital A are passed on. The first argument is
// always left out.
TEST(RelaunchArguments, DropTheOldSwitchAndAppendOurs) {
  struct Case {
    Args args;
    Args relaunch;
  };
  const Case cases[] = {
      {{"qd"}, {"--after-pid=9"}},
      {{"qd", "--after-pid=77", "quillmere://open"}, {"quillmere://open", "--after-pid=9"}},
      {{"qd", "--after-pid=", "--show-main-window", "--after-pid=x"}, {"--show-main-window", "--after-pid=9"}},
      {{"qd", "--after-pid", "--After-pid=1"}, {"--after-pid", "--After-pid=1", "--after-pid=9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RelaunchArguments(c.args, 9), c.relaunch);
}

}  // namespace
}  // namespace qm::shell::lifecycle
