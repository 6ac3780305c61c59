// Real-time scheduling of the mixer thread: the fallback chain with each step
// made to fail, and the outcome a running system reports checked against the
// scheduler's own view of its mixer thread.
#include <gtest/gtest.h>
#include <dbus/dbus.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstring>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "audiocore/Scheduling.h"

using namespace qmaudio;
using namespace qmaudio::detail;

namespace {

// SchedulingSteps takes plain function pointers, so the fakes keep their scripted answers and call
// counts in globals, which the test sets again before each case.
int g_kitCalls = 0, g_fifoCalls = 0;
bool g_kitOk = false, g_fifoOk = false;

// The reason is written on refusal only, so "kit refused" in the outcome text means this step
// failed.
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

// Each row scripts which steps succeed. With the kit granting, FIFO must not be tried at all (0
// calls); with both refusing, the outcome is Normal with priority 0 and a text that carries both
// reasons.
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
    // The fakes ignore the thread they are given, so id 1 is never acted on and this thread keeps
    // its scheduling; 7 is the priority that a successful step must report back.
    const SchedulingOutcome o = makeRealtime(1, pthread_self(), 7, fake);
    SCOPED_TRACE(o.text);
    EXPECT_EQ(o.how, c.how);
    EXPECT_EQ(o.priority, c.priority);
    EXPECT_EQ(g_kitCalls, 1);
    EXPECT_EQ(g_fifoCalls, c.fifoCalls);
    for (const auto& t : c.textHas) EXPECT_NE(o.text.find(t), std::string::npos) << t;
  }
}

// A private bus that the system-bus address points at (libdbus reads that
// address once per process).
struct PrivateBus {
  PrivateBus() {
    daemon = qmtest::Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~PrivateBus() {
    qmtest::StopProcess(daemon, SIGTERM);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Declared before address, whose initializer calls scratch.File: members are initialized in
  // declaration order.
  qm::testkit::ScratchDir scratch;
  const std::string address = "unix:path=" + scratch.File("bus");
  int daemon = -1;
};

// A stand-in RealtimeKit on that bus: records what it was asked and the
// caller's RLIMIT_RTTIME at that moment (same process), then grants or
// refuses; or only a client of the bus, without the service.
enum class Kit { Absent, Refuse, Grant };

class FakeRealtimeKit {
 public:
  FakeRealtimeKit(const std::string& address, Kit kit) : grant_(kit == Kit::Grant) {
    // The daemon is only just spawned and may not listen yet, so connecting is tried up to 200
    // times, 10 ms apart, about 2 s in all. Any failure from here on leaves ready_ false for the
    // test to assert on.
    for (int i = 0; i < 200 && !conn_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      conn_ = dbus_connection_open_private(address.c_str(), nullptr);
    }
    if (!conn_ || !dbus_bus_register(conn_, nullptr)) return;
    // The client stays connected but does not own the RealtimeKit name, so the bus is up while the
    // service is missing.
    if (kit == Kit::Absent) {
      ready_ = true;
      return;
    }
    if (dbus_bus_request_name(conn_, "org.freedesktop.RealtimeKit1", 0, nullptr) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRealtimeKit() {
    // The serving thread uses conn_, so it is joined before the connection is closed; it looks at
    // stop_ at least every 20 ms or so when idle. libdbus wants a private connection closed before
    // its last reference is dropped.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  bool ready() const { return ready_; }
  std::atomic<std::uint64_t> tid{0};
  std::atomic<std::uint32_t> priority{0};
  std::atomic<rlim_t> rtTime{0};

 private:
  void serve() {
    while (!stop_.load() && dbus_connection_read_write(conn_, 20)) {
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
          dbus_uint64_t t = 0;
          dbus_uint32_t p = 0;
          dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &t, DBUS_TYPE_UINT32, &p, DBUS_TYPE_INVALID);
          rlimit lim{};
          getrlimit(RLIMIT_RTTIME, &lim);
          // Stored before the reply goes out, so a caller that has its answer finds all three
          // values in place.
          rtTime.store(lim.rlim_max);
          priority.store(p);
          tid.store(t);
          DBusMessage* r = grant_ ? dbus_message_new_method_return(m)
                                  : dbus_message_new_error(m, "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
          dbus_connection_send(conn_, r, nullptr);
          dbus_connection_flush(conn_);
          dbus_message_unref(r);
        }
        dbus_message_unref(m);
      }
    }
  }
  bool grant_;
  DBusConnection* conn_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Scheduling, RealtimeKitIsAskedWithTheThreadAndABoundedRtTime) {
  // In this order: only the first may see the limit unlowered, and lowering
  // it may not be undone.
  rlimit first{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &first), 0);
  // One bus serves all three modes, because a second address would not be picked up by libdbus in
  // this process.
  PrivateBus bus;
  for (Kit mode : {Kit::Absent, Kit::Refuse, Kit::Grant}) {
    SCOPED_TRACE(int(mode));
    std::string why;
    bool ok;
    std::uint64_t tid;
    std::uint32_t priority;
    rlim_t seen;
    {
      // The scope ends the fake before the next mode starts: closing its connection gives the
      // service name back to the bus, and the next fake can become primary owner. The results are
      // copied out first.
      FakeRealtimeKit kit(bus.address, mode);
      ASSERT_TRUE(kit.ready());
      ok = systemSchedulingSteps().realtimeKit(4242, 9, &why);
      tid = kit.tid.load();
      priority = kit.priority.load();
      seen = kit.rtTime.load();
    }
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &after), 0);
    EXPECT_EQ(ok, mode == Kit::Grant) << why;
    if (mode == Kit::Absent) {
      // The id still at its initial 0 shows that no request reached the fake.
      EXPECT_EQ(tid, 0u);
      EXPECT_EQ(after.rlim_max, first.rlim_max);   // untouched
      EXPECT_NE(why.find("not running"), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(tid, 4242u);
    EXPECT_EQ(priority, 9u);
    // RLIMIT_RTTIME counts microseconds, so the bound is 200 ms. An unlimited value would be far
    // larger and fail, which shows the limit was lowered before the request was sent, not after
    // the grant.
    EXPECT_LE(seen, rlim_t(200000));
    if (mode == Kit::Refuse) EXPECT_NE(why.find("not allowed"), std::string::npos) << why;
    else EXPECT_LE(after.rlim_max, rlim_t(200000));
  }
}

// The kernel id of this process's thread named `name`, or 0.
pid_t ThreadNamed(const std::string& name) {
  // Each entry of /proc/self/task is a thread id, and its comm file holds the name. A thread that
  // exits during the scan reads as an empty name and does not match; if several match, the last
  // one read wins.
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

// No particular outcome is demanded, since the machine may or may not grant real-time scheduling;
// what the system reports must agree with what the kernel says about the thread.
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
  // The kernel may report the reset-on-fork flag together with the policy, so it is masked off
  // before comparing.
  const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  ASSERT_EQ(sched_getparam(tid, &param), 0);
  if (how == Scheduling::Normal) {
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(priority, 0);
  } else {
    // This branch covers both RealtimeKit and Fifo, so either real-time policy passes.
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_RR) << policy;
    EXPECT_EQ(param.sched_priority, priority);
  }
  sys->release();

  // This system is created but not initialized, so there is no outcome to report yet.
  System* idle = nullptr;
  ASSERT_EQ(System_Create(&idle), Result::Ok);
  EXPECT_EQ(idle->getSchedulingInfo(&how, &priority), Result::ErrUninitialized);
  idle->release();
}

}  // namespace
