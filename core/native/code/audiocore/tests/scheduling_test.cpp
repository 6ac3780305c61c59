// Real-time scheduling of the mixer thread: the fallback chain with each step
// made to fail, and the outcome a running system reports checked against the
// scheduler's own view of its mixer thread.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>

#include <cstring>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "audiocore/Scheduling.h"

using namespace qmaudio;
using namespace qmaudio::detail;

namespace {

int g_kitCalls = 0, g_fifoCalls = 0;
bool g_kitOk = false, g_fifoOk = false;

bool FakeKit(pid_t, int, std::string* why) {
  ++g_kitCalls;
  if (!g_kitOk) *why = "kit refused";
  return g_kitOk;
}
bool FakeFifo(pthread_t, int, std::string* why) {
  ++g_fifoCalls;
  if (!g_fifoOk) *why = "fifo refused";
  return g_fifoOk;
}

TEST(Scheduling, FallsBackStepByStepAndSaysWhy) {
  struct Case {
    bool kit, fifo;
    Scheduling how;
    int fifoCalls, priority;
    std::vector<std::string> textHas;
  } cases[] = {
      {true, true, Scheduling::RealtimeKit, 0, 7, {"RealtimeKit"}},
      {false, true, Scheduling::Fifo, 1, 7, {"SCHED_FIFO", "kit refused"}},
      {false, false, Scheduling::Normal, 1, 0, {"normal", "kit refused", "fifo refused"}},
  };
  const SchedulingSteps fake{&FakeKit, &FakeFifo};
  for (const Case& c : cases) {
    g_kitCalls = g_fifoCalls = 0;
    g_kitOk = c.kit;
    g_fifoOk = c.fifo;
    const SchedulingOutcome o = makeRealtime(1, pthread_self(), 7, fake);
    SCOPED_TRACE(o.text);
    EXPECT_EQ(o.how, c.how);
    EXPECT_EQ(o.priority, c.priority);
    EXPECT_EQ(g_kitCalls, 1);
    EXPECT_EQ(g_fifoCalls, c.fifoCalls);
    for (const auto& t : c.textHas) EXPECT_NE(o.text.find(t), std::string::npos) << t;
  }
}

// The kernel id of this process's thread named `name`, or 0.
pid_t ThreadNamed(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) found = pid_t(std::stol(e->d_name));
  }
  closedir(d);
  return found;
}

TEST(Scheduling, RunningSystemReportsWhatTheMixerThreadGot) {
  System* sys = qmtest::MakeSystem(OutputType::NoSound);
  ASSERT_NE(sys, nullptr);
  Scheduling how{};
  int priority = -1;
  char text[256];
  ASSERT_EQ(sys->getSchedulingInfo(&how, &priority, text, sizeof text), Result::Ok);
  std::printf("mixer thread: %s\n", text);
  EXPECT_GT(std::strlen(text), 0u);
  const pid_t tid = ThreadNamed("qm-mixer");
  ASSERT_GT(tid, 0);
  const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  ASSERT_EQ(sched_getparam(tid, &param), 0);
  if (how == Scheduling::Normal) {
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(priority, 0);
  } else {
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_RR) << policy;
    EXPECT_EQ(param.sched_priority, priority);
  }
  sys->release();

  System* idle = nullptr;
  ASSERT_EQ(System_Create(&idle), Result::Ok);
  EXPECT_EQ(idle->getSchedulingInfo(&how, &priority), Result::ErrUninitialized);
  idle->release();
}

}  // namespace
