// Installing, removing and repairing the driver with a scripted tool in
// place of devconX64: what its output decides, and how it is run.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <future>
#include <sstream>

#include "ExecCmd.h"
#include "FakeDevice.h"
#include "VirtualMicClient.h"

namespace qm::micclient::test {
namespace {

constexpr std::uint32_t kFailed = 0x2D, kBusy = 0x2F;
std::uint32_t Kind(std::uint64_t code) { return static_cast<std::uint32_t>(code & 0xFFFF); }

// Each test gets its own module folder holding a shell script named devconX64; the client runs
// that script and the test reads back the arguments it was given.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PULSE_SERVER");
    module = folders.path() + "/module";
    ASSERT_EQ(mkdir(module.c_str(), 0700), 0);
    VirtualMic_Client::SetModuleFolder(module);
  }
  // The module folder is static state of the client class, so it is cleared lest a later test use
  // a deleted folder.
  void TearDown() override { VirtualMic_Client::SetModuleFolder(std::string()); }

  // The tool: records its arguments, then runs `body`.
  void Tool(const std::string& body) {
    const std::string path = module + "/devconX64";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could fail to start on Linux. The script writes one argument per line and truncates the file
    // on every run, so only the last run's arguments remain.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << ArgsFile() << "'\n" << body << "\n";
    chmod(path.c_str(), 0700);
    // Forgets earlier runs, so an empty Args() afterwards means this tool was not started.
    unlink(ArgsFile().c_str());
  }
  std::string ArgsFile() const { return folders.path() + "/args"; }
  // The arguments of the last run; empty when the tool did not run.
  std::string Args() const {
    std::ifstream in(ArgsFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  PrivateFolders folders;
  std::string module;
};

TEST_F(InstallTest, InstallOutcomes) {
  const std::string ok = "echo 'Device node created. Install is complete when drivers are installed...'\n"
                         "echo 'Drivers installed successfully.'";
  // The verdict rests on the kept output: the flood is 3,000,000 bytes and GetCmdOutput() holds at
  // most kMaxCmdOutput, so text printed before the flood is found and text after it is lost.
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t occupy;
    std::uint32_t kind;
    bool ran;
  } cases[] = {
      {"success text", ok, 0, 0, true},
      {"no success text", "echo 'devcon failed.'; exit 1", 0, kFailed, true},
      {"the success text after a flood of output", "head -c 3000000 /dev/zero | tr '\\0' x; echo; " + ok, 0, kFailed,
       true},
      {"a flood after the success text", ok + "\nhead -c 3000000 /dev/zero | tr '\\0' x", 0, 0, true},
      {"device in use: the tool is not run", ok, 1, kBusy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    device.occupy = c.occupy;
    auto* client = new VirtualMic_Client;
    ASSERT_TRUE(client->IsOpen());
    Tool(c.body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Kind(client->InstallDrive()), c.kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no hang on a large output";
    EXPECT_LE(std::strlen(client->GetCmdOutput()), kMaxCmdOutput);
    if (c.ran) {
      EXPECT_EQ(Args(), "install\n" + module + "/Driver/X64/QuillmereVirtualMic.inf\nRoot\\QuillmereVirtualMic\n");
    } else {
      EXPECT_EQ(Args(), "");
    }
    EXPECT_TRUE(client->IsOpen()) << "an install does not close the device";
    client->Release();
  }
}

TEST_F(InstallTest, UninstallOutcomes) {
  // The reboot case prints the removed text as well, so the reboot text has to win. Finding
  // nothing to remove is a success, because the driver is absent either way.
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t kind;
  } cases[] = {
      {"removed", "echo 'ROOT\\MEDIA\\0000 : Removed'; echo '1 device(s) were removed.'", 0},
      {"nothing installed", "echo 'No devices were removed.'", 0},
      {"reboot needed", "echo 'To remove the devices, reboot the system.'; echo '1 device(s) were removed.'", kBusy},
      {"neither text", "echo 'Remove failed'; exit 2", kFailed},
      {"silent", "true", kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    auto* client = new VirtualMic_Client;
    ASSERT_TRUE(client->IsOpen());
    Tool(c.body);
    EXPECT_EQ(Kind(client->UninstallDrive()), c.kind);
    EXPECT_EQ(Args(), "remove\nRoot\\QuillmereVirtualMic\n");
    // The device is closed even in the cases where the tool fails.
    EXPECT_FALSE(client->IsOpen());
    // The timers were stopped before the device closed.
    const auto requests = device.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().code, qm::vmic::IOCTL_SHUTDOWN_TIMER);
    client->Release();
  }

  // A device in use is refused before the tool runs and before the handle is closed, so the client
  // stays open.
  FakeDevice device;
  device.occupy = 2;
  auto* client = new VirtualMic_Client;
  Tool("echo 'No devices were removed.'");
  EXPECT_EQ(Kind(client->UninstallDrive()), kBusy) << "in use";
  EXPECT_EQ(Args(), "");
  EXPECT_TRUE(client->IsOpen());
  client->Release();
}

// A run that prints nothing is judged on nothing, not on the last run's text.
TEST_F(InstallTest, SilentRunIsNotJudgedByTheLastOutput) {
  FakeDevice device;
  auto* client = new VirtualMic_Client;
  Tool("echo 'Drivers installed successfully.'");
  ASSERT_EQ(client->InstallDrive(), 0u);
  // Exits with 0 yet counts as a failure below: the text decides, not the exit status.
  Tool("exit 0");
  EXPECT_EQ(Kind(client->InstallDrive()), kFailed);
  EXPECT_STREQ(client->GetCmdOutput(), "");
  client->Release();
}

// The tool outlives its limit (and leaves a child holding its output): the
// whole group is ended, the run fails, and writes went on meanwhile.
TEST_F(InstallTest, SlowToolIsEndedAtTheLimitWithoutHoldingUpWrites) {
  FakeDevice device;
  auto* client = new VirtualMic_Client;
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  client->SetCmdLimit(std::chrono::milliseconds(600));
  // Both sleeps inherit the tool's output. Ending only the shell would leave it open for 30 s, so
  // a reader waiting for the end of output would overrun the 5 s bound checked below.
  Tool("echo started; sleep 30 & sleep 30; echo 'Drivers installed successfully.'");
  const auto start = std::chrono::steady_clock::now();
  auto install = std::async(std::launch::async, [&] { return client->InstallDrive(); });
  // 200 ms lies inside the 600 ms limit, so the tool should still be running when the block is
  // written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<float> block(1920, 0.1f);
  EXPECT_EQ(client->WritePcm(block.data(), 1920), 0u) << "the client is not locked while the tool runs";
  EXPECT_EQ(Kind(install.get()), kFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_STREQ(client->GetCmdOutput(), "started\n");
  client->Release();

  std::string out;
  int code = 0;
  // The result tells how the run went: -3 past the limit, -2 when the program cannot be started, 0
  // when it ended by itself. The program's own exit status comes back separately, 3 in the last
  // call.
  EXPECT_EQ(ExecCmd({"/bin/sh", "-c", "sleep 30"}, std::chrono::milliseconds(100), &out, &code), -3);
  EXPECT_EQ(ExecCmd({"/nonexistent/devconX64"}, std::chrono::seconds(1), &out, &code), -2);
  EXPECT_EQ(ExecCmd({"/bin/sh", "-c", "echo hi; exit 3"}, std::chrono::seconds(5), &out, &code), 0);
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(code, 3);
}

// Install and repair decide on what the interface listing shows.
TEST_F(InstallTest, RepairAndTheListedInterface) {
  // One script serves both steps of a repair, since it prints a text that remove accepts and one
  // that install accepts.
  Tool("echo 'Drivers installed successfully.'; echo 'No devices were removed.'");
  {
    // Scoped so that the device is gone before the bind below, which fails on a path that already
    // exists.
    FakeDevice device;
    auto* client = new VirtualMic_Client;
    EXPECT_EQ(client->RepairDrive(), 0u) << "open: nothing to repair";
    EXPECT_EQ(Args(), "");
    client->Release();
  }
  // A socket with no host behind it: listed, cannot be opened.
  const std::string path = DefaultInterfaceDir() + "/" + kCaptureSocket;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing does not remove the socket file, so the interface stays listed while a connect is
  // refused.
  close(fd);
  auto* client = new VirtualMic_Client;
  ASSERT_FALSE(client->IsOpen());
  EXPECT_EQ(Kind(client->InstallDrive()), kBusy) << "listed but not open: reboot needed";
  EXPECT_EQ(Kind(client->RepairDrive()), kBusy);
  EXPECT_EQ(Args(), "");
  unlink(path.c_str());
  // Nothing listed: remove, install, open; the tool ran but no host came.
  EXPECT_EQ(Kind(client->RepairDrive()), kFailed);
  // Only the install arguments are left, because the script overwrote those of the remove before
  // it.
  EXPECT_EQ(Args(), "install\n" + module + "/Driver/X64/QuillmereVirtualMic.inf\nRoot\\QuillmereVirtualMic\n");
  client->Release();
}

}  // namespace
}  // namespace qm::micclient::test
