// MicClient against a private sound server: who records from the virtual
// microphone's source.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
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

  // Watching again reports the existing recorders once more.
  Reports again;
  EXPECT_EQ(client->StartWatchOccupy(OnOccupy, reinterpret_cast<std::uint64_t>(&again)), 0);
  EXPECT_EQ(again.Seen().size(), 2u);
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
