// MicClient against a private sound server: installing the driver host with
// the stand-in tool, and who records from the virtual microphone's source.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "SoundServerFixture.h"
#include "VirtualMicClient.h"
#include "WatchOccupy.h"
#include "platform/Text.h"

namespace qm::micclient::test {
namespace {

using qm::vmic::test::Eventually;
using qm::vmic::test::Recorder;
using qm::vmic::test::ScratchDir;
using qm::vmic::test::SoundServer;

std::uint32_t Kind(std::uint64_t code) { return static_cast<std::uint32_t>(code & 0xFFFF); }

struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::u16string>> seen;
  std::set<std::thread::id> threads;
  std::vector<std::pair<std::uint32_t, std::u16string>> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};
void OnOccupy(std::uint64_t ctx, std::uint32_t pid, const char16_t* path) {
  auto* r = reinterpret_cast<Reports*>(ctx);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->seen.emplace_back(pid, path);
  r->threads.insert(std::this_thread::get_id());
}

// The scratch folders and the server's address for this process.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.Log();
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "TMPDIR"}) setenv(v, scratch.path().c_str(), 1);
    for (const auto& [k, v] : server.env()) setenv(k.c_str(), v.c_str(), 1);
  }
  SoundServer server;
  ScratchDir scratch;
};

std::string DefaultSource(const SoundServer& server) {
  std::string s = server.Pactl({"get-default-source"});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool SourceListed(const SoundServer& server) {
  return qm::vmic::test::LinesWith(server.Pactl({"list", "sources", "short"}),
                                   std::string("\t") + qm::vmic::kSourceName + "\t") == 1;
}

// The index of the one record stream on that source; empty when none.
std::string StreamOn(const SoundServer& server, const std::string& source) {
  std::string sourceIndex, index, name;
  std::istringstream sources(server.Pactl({"list", "sources", "short"}));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream(line) >> index >> name;
    if (name == source) sourceIndex = index;
  }
  std::istringstream outputs(server.Pactl({"list", "source-outputs", "short"}));
  for (std::string line; std::getline(outputs, line);) {
    std::istringstream(line) >> index >> name;
    if (!sourceIndex.empty() && name == sourceIndex) return index;
  }
  return std::string();
}

// The real tool, with no user manager reachable: an autostart entry and a
// host started directly, on the private server.
TEST_F(ServerTest, InstallWatchAndRemoveTheHost) {
  struct stat st {};
  setenv("HOME", scratch.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch.path() + "/config").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string exe = QM_VIRTUALMIC_EXE;
  const std::string folder = exe.substr(0, exe.rfind('/'));
  VirtualMic_Client::SetModuleFolder(folder);
  // Whatever fails below, the host started here is stopped.
  struct RemoveAtEnd {
    std::string tool;
    ~RemoveAtEnd() {
      qm::vmic::test::RunCapture({tool, "remove", "Root\\QuillmereVirtualMic"});
      VirtualMic_Client::SetModuleFolder(std::string());
    }
  } removeAtEnd{folder + "/devconX64"};
  ASSERT_EQ(DefaultSource(server), "test_microphone");

  auto* client = new VirtualMic_Client;
  ASSERT_FALSE(client->IsOpen());
  // The server makes the new source the default as it appears.
  std::atomic<bool> switched{false};
  std::thread switcher([&] {
    if (Eventually([&] { return SourceListed(server); }, 15000)) {
      server.Pactl({"set-default-source", qm::vmic::kSourceName});
      switched = true;
    }
  });
  const std::uint64_t installed = client->InstallDrive();
  switcher.join();
  ASSERT_EQ(installed, 0u) << client->GetCmdOutput();
  ASSERT_TRUE(switched);
  EXPECT_TRUE(SourceListed(server));
  EXPECT_EQ(DefaultSource(server), "test_microphone") << "the default source is put back";
  const std::string autostart = scratch.path() + "/config/autostart/quillmere-virtual-mic.desktop";
  EXPECT_EQ(stat(autostart.c_str(), &st), 0);
  EXPECT_NE(stat((scratch.path() + "/config/systemd").c_str(), &st), 0) << "no unit without a user manager";
  EXPECT_FALSE(client->IsOpen()) << "an install does not open the device";
  EXPECT_EQ(client->RepairDrive(), 0u) << "a running host is only reopened";
  ASSERT_TRUE(client->IsOpen());

  Reports reports;
  {
    Recorder recorder(server, qm::vmic::kSourceName);
    EXPECT_EQ(client->StartWatchOccupy(OnOccupy, reinterpret_cast<std::uint64_t>(&reports)), 0);
    ASSERT_TRUE(Eventually([&] { return reports.Seen().size() == 1; }));
    EXPECT_EQ(reports.Seen()[0].first, static_cast<std::uint32_t>(recorder.Pid()));
    // The host opens its capture stream a moment after the recorder starts;
    // an uninstall asked before that would find the device free.
    qm::vmic::port::InterfaceClient device;
    ASSERT_TRUE(device.Connect(scratch.path() + "/quillmere/devices/QuillmereVirtualMic-0000-" +
                               qm::vmic::kCaptureInterfaceFragment));
    ASSERT_TRUE(Eventually([&] { return qm::vmic::test::Occupy(device) == 1; }, 15000)) << "the recorder never opened the stream";
    EXPECT_EQ(Kind(client->UninstallDrive()), 0x2Fu) << "in use";
    EXPECT_TRUE(client->IsOpen());
  }
  WatchVirtualMicrophoneOccupy::Instance().StopWatch();

  ASSERT_TRUE(Eventually([&] { return client->UninstallDrive() == 0; })) << client->GetCmdOutput();
  EXPECT_NE(std::string(client->GetCmdOutput()).find("1 device(s) were removed."), std::string::npos);
  EXPECT_FALSE(client->IsOpen());
  EXPECT_TRUE(Eventually([&] { return !SourceListed(server); })) << "the source went with the host";
  EXPECT_NE(stat(autostart.c_str(), &st), 0);
  EXPECT_EQ(client->UninstallDrive(), 0u);
  EXPECT_NE(std::string(client->GetCmdOutput()).find("No devices were removed."), std::string::npos);
  client->Release();
}

TEST_F(ServerTest, WatcherReportsEachRecorderOfTheSource) {
  server.Pactl({"load-module", "module-null-source", std::string("source_name=") + qm::vmic::kSourceName});
  Recorder before(server, qm::vmic::kSourceName);
  Recorder elsewhere(server, "test_microphone");
  auto* client = new VirtualMic_Client;
  // The recorder may take a moment to connect.
  ASSERT_TRUE(Eventually(
      [&] { return qm::vmic::test::LinesWith(server.Pactl({"list", "source-outputs", "short"}), "\t") >= 2; }));

  Reports reports;
  EXPECT_EQ(client->StartWatchOccupy(OnOccupy, reinterpret_cast<std::uint64_t>(&reports)), 0);
  const auto first = reports.Seen();
  ASSERT_EQ(first.size(), 1u) << "only the recorder of our source, once";
  EXPECT_EQ(first[0].first, static_cast<std::uint32_t>(before.Pid()));
  EXPECT_EQ(first[0].second, qm::platform::WideFromUtf8(ExecutableOf(first[0].first, "")));
  EXPECT_EQ(first[0].second.substr(0, 5), u"/usr/") << "the recorder's executable path";

  Recorder later(server, qm::vmic::kSourceName);
  ASSERT_TRUE(Eventually([&] { return reports.Seen().size() == 2; })) << "a new recorder is reported";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto all = reports.Seen();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].first, static_cast<std::uint32_t>(later.Pid()));
  EXPECT_EQ(reports.threads.size(), 2u) << "existing ones on the caller's thread, new ones on the watcher's";

  // A recorder moved onto the source is a new one of it.
  const std::string moved = StreamOn(server, "test_microphone");
  ASSERT_FALSE(moved.empty());
  server.Pactl({"move-source-output", moved, qm::vmic::kSourceName});
  ASSERT_TRUE(Eventually([&] { return reports.Seen().size() == 3; })) << "a recorder moved onto the source";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto withMoved = reports.Seen();
  ASSERT_EQ(withMoved.size(), 3u) << "reported once";
  EXPECT_EQ(withMoved[2].first, static_cast<std::uint32_t>(elsewhere.Pid()));

  // Watching again reports the existing recorders once more.
  Reports again;
  EXPECT_EQ(client->StartWatchOccupy(OnOccupy, reinterpret_cast<std::uint64_t>(&again)), 0);
  EXPECT_EQ(again.Seen().size(), 3u);
  WatchVirtualMicrophoneOccupy::Instance().StopWatch();
  client->Release();
}

TEST_F(ServerTest, WithoutTheSourceNothingIsReported) {
  Recorder elsewhere(server, "test_microphone");
  auto* client = new VirtualMic_Client;
  Reports reports;
  EXPECT_EQ(client->StartWatchOccupy(OnOccupy, reinterpret_cast<std::uint64_t>(&reports)), 0);
  Recorder another(server, "test_microphone");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(reports.Seen().empty());
  client->Release();
}

}  // namespace
}  // namespace qm::micclient::test
