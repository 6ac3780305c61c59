// The OrveVstSvc program: its command line, single instance and the two
// ways the shell ends it (its main mutex, the exit event).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ServiceProcess.h"
#include "platform/NamedObjects.h"
#include "vstservice/VSTPluginServer.h"

using namespace servicetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::platform::NamedEvent;
using qm::platform::NamedMutex;
using qm::platform::Process;
using qm::platform::WaitResult;

namespace {

// Runs the service as a child process while the test plays the shell. Holding the main mutex keeps
// the service alive. Releasing the mutex or resetting the exit event must end it, and the tests
// judge that by exit code, elapsed time and log text. Where a test needs a running service, it
// takes the mutex before the start and waits for the control port to listen.
constexpr const char* kMainMutex = "Global\\orvena_quillmere_desk";
constexpr const char* kExitEvent = "Global\\orvena_quillmere_desk_vstservice_exit";

class Entry : public ::testing::Test {
 protected:
  ServiceEnvironment env_;
  // Picked afresh for each test, so a test does not depend on a fixed port being free.
  std::uint16_t ctrl_ = FreePort(), data_ = FreePort();
  std::vector<std::string> Ports() const { return {std::to_string(ctrl_), std::to_string(data_)}; }
};

// Reading stops at the first character that is not a digit, so "12x" gives 12 and "abc" gives 0.
// Larger numbers wrap: 70000 - 65536 = 4464, and -1 becomes 65535.
TEST(PortArgument, LowSixteenBitsOfTheDecimalNumber) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"11034", 11034}, {"abc", 0}, {"70000", 4464}, {"", 0}, {"12x", 12}, {"-1", 65535}, {"65536", 0}};
  for (const auto& [text, port] : cases) EXPECT_EQ(PortArgument(text), port) << text;
}

TEST_F(Entry, FewerThanTwoArgumentsPrintTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"11034"}}) {
    Process p;
    ASSERT_TRUE(StartService(p, args, true));
    std::string out;
    char buf[256];
    const int fd = p.TakeStdout();
    // Reads until the child closes its end of the pipe, so the whole text is in hand before the
    // exit status is checked.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    close(fd);
    const auto status = p.Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 255);
    EXPECT_EQ(out, "Usage:  <ctrl_port> <data_port>\n");
  }
}

TEST_F(Entry, ASecondInstanceLeavesAtOnceAndTheFirstEndsWithTheShell) {
  NamedMutex shell(kMainMutex);
  ASSERT_EQ(shell.Lock(), WaitResult::Ok);
  Process first, second;
  ASSERT_TRUE(StartService(first, Ports()));
  // The first instance must be up before the second starts, or it would be open which of them has
  // to leave.
  ASSERT_TRUE(Listening(ctrl_, 10s));
  // The second gets ports of its own, so a port clash cannot be what makes it leave.
  ASSERT_TRUE(StartService(second, {std::to_string(FreePort()), std::to_string(FreePort())}));
  const auto status = second.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(env_.Log().find("[WARN ] [VstServer.cpp:"), std::string::npos);
  EXPECT_NE(env_.Log().find("VstService instance already running, exiting"), std::string::npos);
  EXPECT_FALSE(first.WaitForExit(0ms));

  // The shell goes: the watcher owns its mutex and the service ends.
  ASSERT_TRUE(shell.Unlock());
  const auto end = first.Wait(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  EXPECT_NE(env_.Log().find("VstService exiting"), std::string::npos);
}

// Nobody holds the mutex, so the service's watcher gets it straight away, just as if the shell had
// gone. This counts as a normal end with code 0.
TEST_F(Entry, WithoutTheShellsMutexHeldItEndsAtOnce) {
  Process p;
  const auto t0 = Clock::now();
  ASSERT_TRUE(StartService(p, Ports()));
  const auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(env_.Log().find("VstService exiting"), std::string::npos);
}

TEST_F(Entry, AResetExitEventEndsItAndIsSetAgain) {
  NamedMutex shell(kMainMutex);
  ASSERT_EQ(shell.Lock(), WaitResult::Ok);
  Process p;
  ASSERT_TRUE(StartService(p, Ports()));
  ASSERT_TRUE(Listening(ctrl_, 10s));
  // The event works the other way round from its name: set means keep running, reset means leave.
  // Created() being false shows that the service made it, and the test only opened it.
  NamedEvent exit(kExitEvent, true, false);
  ASSERT_TRUE(exit.IsOpen());
  ASSERT_FALSE(exit.Created());
  ASSERT_TRUE(exit.IsSet());
  // Longer than the 500 ms poll, so the service has looked at the set event at least once and
  // stayed.
  std::this_thread::sleep_for(700ms);  // still running while it stays set
  ASSERT_FALSE(p.WaitForExit(0ms));
  const auto t0 = Clock::now();
  ASSERT_TRUE(exit.Reset());
  const auto status = p.Wait(3s);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(Clock::now() - t0, 1500ms);  // its 500 ms poll and the teardown
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(exit.IsSet());
}

}  // namespace
