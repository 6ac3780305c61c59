// The installation tool on a private sound server: its command lines,
// texts and exit codes over the life of the driver host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "SoundServerFixture.h"

namespace qm::vmic {
namespace {

using namespace qm::vmic::test;

// Runs the installation tool, and in one case the repair tool, as child processes and checks exit
// codes, printed texts, and the files, processes and sound sources they leave. DevconTest gives
// every test its own server and its own runtime, configuration and home folders; DevconUnitTest
// adds a scripted systemctl that logs its calls and runs the host. Commands go through Tool(),
// which passes the fixture's environment to the child. Steps inside a test build on the
// registration left by the step before, so their order matters.
constexpr char kHwid[] = "Root\\QuillmereVirtualMic";

class DevconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.Log();
    const std::string exe = QM_VIRTUALMIC_EXE;
    // The tools and the driver package are looked up relative to the folder that holds the host
    // executable.
    folder = exe.substr(0, exe.rfind('/'));
    env = server.env();
    env.push_back({"XDG_RUNTIME_DIR", scratch.path()});
    env.push_back({"XDG_CONFIG_HOME", scratch.path() + "/config"});
    // server.env() already brought a HOME; the env command applies its assignments in order, so
    // this later one wins.
    env.push_back({"HOME", scratch.path()});
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", ""});
  }
  // Runs after a failed assertion too, while the server is still up, so that an installed host
  // does not outlive its test.
  void TearDown() override { Tool({"remove", kHwid}); }

  std::string Tool(std::vector<std::string> args, int* code = nullptr, const std::string& tool = "") {
    // The bus variable inherited from the test process is removed here, and the loop skips the
    // pair of that name so that it is not set again. Other inherited variables reach the child
    // unless env replaces them.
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

// With nothing installed, status, remove and driverver still exit with 0, whereas restart is
// refused with 2, as the next test shows.
TEST_F(DevconTest, LifeOfTheHost) {
  int code = -1;
  EXPECT_TRUE(Has(Tool({"status", kHwid}, &code), "No matching devices found."));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Has(Tool({"remove", kHwid}, &code), "No devices were removed"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Tool({"driverver", kHwid}, &code), "");
  EXPECT_EQ(code, 0);

  std::string out = Tool({"install", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "Drivers installed successfully")) << out;
  // Asked once, without Eventually(): install may return only when the source is already listed.
  EXPECT_TRUE(Published(server)) << "up when the tool reports success";
  EXPECT_TRUE(Has(Tool({"status", kHwid}, &code), "Driver is running."));

  // The host dies: stopped, until a restart.
  std::string pid;
  std::ifstream(scratch.path() + "/quillmere/virtual-mic.pid") >> pid;
  ASSERT_FALSE(pid.empty());
  // SIGKILL gives the host no chance to clean up, so status has to find out by itself that the
  // process is gone.
  kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Has(Tool({"status", kHwid}), "Device is stopped."); }));
  out = Tool({"restart", kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(Tool({"status", kHwid}), "Driver is running."));
  // Polled, unlike after install: the source may come back a little after restart has returned.
  EXPECT_TRUE(Eventually([&] { return Published(server); }));

  out = Tool({"update", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "Drivers installed successfully"));

  out = Tool({"remove", kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "1 device(s) were removed."));
  EXPECT_TRUE(Eventually([&] { return SourceBlock(server, kSource).empty(); }));
  EXPECT_TRUE(Has(Tool({"status", kHwid}), "No matching devices found."));
  EXPECT_EQ(Tool({"driverver", kHwid}), "");
}

// Each refusal must give exit code 2 and no success text. All cases share one fixture, so the
// check after the loop covers whatever any of them registered.
TEST_F(DevconTest, RefusedCommandLines) {
  // A folder whose path would need quoting in the autostart entry.
  const std::string odd = scratch.path() + "/odd dir";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  // A real copy, so that even a fully resolved path of the tool lies in the odd folder; the link
  // made next puts a host beside it.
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
      {"version of another hardware id", {"driverver", "Root\\Other"}, ""},
      {"restart of nothing installed", {"restart", kHwid}, ""},
      {"host path that cannot be written plainly", {"install", Inf(), kHwid}, odd + "/devconX64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so that a 2 left by the case before cannot pass for this one's
    // result.
    int code = -1;
    const std::string out = Tool(c.args, &code, c.tool);
    EXPECT_EQ(code, 2) << out;
    EXPECT_FALSE(Has(out, "successfully")) << out;
  }
  struct stat st {};
  EXPECT_NE(stat((scratch.path() + "/config/autostart").c_str(), &st), 0) << "nothing registered";
}

// The host's files go only into a folder of ours below the runtime folder,
// never through a link (the host itself would refuse that folder).
TEST_F(DevconTest, RuntimeFolderThroughALinkIsRefused) {
  const std::string elsewhere = scratch.path() + "/elsewhere";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  ASSERT_EQ(symlink(elsewhere.c_str(), (scratch.path() + "/quillmere").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"install", {folder + "/devconX64", "install", Inf(), kHwid}},
      {"repair", {folder + "/vmic-repair", "--mode", "repair", "--inf", Inf(), "--devcon", folder + "/devconX64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the link's target between cases, so that files from the first cannot fail the
    // second; the link itself stays.
    for (const auto& f : std::filesystem::directory_iterator(elsewhere)) std::filesystem::remove_all(f);
    int code = -1;
    // Tool() puts the program in front by itself, so argv[0] goes in as `tool` and only the rest
    // as arguments.
    const std::string out = Tool(std::vector<std::string>(c.argv.begin() + 1, c.argv.end()), &code, c.argv[0]);
    EXPECT_FALSE(Has(out, "successfully")) << out;
    EXPECT_FALSE(Has(out, "\"error\":null")) << out;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << out;
  }
}

// Where a user manager answers: a stand-in `systemctl` first on PATH records
// every call and keeps the unit's host running as the manager would. Files
// in its folder switch it: "down" (no manager answers), "stuck" (the unit
// cannot be stopped).
constexpr char kFakeSystemctl[] = R"sh(#!/bin/sh
dir="$FAKE_MANAGER_DIR"
units="$XDG_CONFIG_HOME/systemd/user"
echo "$*" >> "$dir/calls"
[ "$1" = --user ] || exit 64
shift
alive() {
  pid="$(cat "$dir/pid" 2>/dev/null)" || return 1
  state="$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)"
  [ -n "$state" ] && [ "$state" != Z ]
}
stop() {
  if alive; then
    kill "$pid"
    while alive; do sleep 0.05; done
  fi
  rm -f "$dir/pid"
}
case "$1" in
  show-environment) [ -e "$dir/down" ] && exit 1; echo "HOME=$HOME" ;;
  daemon-reload) ;;
  enable)
    [ -f "$units/$2" ] || exit 1
    mkdir -p "$units/default.target.wants" && ln -sf "$units/$2" "$units/default.target.wants/$2" ;;
  restart)
    [ -f "$units/$2" ] || exit 5
    stop
    $(sed -n 's/^ExecStart=//p' "$units/$2") </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/pid" ;;
  is-active) [ "$2" = --quiet ] && alive ;;
  disable)
    [ "$2" = --now ] || exit 64
    [ -e "$dir/stuck" ] && exit 1
    stop
    rm -f "$units/default.target.wants/$3" ;;
  *) exit 64 ;;
esac
)sh";

constexpr char kUnit[] = "quillmere-virtual-mic.service";

class DevconUnitTest : public DevconTest {
 protected:
  void SetUp() override {
    // Comes first because it fills env, to which the pairs below are added.
    DevconTest::SetUp();
    manager = scratch.path() + "/manager";
    const std::string bin = scratch.path() + "/bin";
    ASSERT_EQ(mkdir(manager.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    std::ofstream(bin + "/systemctl") << kFakeSystemctl;
    chmod((bin + "/systemctl").c_str(), 0700);
    env.push_back({"PATH", bin + ":" + std::getenv("PATH")});
    env.push_back({"FAKE_MANAGER_DIR", manager});
  }
  void TearDown() override {
    // While "stuck" exists, disable exits before it stops anything, and the base class's remove
    // could not end the host.
    unlink((manager + "/stuck").c_str());
    DevconTest::TearDown();
    // A host the stand-in manager still keeps.
    std::string pid;
    std::ifstream(manager + "/pid") >> pid;
    // Signal 0 sends nothing and only tells whether the process exists. If SIGTERM already fails,
    // there is nothing to wait for.
    if (!pid.empty() && kill(std::stoi(pid), SIGTERM) == 0) Eventually([&] { return kill(std::stoi(pid), 0) != 0; });
  }

  // The manager's calls since the last look, less its polls (whether it
  // answers, whether the unit runs).
  std::vector<std::string> Calls() {
    std::ifstream in(manager + "/calls");
    std::vector<std::string> calls;
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      // The log is read from its start on each call. With 5 lines seen and 8 in the file, indexes
      // 0 to 4 are skipped and 5 to 7 examined; n counts polls too, which keeps seen_ in step with
      // the file.
      if (n < seen_) continue;
      EXPECT_EQ(line.rfind("--user ", 0), 0u) << line;
      if (line != "--user show-environment" && line != std::string("--user is-active --quiet ") + kUnit)
        calls.push_back(line);
    }
    seen_ = n;
    return calls;
  }
  std::string UnitFile() const { return scratch.path() + "/config/systemd/user/" + kUnit; }
  std::string WantsLink() const { return scratch.path() + "/config/systemd/user/default.target.wants/" + kUnit; }
  std::string Autostart() const { return scratch.path() + "/config/autostart/quillmere-virtual-mic.desktop"; }
  std::string DirectPid() const { return scratch.path() + "/quillmere/virtual-mic.pid"; }
  // symlink_status does not follow links, so a wants link left dangling after its unit file is
  // gone still counts as existing.
  static bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }
  // A file that is missing reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string manager;

 private:
  std::size_t seen_ = 0;
};

TEST_F(DevconUnitTest, UnitLifeOfTheHost) {
  int code = -1;
  std::string out = Tool({"install", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "Drivers installed successfully")) << out;
  // The whole file is compared, and ExecStart must hold the host's path with its links resolved.
  EXPECT_EQ(Read(UnitFile()), "[Unit]\nDescription=Quillmere virtual microphone\n\n[Service]\nExecStart=" +
                                  std::filesystem::canonical(QM_VIRTUALMIC_EXE).string() +
                                  " --sound-server\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n");
  // The order counts: the manager has to reload before it can enable and start a unit file that
  // was just written.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", std::string("--user enable ") + kUnit,
                                               std::string("--user restart ") + kUnit}));
  EXPECT_TRUE(Exists(WantsLink()));
  EXPECT_FALSE(Exists(Autostart())) << "the manager starts it, not the session";
  EXPECT_FALSE(Exists(DirectPid())) << "no host started beside the manager";
  EXPECT_TRUE(Published(server));
  EXPECT_TRUE(Has(Tool({"status", kHwid}, &code), "Driver is running."));
  EXPECT_EQ(code, 0);

  // The unit's host ends: stopped, until a restart.
  std::string pid;
  std::ifstream(manager + "/pid") >> pid;
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Has(Tool({"status", kHwid}), "Device is stopped."); }));
  // The result is dropped on purpose: this moves seen_ past the calls logged so far, so the next
  // look shows only those of restart.
  Calls();
  out = Tool({"restart", kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "1 device(s) restarted.")) << out;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--user daemon-reload", std::string("--user enable ") + kUnit,
                                               std::string("--user restart ") + kUnit}));
  EXPECT_TRUE(Eventually([&] { return Published(server); }));

  out = Tool({"remove", kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Has(out, "1 device(s) were removed.")) << out;
  // One call both stops the unit and takes out its link; the reload follows it here, whereas
  // install reloads first.
  EXPECT_EQ(Calls(), (std::vector<std::string>{std::string("--user disable --now ") + kUnit, "--user daemon-reload"}));
  EXPECT_FALSE(Exists(UnitFile()));
  EXPECT_FALSE(Exists(WantsLink()));
  EXPECT_TRUE(Eventually([&] { return SourceBlock(server, kSource).empty(); }));
  EXPECT_TRUE(Has(Tool({"status", kHwid}, &code), "No matching devices found."));
  EXPECT_EQ(code, 0);
  out = Tool({"remove", kHwid}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Has(out, "No devices were removed.")) << out;

  // Only the user's own folders held the unit.
  for (const char* shared : {"/etc/systemd/user", "/etc/systemd/system", "/usr/lib/systemd/user",
                             "/usr/lib/systemd/system", "/run/systemd/user"}) {
    EXPECT_FALSE(Exists(std::string(shared) + "/" + kUnit)) << shared;
  }
  // HOME is the scratch folder as well, so a tool that ignored XDG_CONFIG_HOME would leave its
  // trace here.
  EXPECT_FALSE(Exists(scratch.path() + "/.config")) << "XDG_CONFIG_HOME, not HOME/.config";
}

// One registration at a time, as the manager comes and goes between installs.
TEST_F(DevconUnitTest, OneRegistrationAtATime) {
  const std::string down = manager + "/down";
  std::ofstream(down).put('\n');
  int code = -1;
  std::string out = Tool({"install", Inf(), kHwid}, &code);
  ASSERT_EQ(code, 0) << out;
  ASSERT_TRUE(Exists(Autostart()));
  std::string direct;
  std::ifstream(DirectPid()) >> direct;
  ASSERT_FALSE(direct.empty());

  unlink(down.c_str());
  out = Tool({"install", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(Exists(UnitFile()));
  EXPECT_FALSE(Exists(Autostart()));
  // Not polled, so install must have ended the old host before it returned.
  EXPECT_NE(kill(std::stoi(direct), 0), 0) << "the host started without the manager was stopped";
  // The short listing separates columns with tabs, so the tabs around the name match the whole
  // column. A count of 1 means that the old host's source is gone and the new one is there.
  EXPECT_EQ(LinesWith(server.Pactl({"list", "sources", "short"}), std::string("\t") + kSource + "\t"), 1);

  // The manager goes away, and the host it ran ends with it.
  std::ofstream(down).put('\n');
  std::string managed;
  std::ifstream(manager + "/pid") >> managed;
  ASSERT_FALSE(managed.empty());
  kill(std::stoi(managed), SIGTERM);
  EXPECT_TRUE(Eventually([&] { return kill(std::stoi(managed), 0) != 0; }));
  out = Tool({"install", Inf(), kHwid}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_FALSE(Exists(UnitFile()));
  EXPECT_FALSE(Exists(WantsLink()));
  EXPECT_TRUE(Exists(Autostart()));
}

TEST_F(DevconUnitTest, UnitThatCannotBeStoppedAsksForAReboot) {
  int code = -1;
  // The comma operator runs the tool first and then yields the code it stored; the extra
  // parentheses keep the macro from taking the comma as its own.
  ASSERT_EQ((Tool({"install", Inf(), kHwid}, &code), code), 0);
  std::ofstream(manager + "/stuck").put('\n');
  const std::string out = Tool({"remove", kHwid}, &code);
  // Exit code 1 stands apart from 0 for done and 2 for refused: the registration is gone, but the
  // host still runs until TearDown() clears "stuck" and stops it.
  EXPECT_EQ(code, 1) << out;
  EXPECT_TRUE(Has(out, "To remove the devices, reboot the system.")) << out;
  EXPECT_FALSE(Exists(UnitFile())) << "it does not come back at the next login";
}

}  // namespace
}  // namespace qm::vmic
