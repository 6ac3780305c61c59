// The installation tool on a private sound server: its command lines,
// texts and exit codes over the life of the driver host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "SoundServerFixture.h"

namespace qm::vmic {
namespace {

using namespace qm::vmic::test;

constexpr char kHwid[] = "Root\\QuillmereVirtualMic";

class DevconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.Log();
    const std::string exe = QM_VIRTUALMIC_EXE;
    folder = exe.substr(0, exe.rfind('/'));
    env = server.env();
    env.push_back({"XDG_RUNTIME_DIR", scratch.path()});
    env.push_back({"XDG_CONFIG_HOME", scratch.path() + "/config"});
    env.push_back({"HOME", scratch.path()});
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", ""});
  }
  void TearDown() override { Tool({"remove", kHwid}); }

  std::string Tool(std::vector<std::string> args, int* code = nullptr, const std::string& tool = "") {
    std::vector<std::string> argv = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto& [k, v] : env)
      if (k != "DBUS_SESSION_BUS_ADDRESS") argv.push_back(k + "=" + v);
    argv.push_back(tool.empty() ? folder + "/devconX64" : tool);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapture(argv, code);
  }
  std::string Inf() const { return folder + "/Driver/X64/QuillmereVirtualMic.inf"; }
  bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  SoundServer server;
  ScratchDir scratch;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(DevconTest, LifeOfTheHost) {
  int code = -1;
  EXPECT_TRUE(Has(Tool({"status", kHwid}, &code), "No matching devices found."));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Has(Tool({"remove", kHwid}, &code), "No devices were removed"));
  EXPECT_EQ(code, 0);

  std::string out = Tool({"install", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "Drivers installed successfully")) << out;
  EXPECT_TRUE(Published(server)) << "up when the tool reports success";
  EXPECT_TRUE(Has(Tool({"status", kHwid}, &code), "Driver is running."));

  // The host dies: stopped, until a restart.
  std::string pid;
  std::ifstream(scratch.path() + "/quillmere/virtual-mic.pid") >> pid;
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Has(Tool({"status", kHwid}), "Device is stopped."); }));
  out = Tool({"restart", kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(Tool({"status", kHwid}), "Driver is running."));
  EXPECT_TRUE(Eventually([&] { return Published(server); }));

  out = Tool({"update", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "Drivers installed successfully"));

  out = Tool({"remove", kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "1 device(s) were removed."));
  EXPECT_TRUE(Eventually([&] { return SourceBlock(server, kSource).empty(); }));
  EXPECT_TRUE(Has(Tool({"status", kHwid}), "No matching devices found."));
}

TEST_F(DevconTest, RefusedCommandLines) {
  // A folder whose path would need quoting in the autostart entry.
  const std::string odd = scratch.path() + "/odd dir";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  RunCapture({"cp", folder + "/devconX64", odd + "/devconX64"});
  ASSERT_EQ(symlink(QM_VIRTUALMIC_EXE, (odd + "/QuillmereVirtualMic").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tool;
  } cases[] = {
      {"another hardware id", {"install", Inf(), "Root\\Other"}, ""},
      {"no package", {"install", scratch.path() + "/none.inf", kHwid}, ""},
      {"missing arguments", {"install", Inf()}, ""},
      {"unknown command", {"rescan"}, ""},
      {"restart of nothing installed", {"restart", kHwid}, ""},
      {"host path that cannot be written plainly", {"install", Inf(), kHwid}, odd + "/devconX64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    const std::string out = Tool(c.args, &code, c.tool);
    EXPECT_EQ(code, 2) << out;
    EXPECT_FALSE(Has(out, "successfully")) << out;
  }
  struct stat st {};
  EXPECT_NE(stat((scratch.path() + "/config/autostart").c_str(), &st), 0) << "nothing registered";
}

}  // namespace
}  // namespace qm::vmic
