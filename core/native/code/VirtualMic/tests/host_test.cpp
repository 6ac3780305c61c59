// The QuillmereVirtualMic executable: its socket, its recorder FIFO, its
// single instance, who may connect, and how it stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IoControls.h"
#include "ProcessHelpers.h"
#include "port/DeviceInterface.h"

#ifndef QM_VIRTUALMIC_EXE
#error QM_VIRTUALMIC_EXE must name the driver host
#endif

namespace qm::vmic {
namespace {

using namespace qm::vmic::port;
using namespace qm::vmic::test;
InterfaceClient::Answer Control(InterfaceClient& c, std::uint32_t code, const std::vector<std::uint8_t>& in,
                                std::uint32_t outLen) {
  InterfaceClient::Answer a;
  EXPECT_TRUE(c.Control(code, in.data(), in.size(), outLen, &a)) << std::strerror(errno);
  return a;
}

std::uint32_t Occupy(InterfaceClient& c) {
  auto a = Control(c, IOCTL_GET_OCCUPY, {}, 4);
  std::uint32_t n = 0xFFFFFFFF;
  if (a.output.size() == 4) std::memcpy(&n, a.output.data(), 4);
  return n;
}

bool WaitOccupy(InterfaceClient& c, std::uint32_t want, int timeoutMs = 3000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (Occupy(c) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads what the FIFO delivers for `ms` milliseconds.
std::vector<std::uint8_t> ReadFor(int fd, int ms) {
  std::vector<std::uint8_t> got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::uint8_t buf[8192];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::vector<std::uint8_t> Ramp(std::size_t frames) {
  std::vector<std::uint8_t> out(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::uint16_t>(1 + i);
    out[i * 4] = out[i * 4 + 2] = static_cast<std::uint8_t>(v & 0xFF);
    out[i * 4 + 1] = out[i * 4 + 3] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

TEST(DriverHost, ServesItsSocketAndStopsCleanlyOnSigterm) {
  ScratchDir rt;
  Host host(rt.path());
  const std::string path = host.WaitReady();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(rt.path() + "/quillmere/devices/", 0), 0u) << path;
  EXPECT_NE(path.find(kCaptureInterfaceFragment), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat((rt.path() + "/quillmere/devices").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  InterfaceClient c;
  ASSERT_TRUE(c.Connect(path)) << std::strerror(errno);
  EXPECT_EQ(Occupy(c), 0u);
  EXPECT_EQ(Control(c, IOCTL_WRITE_AUDIO, Ramp(480), 32).status, STATUS_DEVICE_NOT_READY);

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "socket left behind";
}

TEST(DriverHost, RecorderOnTheFifoGetsTheWrittenAudio) {
  ScratchDir rt;
  const std::string fifo = rt.path() + "/capture.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Host host(rt.path(), {"--capture-fifo", fifo});
  const std::string path = host.WaitReady();
  ASSERT_FALSE(path.empty());
  InterfaceClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(Occupy(c), 0u);

  // A recorder appears: the host opens a capture stream.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(WaitOccupy(c, 1));
  ReadFor(reader, 50);

  // 100 ms of a ramp comes out of the FIFO whole and in order.
  const auto audio = Ramp(4800);
  EXPECT_EQ(Control(c, IOCTL_WRITE_AUDIO, audio, 32).status, STATUS_SUCCESS);
  auto got = ReadFor(reader, 400);
  auto at = std::search(got.begin(), got.end(), audio.begin(), audio.begin() + 8);
  ASSERT_NE(at, got.end()) << "written audio not found in " << got.size() << " bytes";
  ASSERT_GE(static_cast<std::size_t>(got.end() - at), audio.size());
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), at));
  EXPECT_TRUE(std::all_of(got.begin(), at, [](std::uint8_t b) { return b == 0; })) << "not silence before";

  // 192 bytes per millisecond of real time (loosely: scheduling varies).
  auto second = ReadFor(reader, 1000);
  EXPECT_NEAR(static_cast<double>(second.size()), 192000.0, 192000.0 * 0.15);
  EXPECT_EQ(second.size() % 4, 0u);

  // The recorder goes: the stream closes; writes still land in the ring.
  close(reader);
  EXPECT_TRUE(WaitOccupy(c, 0));
  EXPECT_EQ(Control(c, IOCTL_WRITE_AUDIO, Ramp(480), 32).status, STATUS_SUCCESS);
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(DriverHost, SecondHostOfTheSameUserIsRefused) {
  ScratchDir rt;
  Host first(rt.path());
  const std::string path = first.WaitReady();
  ASSERT_FALSE(path.empty());
  Host second(rt.path());
  EXPECT_EQ(second.Wait(), 3);
  InterfaceClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(Occupy(c), 0u);
  EXPECT_EQ(first.Stop(SIGINT), 0);
}

// User plus system CPU time of process `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name = text.rfind(')');
  if (name == std::string::npos) return -1;
  // After "pid (name) ": state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(name + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A peer that connects without waiting (a full backlog refuses it at once);
// -1 when refused.
int ConnectNow(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

TEST(DriverHost, OutOfDescriptorsItRestsThenServesNewPeersAgain) {
  constexpr rlim_t kOpenFiles = 64;
  ScratchDir rt;
  Host host(rt.path(), {}, {}, kOpenFiles);
  const std::string path = host.WaitReady();
  ASSERT_FALSE(path.empty());
  InterfaceClient early;
  ASSERT_TRUE(early.Connect(path));

  // Idle peers until the host stops taking them for 20 ms (its descriptors
  // ran out and the backlog filled), at most twice its limit.
  std::vector<int> burst;
  while (burst.size() < 2 * kOpenFiles) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
      fd = ConnectNow(path);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) break;
    burst.push_back(fd);
  }
  ASSERT_GT(burst.size(), kOpenFiles) << "the burst did not pass the host's limit";

  // It neither spins nor forgets the peers it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpuBefore = CpuSeconds(host.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = CpuSeconds(host.pid()) - cpuBefore;
  EXPECT_LT(cpu, 0.1) << "CPU seconds used in one second at the descriptor limit";
  EXPECT_EQ(Occupy(early), 0u);

  // Once the burst has gone, a new peer is served.
  for (int fd : burst) close(fd);
  InterfaceClient late;
  ASSERT_TRUE(late.Connect(path)) << std::strerror(errno);
  EXPECT_EQ(Occupy(late), 0u);
  EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// Runs `body` in a child process, as uid/gid 65534 when `drop` is set;
// returns the child's exit code.
template <typename F>
int InChild(bool drop, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(DriverHost, OtherUsersCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ScratchDir rt;
  Host host(rt.path());
  const std::string path = host.WaitReady();
  ASSERT_FALSE(path.empty());
  auto tryConnect = [&] {
    InterfaceClient c;
    if (c.Connect(path)) {
      InterfaceClient::Answer a;
      return c.Control(IOCTL_GET_OCCUPY, nullptr, 0, 4, &a) ? 0 : 2;
    }
    return errno == EACCES ? 10 : 11;
  };
  EXPECT_EQ(InChild(false, tryConnect), 0) << "the owner itself must connect";
  EXPECT_EQ(InChild(true, tryConnect), 10) << "another user reached the socket";
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace qm::vmic
