// The installer modes as the installer runs them: child processes of a
// stand-in for the shell's executable with a private home, the store they
// leave, their exit codes and what they send.
#include "shell/telemetry/Installer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "Fixture.h"
#include "shell/base/JsonReader.h"
#include "shell/testing/FakeWeb.h"

namespace qm::shell::telemetry {
namespace {

namespace fs = std::filesystem;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::MakeReply;

// A port on 127.0.0.1 whose connections wait in the backlog, never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for any free port, so tests running side by side don't
    // collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // Only getsockname knows the port the kernel picked; it overwrites the zero in address.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class InstallerModes : public testing::TelemetryFixture {
 protected:
  // Moves the child to the XDG variables but keeps the same folders under root_. Dir() and
  // MirrorFile() are built from root_, so Stored() still reads the store that the child writes.
  void SetUp() override {
    TelemetryFixture::SetUp();
    env_.Set("HOME", root_ + "/home");
    env_.Set("LOCALAPPDATA", std::nullopt);
    env_.Set("APPDATA", std::nullopt);
    env_.Set("XDG_STATE_HOME", root_ + "/local");
    env_.Set("XDG_DATA_HOME", root_ + "/roam");
    env_.Set("XDG_CONFIG_HOME", root_ + "/config");
    // No admitted endpoint unless a test gives one.
    env_.Set("QM_TEST_COLLECTOR_URL", "https://collect.example.test/v1/events");
    // The URL's host, collect.example.test, doesn't lie under this domain; Collector() sets the
    // matching one.
    env_.Set("QM_TEST_COLLECTOR_DOMAIN", "elsewhere.test");
  }
  // Call it before Run(), since the child reads these variables from the environment it starts
  // with. The last value has the form host:port:address:port: a connection meant for
  // collect.example.test:443 goes to the local port, while the URL keeps its public name. The
  // helper leaves ca_file alone when `ca` is empty.
  void Collector(int port, const std::string& ca = "") {
    env_.Set("QM_TEST_COLLECTOR_DOMAIN", "example.test");
    env_.Set("QM_TEST_COLLECTOR_CA", ca);
    env_.Set("QM_TEST_COLLECTOR_CONNECT_TO", "collect.example.test:443:127.0.0.1:" + std::to_string(port));
  }
  // Takes the arguments by value because the helper's path is put in front of them. The helper
  // exits with 99 when RunInstallerMode gives no value, so a 0 also shows that the arguments were
  // taken as an installer mode. Reading and waiting have separate limits of 20 s.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), qm::test::HelperPath("telemetry_installer_helper"));
    qm::test::ChildProcess child(args);
    output_ = child.ReadLine(std::chrono::seconds(20));
    return child.Wait(std::chrono::seconds(20));
  }
  // Filters a fresh read of the store and keeps the queue's order.
  std::vector<Event> Events(std::string_view name) const {
    std::vector<Event> out;
    for (const Event& e : Stored().events) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  std::string output_;
};

// The steps share one store, so each expected type rests on what the steps before it left, and
// their order matters. While a version is installed, the stored one wins over the argument: the
// third step passes 0.9.0 but reports 1.10.0 and "overwrite". After a removal the argument counts:
// the last step compares 2.0.0 with the given 1.10.0 and gets "upgrade", where the same install
// without an argument was a "reinstall".
TEST_F(InstallerModes, InstallationTypesAcrossInstallsAndRemovals) {
  const struct {
    std::vector<std::string> args;
    const char* type;  // nullptr: an uninstall
    const char* history;
    const char* previous;  // nullptr: no e_previous_version
  } steps[] = {
      {{"--telemetry-install", "1.2.0"}, "first", "absent", nullptr},
      {{"--telemetry-install", "1.10.0"}, "upgrade", "present", "1.2.0"},
      {{"--telemetry-install", "1.10.0", "0.9.0"}, "overwrite", "present", "1.10.0"},
      {{"--telemetry-install", "1.9.5"}, "downgrade", "present", "1.10.0"},
      {{"--telemetry-uninstall"}, nullptr, nullptr, nullptr},
      {{"--telemetry-install", "2.0.0"}, "reinstall", "present", nullptr},
      {{"--telemetry-uninstall"}, nullptr, nullptr, nullptr},
      {{"--telemetry-install", "2.0.0", "1.10.0"}, "upgrade", "present", "1.10.0"},
  };
  // Collects the install id of every install step; an id seen before makes insert() return false
  // below, so each install has to bring a new one, even an overwrite.
  std::set<std::string> install_ids;
  std::size_t uninstalls = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.back());
    ASSERT_EQ(Run(step.args), 0);
    EXPECT_EQ(output_, "");
    const Disk disk = Stored();
    ASSERT_FALSE(disk.events.empty());
    // No collector is admitted here, so the events stay queued and the newest one belongs to the
    // step just run.
    const Event& last = disk.events.back();
    if (!step.type) {
      EXPECT_EQ(last.event, "Result_Uninstall");
      EXPECT_EQ(last.properties.value("e_uninstall_source", ""), "unknown");
      EXPECT_EQ(last.properties.value("e_version_num", ""), disk.identity.version);
      EXPECT_EQ(last.properties.value("e_component", ""), "uninstaller");
      EXPECT_FALSE(disk.identity.installed);
      // Counts the removal first, so the check after the repeated removal compares with the same
      // number: 1 after the first removal, and still 1 after its repeat.
      EXPECT_EQ(Events("Result_Uninstall").size(), ++uninstalls);
      // A second removal in a row records nothing.
      ASSERT_EQ(Run({"--telemetry-uninstall"}), 0);
      EXPECT_EQ(Events("Result_Uninstall").size(), uninstalls);
      continue;
    }
    EXPECT_EQ(last.event, "Result_Install");
    EXPECT_EQ(last.properties.value("e_install_type", ""), step.type);
    EXPECT_EQ(last.properties.value("e_history_state", ""), step.history);
    EXPECT_EQ(last.properties.value("e_component", ""), "installer");
    EXPECT_EQ(last.properties.value("e_version_num", ""), step.args[1]);
    if (step.previous) {
      EXPECT_EQ(last.properties.value("e_previous_version", ""), step.previous);
    } else {
      EXPECT_FALSE(last.properties.contains("e_previous_version"));
    }
    EXPECT_TRUE(disk.identity.installed);
    EXPECT_TRUE(disk.identity.ever_installed);
    EXPECT_TRUE(disk.identity.fresh_history);
    EXPECT_EQ(disk.identity.version, step.args[1]);
    EXPECT_EQ(last.install_id, disk.identity.install_id);
    EXPECT_TRUE(install_ids.insert(last.install_id).second);
  }
}

// Stored() fails the test when the store doesn't parse, so the refused mode must still leave a
// readable store behind, only without an event or an installed version.
TEST_F(InstallerModes, MissingVersionExitsOneAndRecordsNothing) {
  EXPECT_EQ(Run({"--telemetry-install"}), 1);
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(Stored().events.empty());
  EXPECT_FALSE(Stored().identity.installed);
}

TEST_F(InstallerModes, LegacySettingsAndOddPreviousVersionsGiveUnknown) {
  fs::create_directories(root_ + "/roam/com.orvena.quillmere");
  // This is the child's XDG_DATA_HOME. An empty object is enough: the file's presence alone turns
  // what would be "first" into "unknown" and clears fresh_history.
  testkit::WriteFile(root_ + "/roam/com.orvena.quillmere/telemetry.json", "{}");
  ASSERT_EQ(Run({"--telemetry-install", "1.2.0"}), 0);
  EXPECT_EQ(Stored().events.back().properties.value("e_install_type", ""), "unknown");
  EXPECT_FALSE(Stored().identity.fresh_history);
}

// The listener never answers, so a child that tried to send would hang on it for about five
// seconds, as the next test shows. Ending in under three means that no delivery was waited for.
TEST_F(InstallerModes, CollectionOffChangesTheIdentityAndQueuesNothing) {
  SilentListener listener;
  Collector(listener.Port());
  // Start() creates the store, so there is one to switch off before the child runs.
  ASSERT_TRUE(Start("installer"));
  ASSERT_TRUE(SetCollectionEnabled(Handle(), false).ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"--telemetry-install", "1.2.0"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(Stored().events.empty());
  EXPECT_TRUE(Stored().identity.installed);
  EXPECT_EQ(Stored().identity.version, "1.2.0");
}

TEST_F(InstallerModes, SilentCollectorEndsTheModeWithinFiveSeconds) {
  SilentListener listener;
  Collector(listener.Port());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"--telemetry-install", "1.2.0"}), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound proves that the child did wait for the collector instead of skipping the
  // upload; the upper one leaves room for starting the process. The exit code stays 0 and the
  // undelivered event stays queued once.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_EQ(Events("Result_Install").size(), 1u);
}

// The queue holds the app's Info_Start and the child's Result_Install. Only the second may reach
// the collector and leave the store; the first has to stay for the app's own upload.
TEST_F(InstallerModes, SendsOnlyTheInstallerEvents) {
  qm::shell::testing::FakeWebService collector({true, {"collect.example.test"}, 0});
  testkit::WriteFile(scratch_.File("ca.pem"), collector.CertificatePem());
  // Echoes the ids of the request as accepted, which lets the child remove exactly the events it
  // sent.
  collector.Route("/v1/events", [](const FakeRequest& r) {
    auto body = base::JsonValue::parse(r.body, nullptr, false);
    base::JsonValue ids = base::JsonValue::array();
    for (const auto& e : body["events"]) ids.push_back(e["event_id"]);
    return MakeReply(200, base::JsonValue{{"accepted_event_ids", ids}}.dump());
  });
  Collector(collector.port(), scratch_.File("ca.pem"));
  now_ = std::chrono::system_clock::now();  // the child prunes by the real clock
  auto state = Start("app");
  ASSERT_TRUE(state);
  // Queues the Info_Start event that the installer mode must leave alone.
  ASSERT_TRUE(RecordStart(*state, config_).ok());
  ASSERT_EQ(Run({"--telemetry-install", "1.2.0"}), 0);
  // The service logs a request once its answer is out.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (collector.Requests("/v1/events").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto requests = collector.Requests("/v1/events");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = base::JsonValue::parse(requests[0].body);
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["event"], "Result_Install");
  EXPECT_EQ(requests[0].Header("cookie"), "");
  EXPECT_EQ(requests[0].Header("authorization"), "");
  const Disk disk = Stored();
  ASSERT_EQ(disk.events.size(), 1u);
  EXPECT_EQ(disk.events[0].event, "Info_Start");
}

// Versions are compared part by part as numbers: 1.2.0 to 1.10.0 is an upgrade because 2 < 10,
// though text order says otherwise. Other than three parts, an empty part or a suffix gives
// "unknown", while a leading plus sign is accepted. The largest 64-bit value,
// 18446744073709551615, still parses and one more doesn't. An earlier installation outranks legacy
// settings, and only the lower-case "none" means that there is no previous version.
TEST(InstallType, ComparesThreePartVersions) {
  Identity fresh;
  Identity seen;
  seen.ever_installed = true;
  const struct {
    const Identity* old;
    bool legacy;
    const char* previous;
    const char* version;
    const char* type;
  } cases[] = {
      {&fresh, false, "none", "1.2.0", "first"},
      {&fresh, true, "none", "1.2.0", "unknown"},
      {&seen, true, "", "1.2.0", "reinstall"},
      {&fresh, false, "1.2", "1.2.0", "unknown"},
      {&fresh, false, "1.2.0.1", "1.2.0", "unknown"},
      {&fresh, false, "1.2.0-beta", "1.2.0", "unknown"},
      {&fresh, false, "None", "1.2.0", "unknown"},
      {&fresh, false, "1.2.0", "1.10.0", "upgrade"},
      {&fresh, false, "+1.2.0", "1.2.0", "overwrite"},
      {&fresh, false, "2.0.0", "1.99.99", "downgrade"},
      {&fresh, false, "1..0", "1.2.0", "unknown"},
      {&fresh, false, "18446744073709551616.0.0", "1.2.0", "unknown"},
      {&fresh, false, "18446744073709551615.0.0", "1.2.0", "downgrade"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallType(*c.old, c.legacy, c.previous, c.version), c.type) << c.previous << " -> " << c.version;
  }
}

}  // namespace
}  // namespace qm::shell::telemetry
