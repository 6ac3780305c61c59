// The process list and the owners of TCP listeners: against a /proc-like
// tree written by the test (every case spelled out), and against the real
// /proc with this process, a child and a socket of its own.
#include "platform/ProcessTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "testkit/ScratchDir.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using qm::testkit::WriteFile;

// Writes a small /proc look-alike into a scratch folder, whose root() is then passed to the
// functions under test. Only the entries a test adds exist, so processes, descriptors and socket
// rows can be combined in ways a real system would rarely show on demand.
class FakeProc {
 public:
  const std::string& root() const { return scratch_.path(); }

  // A process: its stat line, and its exe link and comm file when given.
  void Add(pid_t pid, pid_t parent, const std::string& comm, const std::string& exe, char state = 'S') {
    const std::string dir = Dir(pid);
    // The layout follows the kernel's stat line: pid, command in parentheses, state, parent, then
    // further fields. The command goes in unescaped, so it may itself contain parentheses and
    // blanks.
    WriteFile(dir + "/stat", std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(parent) +
                                 " 1 1 0 -1 4194560 100 0 0 0\n");
    WriteFile(dir + "/comm", comm + "\n");
    if (!exe.empty()) {
      // The target need not exist. A dangling link is enough, since the text of the link carries
      // the name.
      EXPECT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
    }
  }
  void Fd(pid_t pid, int fd, const std::string& target) {
    const std::string dir = Dir(pid) + "/fd";
    MakeDirs(dir);
    // Socket descriptors in /proc are links whose text is "socket:[INODE]"; that inode is what
    // joins a process to a row written by Tcp.
    EXPECT_EQ(::symlink(target.c_str(), (dir + "/" + std::to_string(fd)).c_str()), 0);
  }
  void Tcp(const std::vector<std::string>& rows, const std::string& file = "tcp") {
    // The kernel's table starts with a heading line, so a reader has to skip the first line before
    // it parses rows.
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (const auto& row : rows) text += row + "\n";
    MakeDirs(root() + "/net");
    WriteFile(root() + "/net/" + file, text);
  }

 private:
  std::string Dir(pid_t pid) {
    const std::string dir = root() + "/" + std::to_string(pid);
    MakeDirs(dir);
    return dir;
  }
  qm::testkit::ScratchDir scratch_{"qm-proc"};
};

// One /proc/net/tcp row: local and remote "HEXADDR:HEXPORT", state, inode.
std::string Row(int slot, const std::string& local, const std::string& state, const std::string& inode) {
  // Split at blanks, the state is the fourth field and the inode the tenth. The remote side is
  // zero in every row, even an established one, so only the state tells a listener from a
  // connection.
  return "   " + std::to_string(slot) + ": " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode + " 1 0000000000000000 100 0 0 10 0";
}

TEST(ProcessTable, NamesParentsAndEndedProcessesOfATree) {
  FakeProc proc;
  proc.Add(1, 0, "init", "/sbin/init");
  proc.Add(40, 1, "QuillmereEngine", "/opt/q/core/runtime/QuillmereEngine");
  // The kernel adds " (deleted)" to the link once the program file has been removed or replaced;
  // the expected name is without it.
  proc.Add(41, 40, "OrveVstSvc", "/opt/q/x86/OrveVstSvc (deleted)");
  // The line reads "42 (odd) (name) S 40 ...". Cutting at the first ')' would take "(name)" for
  // the state, so the fields must be counted from the last one.
  proc.Add(42, 40, "odd) (name", "");           // no exe link: the command name
  proc.Add(43, 40, "gone", "/usr/bin/gone", 'Z');  // ended, not reaped
  // Neither a plain file nor a folder without a numeric name may turn up as a process.
  WriteFile(proc.root() + "/self", "not a process folder");
  MakeDirs(proc.root() + "/sys");

  const auto list = ProcessSnapshot(proc.root());
  // Five processes were added and the ended one is left out. The loop below indexes by position,
  // so a wrong size has to stop the test here.
  ASSERT_EQ(list.size(), 4u);
  // Compared by position, so the snapshot has to come in ascending pid order.
  const std::vector<std::tuple<pid_t, pid_t, std::string>> want = {
      {1, 0, "init"}, {40, 1, "QuillmereEngine"}, {41, 40, "OrveVstSvc"}, {42, 40, "odd) (name"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i].pid, std::get<0>(want[i]));
    EXPECT_EQ(list[i].parent, std::get<1>(want[i]));
    EXPECT_EQ(list[i].name, std::get<2>(want[i]));
  }
  EXPECT_EQ(ProcessName(40, proc.root()), "QuillmereEngine");
  // Process 43 still has its folder and exe link; its state 'Z' alone makes it nameless. Process
  // 99 has no folder at all.
  EXPECT_EQ(ProcessName(43, proc.root()), std::nullopt);
  EXPECT_EQ(ProcessName(99, proc.root()), std::nullopt);
}

TEST(ProcessTable, ListenerOwnersOfATree) {
  FakeProc proc;
  proc.Add(7, 1, "holder", "/usr/bin/holder");
  proc.Fd(7, 0, "/dev/null");
  proc.Fd(7, 5, "socket:[5001]");
  proc.Add(8, 1, "other", "/usr/bin/other");
  proc.Fd(8, 3, "socket:[5002]");
  proc.Tcp({
      Row(0, "0100007F:B059", "01", "4000"),  // 45145 established: not a listener
      Row(1, "0100007F:B059", "0A", "5001"),  // 45145 listening: the first row counts
      Row(2, "00000000:B059", "0A", "5002"),
      Row(3, "00000000:1F90", "0A", "6000"),  // 8080: nobody visible holds it
  });
  auto owner = FindTcpListener(45145, proc.root());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->inode, 5001u);
  EXPECT_EQ(owner->pid, 7);
  owner = FindTcpListener(8080, proc.root());
  ASSERT_TRUE(owner);
  // A listener whose holder can't be found is still reported, without a pid. That differs from the
  // next case, where no row has the port and the whole result is empty.
  EXPECT_EQ(owner->pid, std::nullopt);
  EXPECT_EQ(FindTcpListener(9, proc.root()), std::nullopt);
  // IPv6 sockets count when they take IPv4: mapped 127.0.0.1 or unspecified.
  proc.Fd(8, 4, "socket:[7001]");
  // 0050 is port 80 and 01BB is port 443. The ::1 row comes first but can't take IPv4 connections,
  // so the search has to pass over it and settle on inode 7001.
  proc.Tcp({Row(0, "00000000000000000000000001000000:0050", "0A", "7000"),  // ::1, port 80
            Row(1, "0000000000000000FFFF00000100007F:0050", "0A", "7001"),
            Row(2, "00000000000000000000000000000000:01BB", "0A", "7002")},
           "tcp6");
  owner = FindTcpListener(80, proc.root());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->inode, 7001u);
  EXPECT_EQ(owner->pid, 8);
  owner = FindTcpListener(443, proc.root());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->inode, 7002u);
  owner = FindTcpListener(45145, proc.root());  // the IPv4 table first
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->inode, 5001u);
  // A tree without a net folder gives no owner instead of an error.
  FakeProc empty;
  EXPECT_EQ(FindTcpListener(45145, empty.root()), std::nullopt);
}

TEST(ProcessTable, ThisProcessAChildAndASocketOfTheRealSystem) {
  const std::string self_name = ExecutablePath().substr(ExecutablePath().rfind('/') + 1);
  EXPECT_EQ(ProcessName(::getpid()), self_name);

  Process child;
  SpawnOptions options;
  options.argv = {qm::test::HelperPath("platform_process_helper"), "sleep"};
  ASSERT_TRUE(child.Start(options));
  bool listed = false;
  for (const auto& e : ProcessSnapshot()) {
    if (e.pid == child.Pid()) {
      listed = true;
      EXPECT_EQ(e.parent, ::getpid());
      // The name is 23 characters long, while the kernel cuts the command name to 15
      // ("platform_proces"), so a full match shows that the name came from the exe link.
      EXPECT_EQ(e.name, "platform_process_helper");
    }
    if (e.pid == ::getpid()) {
      EXPECT_EQ(e.parent, ::getppid());
    }
  }
  EXPECT_TRUE(listed);
  ASSERT_TRUE(child.Kill());
  // This waits for the end but leaves the zombie in place, which the next check needs; Wait would
  // remove it.
  ASSERT_TRUE(child.WaitForExit(5s));
  // Ended but not reaped yet: no longer listed.
  EXPECT_EQ(ProcessName(child.Pid()), std::nullopt);
  child.Wait(5s);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bind asked for port 0, so the kernel chose a free one and getsockname is the way to learn
  // it.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  EXPECT_EQ(FindTcpListener(port), std::nullopt);  // bound, not listening
  ASSERT_EQ(::listen(fd, 4), 0);
  auto owner = FindTcpListener(port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  ::close(fd);

  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  // A socket bound to an IPv4-mapped address is listed in the tcp6 table, so this covers the
  // second table on the real system.
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr6.sin6_addr), 1);
  len = sizeof addr6;
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6), 0);
  ASSERT_EQ(::getsockname(v6, reinterpret_cast<sockaddr*>(&addr6), &len), 0);
  ASSERT_EQ(::listen(v6, 4), 0);
  owner = FindTcpListener(ntohs(addr6.sin6_port));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  ::close(v6);
}

TEST(ProcessTable, AsciiCaseInsensitiveNames) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("OrveVstSvc", "ORVEVSTSVC"));
  EXPECT_TRUE(EqualsIgnoringAsciiCase("OrveVstSvc", "orvevstsvc"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("OrveVstSvc", "OrveVstSvc.exe"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("OrveVstSvc", "OrveVstSv"));
  // The two UTF-8 letters differ only by 0x20 in the second byte, the same distance as between
  // ASCII cases, so folding by that bit alone would wrongly match them.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\x84", "\xc3\xa4"));  // only ASCII letters fold
}

}  // namespace
}  // namespace qm::platform
