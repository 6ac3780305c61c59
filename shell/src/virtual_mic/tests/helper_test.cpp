// The repair helper's run and result, the repair flow over fake helpers, and
// the commands' replies and usage events.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Fixture.h"
#include "shell/commands/testing/Harness.h"
#include "shell/testing/Env.h"
#include "shell/virtual_mic/Internal.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::virtual_mic {
namespace {

using services::PendingReason;
using test::Folders;

// A server that takes the connection and never answers.
TEST(EndpointCheck, SilentServerTimesOut) {
  testkit::ScratchDir dir{"qm-vmic-silent"};
  const std::string path = dir.File("native");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so at least one zero byte of the zeroed structure is left after the path; copy
  // adds no terminator itself.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept call follows: the kernel completes the connection from the backlog, and the client
  // then waits for an answer that never comes.
  ASSERT_EQ(listen(fd, 4), 0);
  testing::EnvGuard env;
  // Points the sound client at this socket instead of the server of whoever runs the tests.
  env.Set("PULSE_SERVER", "unix:" + path);
  const auto started = std::chrono::steady_clock::now();
  const auto status = CheckVirtualMicEndpoint(std::chrono::milliseconds(300));
  // The bound is far above the 300 ms limit to allow for a slow machine, yet below the default of
  // 10 s, so a check that ignored its argument would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Both outcomes become text, so an unexpected success is reported as a mismatch and error() is
  // not called on a result that has none.
  EXPECT_EQ(status ? std::string("<status>") : status.error(), "Virtual microphone check timed out.");
  close(fd);
}

// The exit code must be a JSON integer that fits 32 bits: -2147483648 is read, while 2147483648,
// 1.5 and 1.0 are refused. Byte-order marks are skipped at the very start, even two of them, but
// not after a blank. Unknown keys pass, whereas a repeated key spoils the record.
TEST(ScriptResultReader, Table) {
  const std::string kBom = "\xEF\xBB\xBF";
  // Inside the raw string the two backslashes are the JSON escape for one.
  const std::string full =
      R"({"action":"update","removed":["SOURCE\\a"],"exitCode":1,"rebootRequired":true,"endpointPresent":false,"error":null})";
  const struct {
    const char* name;
    std::string text;
    std::string record;  // the record read back, or "" when unreadable
  } cases[] = {
      {"the helper's line", full + "\n", full},
      {"byte-order marks first", kBom + kBom + full, full},
      {"keys in any order, unknown ones skipped",
       R"({"error":"x","endpointPresent":true,"rebootRequired":false,"exitCode":-1,"action":"","extra":[1]})",
       R"({"action":"","removed":[],"exitCode":-1,"rebootRequired":false,"endpointPresent":true,"error":"x"})"},
      {"no removed, no error", R"({"action":"install","exitCode":0,"rebootRequired":false,"endpointPresent":true})",
       R"({"action":"install","removed":[],"exitCode":0,"rebootRequired":false,"endpointPresent":true,"error":null})"},
      {"lowest code", R"({"action":"install","exitCode":-2147483648,"rebootRequired":false,"endpointPresent":true})",
       R"({"action":"install","removed":[],"exitCode":-2147483648,"rebootRequired":false,"endpointPresent":true,"error":null})"},
      {"empty", "", ""},
      {"only blanks", " \n", ""},
      {"trailing text", full + " done", ""},
      {"a byte-order mark after blanks", " " + kBom + full, ""},
      {"no action", R"({"exitCode":0,"rebootRequired":false,"endpointPresent":true})", ""},
      {"no exit code", R"({"action":"update","rebootRequired":false,"endpointPresent":true})", ""},
      {"no endpointPresent", R"({"action":"update","exitCode":0,"rebootRequired":false})", ""},
      {"fractional code", R"({"action":"update","exitCode":1.5,"rebootRequired":false,"endpointPresent":true})", ""},
      {"code 1.0", R"({"action":"update","exitCode":1.0,"rebootRequired":false,"endpointPresent":true})", ""},
      {"code 2^31", R"({"action":"update","exitCode":2147483648,"rebootRequired":false,"endpointPresent":true})", ""},
      {"flag as text", R"({"action":"update","exitCode":0,"rebootRequired":"no","endpointPresent":true})", ""},
      {"removed not texts",
       R"({"action":"update","removed":[1],"exitCode":0,"rebootRequired":false,"endpointPresent":true})", ""},
      {"error a number", R"({"action":"update","exitCode":0,"rebootRequired":false,"endpointPresent":true,"error":3})",
       ""},
      {"repeated key", R"({"action":"update","exitCode":0,"exitCode":1,"rebootRequired":false,"endpointPresent":true})",
       ""},
      {"an array", "[]", ""},
  };
  for (const auto& c : cases) {
    const auto result = ReadScriptResult(c.text);
    // Reading and writing back shows the defaults as well: an absent `removed` becomes [] and an
    // absent `error` becomes null, in the writer's key order.
    EXPECT_EQ(result ? base::CompactJson(ScriptResultJson(result.value())) : std::string(), c.record) << c.name;
    if (!result) {
      // The wording of the failure is left open; it just must not be empty.
      EXPECT_NE(result.error(), "") << c.name;
    }
  }
}

// A runtime folder with a descriptor, a tool and the helper `body`.
struct HelperRig {
  // The default limit is shorter than the component's own 120 s, so a stuck helper ends a test
  // sooner.
  explicit HelperRig(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20),
                     std::string runtime_name = "runtime")
      : folders(std::move(runtime_name)) {
    // Both files must exist or Repair stops in LocateDriver before the helper runs.
    folders.WriteInf("DriverVer=1/1/2020,1.0\n");
    folders.WriteTool("1.0");
    // Every helper body first records its arguments. The file lies in the scratch folder, not the
    // runtime folder, because its path is written inside single quotes and one test gives the
    // runtime folder a name that contains a quote.
    folders.WriteHelper("echo \"$@\" > '" + folders.Scratch() + "/args'\n" + body);
    VirtualMicOptions options = folders.Options();
    // A fixed clock makes the text of a written marker predictable: writtenAt is 77.
    options.unix_now = [] { return std::uint64_t{77}; };
    options.helper_limit = limit;
    // The options are copied into a const member, so they have to be complete before this line.
    mic = std::make_unique<ShellVirtualMic>(options);
  }
  std::string Args() const { return testkit::ReadFile(folders.Scratch() + "/args"); }
  // Declared before `mic`, so the folder paths exist before the options are taken and outlive the
  // component.
  Folders folders;
  std::unique_ptr<ShellVirtualMic> mic;
};

// Builds the record in the key order ScriptResultJson writes, so a test can compare it with the
// reply byte for byte. Doubled braces are fmt's escape for single ones. `error` is inserted
// without JSON escaping, and the whole record later goes inside single quotes in a shell script,
// so it must hold neither kind of quote nor a backslash.
std::string Record(const std::string& action, int code, bool reboot, bool present, const char* error = nullptr) {
  return fmt::format(R"({{"action":"{}","removed":["SOURCE\\x"],"exitCode":{},"rebootRequired":{},)"
                     R"("endpointPresent":{},"error":{}}})",
                     action, code, reboot, present, error ? fmt::format("\"{}\"", error) : std::string("null"));
}

// A helper body that prints `text` as it stands.
std::string Print(const std::string& text) { return "printf '%s\\n' '" + text + "'"; }

// Standard error is used, trimmed, when standard output is empty; once there is output, that alone
// is judged, so "ignored" does not appear in the fourth row. A process killed by signal 9 is
// reported as 128 + 9 = 137. A readable record wins over the helper's own exit code, which is why
// the last row is a result despite exit 9.
TEST(RepairHelperRun, FailureSentences) {
  const struct {
    const char* name;
    std::string body;
    std::string sentence;  // a prefix of the failure; "" for a result
  } cases[] = {
      {"stderr, no output", "echo ' it broke ' >&2; exit 3", "Virtual microphone repair did not complete: it broke"},
      {"nothing at all", "exit 4", "Virtual microphone repair did not complete (exit code 4)."},
      {"killed", "kill -9 $$", "Virtual microphone repair did not complete (exit code 137)."},
      {"unreadable output", "echo 'not json'; echo ignored >&2",
       "Virtual microphone repair returned an unreadable result: "},
      {"a result with a failing exit", Print(Record("update", 0, false, true)) + "; exit 9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRig rig(c.body);
    // Also proves that the rig is complete, so a failure further down belongs to the helper's run.
    const auto driver = rig.mic->LocateDriver();
    ASSERT_TRUE(driver) << driver.error();
    // The mode is "remove" to show that RunHelper passes on what it is given, not a fixed
    // "repair".
    const auto result = rig.mic->RunHelper(driver.value(), "remove");
    // Checked before the outcome, because the arguments must arrive whatever the helper then does.
    // The newline comes from echo.
    EXPECT_EQ(rig.Args(), "--mode remove --inf " + rig.folders.Inf() + " --devcon " + rig.folders.Tool() + "\n");
    if (c.sentence.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      // A prefix is enough, since the sentence for unreadable output goes on with a detail that
      // this table does not fix.
      EXPECT_EQ(result.error().substr(0, c.sentence.size()), c.sentence) << result.error();
    }
  }

  // These folders hold no helper. RunHelper does not check the driver files either, so the first
  // thing to fail is starting the process, with ENOENT, which is 2.
  Folders bare;
  ShellVirtualMic mic(bare.Options());
  EXPECT_EQ(mic.RunHelper({bare.Inf(), bare.Tool()}, "repair").error(),
            "Failed to start elevated virtual microphone repair: No such file or directory (os error 2)");
}

TEST(RepairHelperRun, PathsReachTheHelperAsTheyAre) {
  // The runtime folder's name holds a single quote, double quotes, a blank, a dollar sign and a
  // semicolon. Had the command line gone through a shell, $HOME would be expanded and the
  // semicolon would end the command.
  HelperRig rig(Print(Record("update", 0, false, true)), std::chrono::seconds(20), "it's \"odd\" $HOME;x");
  ASSERT_TRUE(rig.mic->Repair());
  EXPECT_EQ(rig.Args(), "--mode repair --inf " + rig.folders.Inf() + " --devcon " + rig.folders.Tool() + "\n");
  // Makes sure the odd name really became part of the path, so the comparison above tests what it
  // is meant to.
  EXPECT_NE(rig.folders.Inf().find("it's \"odd\" $HOME;x/Driver"), std::string::npos);
}

TEST(RepairHelperRun, LimitEndsTheProcessGroup) {
  // The helper starts a child of its own, writes the child's process id next to itself and waits.
  // Ending just the helper would leave that sleep running for a minute.
  HelperRig rig("sleep 60 & echo $! > \"$(dirname \"$0\")/child\"; wait", std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  const auto result = rig.mic->RunHelper({rig.folders.Inf(), rig.folders.Tool()}, "repair");
  // Well under the 60 s of the sleep, so this fails if the run waits for the child to finish by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.error(), "Virtual microphone repair did not complete (stopped after 1 s).");
  const std::string child = testkit::ReadFile(rig.folders.Runtime() + "/child");
  ASSERT_FALSE(child.empty());
  const pid_t pid = std::stoi(child);
  // Signal 0 delivers nothing and merely asks whether the process exists. A killed child still
  // exists until it is reaped, so the loop allows up to 100 × 20 ms = 2 s for that.
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(kill(pid, 0), 0) << "the helper's child was ended with it";
}

// Exit codes 0 and 1 count as a finished installation, and the endpoint then decides the sentence.
// The record's error comes first when there is one, even after exit 2. In the last row the
// endpoint is present, yet exit code -1 still makes it a failure.
TEST(RepairFlow, OutcomesAndMarker) {
  // Written before each repair with a time other than the rig's 77, so the three endings can be
  // told apart: this text means untouched, kReboot means rewritten, and empty means deleted.
  const std::string kOld = R"({"reason":"outdated","writtenAt":1})";
  const std::string kReboot = R"({"reason":"reboot","writtenAt":77})";
  const struct {
    const char* name;
    std::string output;
    std::string outcome;  // the reply's message or the failure's sentence
    std::string marker;   // afterwards
  } cases[] = {
      {"exit 1, seen", Record("update", 1, true, true),
       "The virtual microphone is repaired and detected by the system.", ""},
      {"exit 0, seen", Record("install", 0, false, true),
       "The virtual microphone is repaired and detected by the system.", ""},
      {"exit 1, not seen", Record("update", 1, true, false),
       "The driver is updated. Restart your computer to use the virtual microphone.", kReboot},
      {"exit 0, never seen", Record("update", 0, false, false),
       "The driver is updated, but the virtual microphone is still unavailable. Restart your computer and try again.",
       kOld},
      {"error after exit 2", Record("install", 2, false, false, "restart failed"),
       "Virtual microphone repair failed: restart failed", kOld},
      {"error before the tool", Record("", -1, false, false, "no tool"), "Virtual microphone repair failed: no tool",
       kOld},
      {"exit 2 after install", Record("install", 2, false, false),
       "Virtual microphone driver installation failed (devcon exit code 2).", kOld},
      {"exit 2 after update", Record("update", 2, false, false),
       "Virtual microphone driver update failed (devcon exit code 2).", kOld},
      {"exit -1 without error", Record("", -1, false, true),
       "Virtual microphone driver update failed (devcon exit code -1).", kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRig rig(Print(c.output));
    // Folders leaves the data folder to the test, and the old marker has to be in place before the
    // repair.
    mkdir(rig.folders.Data().c_str(), 0700);
    testkit::WriteFile(rig.folders.Marker(), kOld);
    const auto repair = rig.mic->Repair();
    EXPECT_EQ(rig.Args(), "--mode repair --inf " + rig.folders.Inf() + " --devcon " + rig.folders.Tool() + "\n");
    // Success and failure share one column, so a row that lands on the wrong side shows up as a
    // different sentence.
    EXPECT_EQ(repair ? repair.value().message : repair.error(), c.outcome);
    EXPECT_EQ(testkit::ReadFile(rig.folders.Marker()), c.marker);
  }
}

TEST(RepairFlow, ReplyCarriesTheHelpersRecord) {
  HelperRig rig(Print(Record("update", 1, true, true)));
  // No data folder exists here. The detected endpoint asks for the marker to be cleared, and a
  // marker that is not there must not turn the repair into a failure.
  const auto repair = rig.mic->Repair();
  ASSERT_TRUE(repair) << repair.error();
  // statusCode is 1, taken from the record, although the helper process itself ends with 0.
  EXPECT_EQ(base::CompactJson(RepairJson(repair.value())),
            R"({"requested":true,"statusCode":1,"driverInf":")" + rig.folders.Inf() + R"(","installer":")" +
                rig.folders.Tool() +
                R"(","message":"The virtual microphone is repaired and detected by the system.","action":"update",)"
                R"("removedDuplicates":["SOURCE\\x"],"endpointDetected":true,"rebootRequired":true})");
  // RunScript skips the verdict and returns the record as the helper printed it, with neither a
  // message nor driver paths added.
  const auto script = rig.mic->RunScript({rig.folders.Inf(), rig.folders.Tool()}, "repair");
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(base::CompactJson(script.value()), Record("update", 1, true, true));

  // With nothing in the runtime folder, Repair ends at LocateDriver and passes its sentence on
  // unchanged.
  Folders missing;
  EXPECT_EQ(ShellVirtualMic(missing.Options()).Repair().error(),
            "Virtual microphone driver INF was not found: " + missing.Inf());
}

// A repair that yields a reply records two events, the repair and then the status, and the status
// follows the record's endpointPresent. The restart case is a successful reply but is counted as
// "not_detected". A failed repair records one event, which carries the full sentence.
TEST(VirtualMicCommands, RepliesAndUsageEvents) {
  const struct {
    const char* name;
    std::string output;
    std::string reply_start;  // of the reply, or the failure
    std::vector<std::string> events;
  } cases[] = {
      {"detected",
       Record("install", 0, false, true),
       R"({"requested":true,"statusCode":0,)",
       {R"(TrackEvent virtual_mic_repair {"result":"success"})",
        R"(TrackEvent virtual_mic_status {"installed":true})"}},
      {"restart needed",
       Record("update", 1, true, false),
       R"({"requested":true,"statusCode":1,)",
       {R"(TrackEvent virtual_mic_repair {"result":"not_detected"})",
        R"(TrackEvent virtual_mic_status {"installed":false})"}},
      {"failed",
       Record("update", 0, false, false),
       "The driver is updated, but the virtual microphone is still unavailable.",
       {R"(TrackEvent virtual_mic_repair {"result":"failure","error":"The driver is updated, but the virtual microphone is still unavailable. Restart your computer and try again."})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRig rig(Print(c.output));
    commands::testing::Harness harness;
    // The commands must be bound to the table before they can be called through it.
    ASSERT_TRUE(BindVirtualMicCommands(harness.table, *rig.mic, harness.doubles.usage));
    const auto outcome = harness.Call("repair_virtual_microphone");
    ASSERT_TRUE(outcome.answered);
    const std::string answer = outcome.ok ? outcome.json : outcome.error();
    // Just the start is compared, because the driver paths that follow statusCode change with the
    // scratch folder.
    EXPECT_EQ(answer.substr(0, c.reply_start.size()), c.reply_start) << answer;
    // The whole list is compared, so an extra event or a different order fails as well.
    EXPECT_EQ(harness.doubles.usage.log.Calls(), c.events);
  }
}

TEST(VirtualMicCommands, StatusAndAttention) {
  // Shared by all rows. No marker is ever written here, so no row affects the next.
  Folders folders;
  // Newer than the tool's 1.0, so a present endpoint gives "outdated". An absent one drifts too,
  // but without a marker the reason stays null.
  folders.WriteInf("DriverVer=1/1/2020,1.1\n");
  folders.WriteTool("1.0");
  const struct {
    const char* name;
    // The failed row separates the two commands: the status command returns the failure and
    // records nothing, while attention still answers, because Inspect treats the failed check as
    // an absent endpoint.
    base::Result<VirtualMicStatus> check;
    std::string status;
    std::vector<std::string> events;
    std::string attention;
  } cases[] = {
      {"present",
       VirtualMicStatus{"Microphone (QUILLMERE Virtual Device)"},
       R"j({"endpointPresent":true,"endpointName":"Microphone (QUILLMERE Virtual Device)"})j",
       {R"(TrackEvent virtual_mic_status {"installed":true})"},
       R"({"reason":"outdated","installedVersion":"1.0","bundledVersion":"1.1"})"},
      {"absent",
       VirtualMicStatus{},
       R"({"endpointPresent":false,"endpointName":null})",
       {R"(TrackEvent virtual_mic_status {"installed":false})"},
       R"({"reason":null,"installedVersion":"1.0","bundledVersion":"1.1"})"},
      {"failed",
       base::Fail("Virtual microphone check timed out."),
       "Virtual microphone check timed out.",
       {},
       R"({"reason":null,"installedVersion":"1.0","bundledVersion":"1.1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMicOptions options = folders.Options();
    // The callback owns a copy of the row's result, as it is asked twice: once for the status and
    // once through Inspect.
    options.check_endpoint = [check = c.check] { return check; };
    ShellVirtualMic mic(options);
    commands::testing::Harness harness;
    ASSERT_TRUE(BindVirtualMicCommands(harness.table, mic, harness.doubles.usage));
    const auto status = harness.Call("get_virtual_mic_status");
    EXPECT_EQ(status.ok ? status.json : status.error(), c.status);
    EXPECT_EQ(harness.doubles.usage.log.Calls(), c.events);
    const auto attention = harness.Call("get_virtual_mic_attention");
    EXPECT_EQ(attention.ok ? attention.json : attention.error(), c.attention);
    EXPECT_EQ(harness.doubles.usage.log.Calls(), c.events) << "attention records nothing";
  }
}

}  // namespace
}  // namespace qm::shell::virtual_mic
