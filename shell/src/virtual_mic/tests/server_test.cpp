// The virtual microphone on a private sound server: the endpoint check
// against the real driver host, and the repair through the real tool and
// helper for a private user (folders of its own, no user manager: the tool
// starts the host directly).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "platform/Process.h"
#include "shell/commands/testing/Harness.h"
#include "shell/testing/Env.h"
#include "shell/virtual_mic/Internal.h"
#include "testkit/ScratchDir.h"

#ifndef QM_TEST_SOUND_SERVER_SCRIPT
#error QM_TEST_SOUND_SERVER_SCRIPT must name the test sound-server script
#endif
#ifndef QM_VIRTUALMIC_EXE
#error QM_VIRTUALMIC_EXE must name the driver host
#endif

namespace qm::shell::virtual_mic {
namespace {

using namespace std::chrono_literals;

// The endpoint name expected, character for character, while the driver host runs. The lookalike
// sink in the first test carries just the words inside the parentheses.
constexpr const char* kName = "Microphone (Quillmere Virtual Device)";

// Blocks until the child has ended and hands back what it printed. Without `code` a failing exit
// goes unnoticed, so such callers judge the run by its output or, as TearDown does, not at all.
std::string RunArgv(const std::vector<std::string>& argv, int* code = nullptr) {
  const ChildRun run = RunChild(argv, 60s);
  if (code) *code = run.exit_code;
  return run.out;
}

// Polls at 50 ms intervals. `limit` bounds when a new poll may start, not how long `check` itself
// takes, so a slow check can run past it.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, for a change that came during the final sleep. It also means
  // that `check` runs at least once, even with a limit of zero.
  return check();
}

class VirtualMicServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0700 is what the XDG rules ask of a runtime folder. /run serves the registered host,
    // and /other is the runtime folder of the stray host in the repair test.
    for (const char* dir : {"/run", "/config", "/home", "/data", "/other"}) mkdir((scratch.path() + dir).c_str(), 0700);
    env.Set("PULSE_SERVER", "unix:" + Pa() + "/native");
    env.Set("XDG_RUNTIME_DIR", scratch.path() + "/run");
    env.Set("XDG_CONFIG_HOME", scratch.path() + "/config");
    env.Set("HOME", scratch.path() + "/home");
    // No session bus either, so that nothing started here is pointed at the one of the account
    // running the tests.
    env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    int code = 1;
    RunArgv({"/bin/bash", QM_TEST_SOUND_SERVER_SCRIPT, "start", Pa()}, &code);
    ASSERT_EQ(code, 0) << testkit::ReadFile(Pa() + "/pulse.log");
    const std::string exe = QM_VIRTUALMIC_EXE;
    // The driver host's own folder doubles as the runtime folder: an executable /build/rt/host
    // gives /build/rt, and devconX64 and Driver/X64 are looked up beneath it.
    runtime = exe.substr(0, exe.rfind('/'));
    VirtualMicOptions options;
    options.runtime_dir = runtime;
    options.program_data_dir = scratch.path() + "/data";
    mic = std::make_unique<ShellVirtualMic>(options);
  }
  // The device is removed while the sound server still runs, and the server is stopped after that.
  // Both exit codes are ignored, because a test may have removed the device already or not
  // installed it at all.
  void TearDown() override {
    RunArgv({runtime + "/devconX64", "remove", std::string(kHardwareId)});
    RunArgv({"/bin/bash", QM_TEST_SOUND_SERVER_SCRIPT, "stop", Pa()});
  }

  std::string Pa() const { return scratch.path() + "/pa"; }
  // Runs pactl through the server script: {"list", "modules", "short"} becomes bash, script,
  // "run", the server's folder, "pactl", "list", "modules", "short".
  std::string Pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/bin/bash", QM_TEST_SOUND_SERVER_SCRIPT, "run", Pa(), "pactl"});
    return RunArgv(args);
  }
  // A driver host started by hand with runtime folder `dir`.
  void StartHost(platform::Process& host, const std::string& dir) const {
    // `host` is passed in by the caller because a fatal gtest assertion needs a function returning
    // void. Such a failure leaves this function but not the calling test, which then fails at its
    // own wait.
    platform::SpawnOptions options;
    options.argv = {QM_VIRTUALMIC_EXE, "--sound-server"};
    // The runtime folder varies with `dir` while the sound server stays the same, so two hosts can
    // compete for the one source.
    options.env = std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir, "PULSE_SERVER=unix:" + Pa() + "/native",
                                           "HOME=" + scratch.path() + "/home"};
    options.in = options.out = options.err = platform::SpawnOptions::Stream::Null;
    ASSERT_TRUE(host.Start(options));
  }
  // The folder whose FIFO feeds the live source of ours, or "".
  std::string SourceFeeder() const {
    const std::string modules = Pactl({"list", "modules", "short"});
    // Relies on source_name standing directly before file= in the module's arguments, and takes
    // the first match.
    const auto at = modules.find("source_name=quillmere_virtual_mic file='");
    if (at == std::string::npos) return "";
    const auto start = at + std::string("source_name=quillmere_virtual_mic file='").size();
    const std::string fifo = modules.substr(start, modules.find('\'', start) - start);
    // A FIFO /tmp/s/other/quillmere/f gives /tmp/s/other, the XDG_RUNTIME_DIR of the host that
    // loaded the module.
    return fifo.substr(0, fifo.rfind("/quillmere/"));
  }
  // A failed check counts as absent here. Tests that must tell a missing microphone from an
  // unreachable server call CheckVirtualMicEndpoint themselves.
  bool Present() const {
    const auto status = CheckVirtualMicEndpoint();
    return status && status.value().present();
  }
  std::string ToolStatus() const { return RunArgv({runtime + "/devconX64", "status", std::string(kHardwareId)}); }

  // Declared before env and mic, so it outlives both: they are set up with paths inside this
  // folder.
  testkit::ScratchDir scratch{"qm-vmic-server"};
  testing::EnvGuard env;
  std::string runtime;
  std::unique_ptr<ShellVirtualMic> mic;
};

TEST_F(VirtualMicServerTest, EndpointOfTheDriverHost) {
  // A sink described as ours: only its monitor source carries the name.
  Pactl({"load-module", "module-null-sink", "sink_name=lookalike",
         "sink_properties='device.description=\"Quillmere Virtual Device\"'"});
  // Proves that the lookalike really is there. Had the module failed to load, the "not present"
  // result below would show nothing.
  ASSERT_NE(Pactl({"list", "sources", "short"}).find("lookalike.monitor"), std::string::npos);
  auto status = CheckVirtualMicEndpoint();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::CompactJson(StatusJson(status.value())), R"({"endpointPresent":false,"endpointName":null})");

  platform::Process host;
  StartHost(host, scratch.path() + "/run");
  ASSERT_TRUE(Eventually([&] { return Present(); }));
  status = CheckVirtualMicEndpoint();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value().endpoint_name, std::optional<std::string>(kName));

  host.Signal(SIGTERM);
  ASSERT_TRUE(host.Wait(10s));
  // Asked once, without polling: the source has to be gone by the time the host has exited.
  status = CheckVirtualMicEndpoint();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status.value().present());

  // An unreachable server must give an error, not the "not present" of a working server without
  // the source. The rfind at position 0 tests the start of the sentence, leaving the rest free.
  env.Set("PULSE_SERVER", "unix:" + scratch.path() + "/none");
  status = CheckVirtualMicEndpoint();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("Failed to enumerate capture endpoints: ", 0), 0u) << status.error();
}

TEST_F(VirtualMicServerTest, RepairInstallsUpdatesAndRemoves) {
  // Puts a pending marker in place first, so that the empty read of PendingPath below shows that
  // the repair cleared it.
  mic->WritePending(services::PendingReason::Missing);
  commands::testing::Harness harness;
  ASSERT_TRUE(BindVirtualMicCommands(harness.table, *mic, harness.doubles.usage));
  // This first repair goes through the command table, so the JSON reply the page gets is tested
  // too. The second one calls Repair directly.
  const auto outcome = harness.Call("repair_virtual_microphone", base::Json::object());
  ASSERT_TRUE(outcome.ok) << outcome.error();
  const base::Json reply = outcome.value();
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // Compared in order, and the order is not alphabetical, so this also fails if the JSON type
  // starts sorting its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"requested", "statusCode", "driverInf", "installer", "message", "action",
                                            "removedDuplicates", "endpointDetected", "rebootRequired"}));
  EXPECT_EQ(reply["action"], "install");
  EXPECT_EQ(reply["statusCode"], 0);
  EXPECT_EQ(reply["endpointDetected"], true);
  EXPECT_EQ(reply["removedDuplicates"], base::Json::array());
  EXPECT_EQ(testkit::ReadFile(mic->PendingPath()), "") << "the marker is gone";
  EXPECT_TRUE(Present());
  EXPECT_EQ(base::CompactJson(AttentionJson(mic->Attention())),
            R"({"reason":null,"installedVersion":"1.0.0.0","bundledVersion":"1.0.0.0"})");

  // A second host, started by hand for another runtime folder, takes over
  // the source; the repair removes it and keeps the registered one.
  platform::Process stray;
  StartHost(stray, scratch.path() + "/other");
  // Waits for the takeover before repairing. Otherwise the repair could run while the registered
  // host still feeds the source and find no duplicate to remove.
  ASSERT_TRUE(Eventually([&] { return SourceFeeder() == scratch.path() + "/other"; })) << SourceFeeder();
  auto repair = mic->Repair();
  ASSERT_TRUE(repair) << repair.error();
  EXPECT_EQ(repair.value().action, "update");
  // The stray is reported by its source name, unlike the registered device, which the removal
  // below lists as ROOT\MEDIA\0000.
  EXPECT_EQ(repair.value().removed_duplicates, std::vector<std::string>{"SOURCE\\quillmere_virtual_mic"});
  EXPECT_TRUE(repair.value().endpoint_detected);
  EXPECT_TRUE(stray.Wait(10s)) << "the stray host was ended";
  EXPECT_EQ(SourceFeeder(), scratch.path() + "/run");

  auto driver = mic->LocateDriver();
  ASSERT_TRUE(driver) << driver.error();
  const auto removed = mic->RunScript(driver.value(), "remove");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(base::CompactJson(removed.value()),
            R"({"action":"remove","removed":["ROOT\\MEDIA\\0000"],"exitCode":0,"rebootRequired":false,)"
            R"("endpointPresent":false,"error":null})");
  EXPECT_TRUE(Eventually([&] { return !Present(); }));
  EXPECT_NE(ToolStatus().find("No matching devices found."), std::string::npos);
  // Empty output shows that no driver version is on record any more, beyond the host having
  // stopped.
  EXPECT_EQ(RunArgv({runtime + "/devconX64", "driverver", std::string(kHardwareId)}), "");
}

// In both cases RunScript itself succeeds. A missing tool is reported inside the record, as exit
// code -1, an empty action and an error sentence.
TEST_F(VirtualMicServerTest, HelperOnAnAccountWithoutTheMicrophone) {
  const std::string inf = runtime + "/Driver/X64/QuillmereVirtualMic.inf";
  const struct {
    const char* name;
    std::string mode;
    std::string tool;
    // The whole record, compared as text. The scratch path is pasted into it unescaped, so it must
    // not hold a quote or a backslash.
    std::string record;
  } cases[] = {
      {"nothing to remove", "remove", runtime + "/devconX64",
       R"({"action":"remove","removed":[],"exitCode":0,"rebootRequired":false,"endpointPresent":false,"error":null})"},
      {"no tool", "repair", scratch.path() + "/none",
       R"({"action":"","removed":[],"exitCode":-1,"rebootRequired":false,"endpointPresent":false,)"
       R"("error":"device console tool not found: )" +
           scratch.path() + R"(/none"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = mic->RunScript({inf, c.tool}, c.mode);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(base::CompactJson(result.value()), c.record);
  }
}

// Whichever thread gets there first installs, and the other must find that installation and update
// it instead of making a second one.
TEST_F(VirtualMicServerTest, TwoRepairsAtOnceInstallOnce) {
  auto first = std::async(std::launch::async, [&] { return mic->Repair(); });
  auto second = std::async(std::launch::async, [&] { return mic->Repair(); });
  std::vector<std::string> actions;
  // If an ASSERT returns early, the futures still wait for their threads when destroyed, because
  // they come from std::async. No repair outlives `mic`.
  for (auto* f : {&first, &second}) {
    auto repair = f->get();
    ASSERT_TRUE(repair) << repair.error();
    EXPECT_TRUE(repair.value().endpoint_detected);
    EXPECT_EQ(repair.value().removed_duplicates, std::vector<std::string>{});
    actions.push_back(repair.value().action);
  }
  // Sorted because either call may be the one that installs.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"install", "update"}));
  EXPECT_NE(ToolStatus().find("Driver is running."), std::string::npos);
}

}  // namespace
}  // namespace qm::shell::virtual_mic
