// The device volume worker against a private sound server.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandCalls.h"
#include "Doubles.h"
#include "SoundServer.h"
#include "shell/devices/Devices.h"
#include "shell/devices/VolumeCommands.h"
#include "shell/devices/VolumeWorker.h"

using namespace qm::shell;
using namespace qm::shell::devices;
using namespace qm::shell::devices::test;
using namespace std::chrono_literals;

namespace {

// The id is computed from the name alone, so a name no device has, such as "nothing" below, still
// gives an id to bind with. The result is dereferenced unchecked, so only pass names that yield
// one.
std::string IdText(const char* name) { return std::to_string(*DeviceIdOfName(name)); }

// Lines of `pactl list short ...` split at tabs.
std::vector<std::vector<std::string>> ShortList(const SoundServer& server, const char* what) {
  // Each row holds one object's columns in the order pactl prints them, index first. Rows can be
  // short, so callers check the size before they read a column.
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(server.Pactl({"list", "short", what}));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string f; std::getline(columns, f, '\t');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// Record streams on the source named `name`.
int RecordStreamsOn(const SoundServer& server, const std::string& name) {
  // Two lists are joined here: the short source list gives the index for the name, and the second
  // column of each source-output row is the index of the source it records from. Counting those
  // rows shows from the server's side whether the worker holds a meter stream open.
  std::string index;
  for (const auto& row : ShortList(server, "sources")) {
    if (row.size() > 1 && row[1] == name) index = row[0];
  }
  int n = 0;
  for (const auto& row : ShortList(server, "source-outputs")) n += row.size() > 1 && row[1] == index;
  return n;
}

// One sound server serves the whole suite, while each test gets its own worker thread and handle.
// Because device state outlives a test, SetUp puts volumes and mute back before the worker starts.
// Otherwise the 100.0 readings would depend on test order, and the resets could show up as outside
// changes.
class PulseVolumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SoundServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "the private sound server did not start";
    server_->Pactl({"set-sink-volume", "speaker", "100%"});
    server_->Pactl({"set-sink-mute", "speaker", "0"});
    server_->Pactl({"set-source-volume", "test_microphone", "100%"});
    handle_ = std::make_unique<WorkerHandle>();
    // The endpoints are built by a factory handed to the worker. It refers to this fixture's app_,
    // so app_ must outlive the thread; the join in TearDown ensures that.
    auto thread = StartVolumeWorker(*handle_, [this] { return MakePulseEndpoints(app_); });
    ASSERT_TRUE(thread.ok());
    thread_ = std::move(thread.value());
  }
  void TearDown() override {
    // The handle has to go before the join, since the join blocks until the worker has ended. When
    // SetUp fails early no thread was started, hence the joinable check.
    handle_.reset();
    if (thread_.joinable()) thread_.join();
  }

  static SoundServer* server_;
  TimedApp app_;
  std::unique_ptr<WorkerHandle> handle_;
  std::thread thread_;
};
SoundServer* PulseVolumeTest::server_ = nullptr;

TEST_F(PulseVolumeTest, BindSetAndOutsideChanges) {
  // Only an available device of the kind's own direction matches; monitors
  // are no microphones.
  for (const auto& [kind, name] : {std::pair{"mic", "speaker.monitor"}, std::pair{"mic", "speaker"},
                                   std::pair{"speaker", "test_microphone"}, std::pair{"speaker", "nothing"}}) {
    // A device that does not match is a successful bind holding JSON null. An error is kept for a
    // bind that could not be carried out, as when the server is away.
    auto none = BindDeviceVolume(*handle_, kind, IdText(name));
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none.value().is_null()) << kind << " " << name;
  }
  auto speaker = BindDeviceVolume(*handle_, "speaker", IdText("speaker"));
  ASSERT_TRUE(speaker.ok()) << speaker.error();
  EXPECT_EQ(base::CompactJson(speaker.value()), "100.0");
  // A blank in front of the id must not stop it from matching.
  std::string padded(1, ' ');
  padded += IdText("test_microphone");
  auto mic = BindDeviceVolume(*handle_, "mic", padded);
  ASSERT_TRUE(mic.ok()) << mic.error();
  EXPECT_EQ(base::CompactJson(mic.value()), "100.0");

  server_->Pactl({"set-sink-volume", "speaker", "38%"});
  // Waiting for each event before making the next change fixes the order that the exact list below
  // expects.
  ASSERT_TRUE(Eventually([&] { return !app_.Events().empty(); }));
  server_->Pactl({"set-source-volume", "test_microphone", "50%"});
  ASSERT_TRUE(Eventually([&] { return app_.Events().size() >= 2; }));

  // Our own changes are no outside changes.
  ASSERT_TRUE(SetDeviceVolume(*handle_, "speaker", 37.5f).ok());
  ASSERT_TRUE(SetDeviceVolume(*handle_, "mic", 20.0f).ok());
  // Long enough for a wrongly reported change to arrive. It would then appear as an extra entry in
  // the list compared below.
  std::this_thread::sleep_for(1500ms);
  // The norm is 65536, so 37.5 percent is 65536 * 0.375 = 24576 exactly. The fraction reaches the
  // server without being rounded to a whole percent.
  EXPECT_NE(server_->Pactl({"get-sink-volume", "speaker"}).find("24576 /"), std::string::npos)
      << server_->Pactl({"get-sink-volume", "speaker"});  // 0.375 of the norm

  // Muting alone counts as an outside change, though the level stays the same. The event carries
  // the level set above, 37.5, rounded to 38.0. The mic's own change to 20 must not appear.
  server_->Pactl({"set-sink-mute", "speaker", "1"});
  ASSERT_TRUE(Eventually([&] { return app_.Events().size() >= 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_.Texts(), (std::vector<std::string>{
                              R"(device-volume-changed {"kind":"speaker","volume":38.0})",
                              R"(device-volume-changed {"kind":"mic","volume":50.0})",
                              R"(device-volume-changed {"kind":"speaker","volume":38.0})",
                          }));

  // A device that went away: the binding stays and fails until bound again.
  const std::string index = server_->Pactl({"load-module", "module-null-sink", "sink_name=gone"});
  ASSERT_TRUE(BindDeviceVolume(*handle_, "speaker", IdText("gone")).value().is_number());
  // The load-module output is the module's index followed by a newline, which is cut off before
  // the index is passed back.
  server_->Pactl({"unload-module", index.substr(0, index.find('\n'))});
  auto set = SetDeviceVolume(*handle_, "speaker", 10.0f);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "No such entity (0x00000005)");
}

TEST_F(PulseVolumeTest, LevelFramesAndMeterStreams) {
  auto [channel, record] = MakeChannel();
  ASSERT_TRUE(SubscribeDeviceLevels(*handle_, 1, std::move(channel)).ok());
  std::this_thread::sleep_for(300ms);
  // With nothing bound, a new subscriber gets one frame of nulls and no more during the wait, and
  // no record stream is opened.
  EXPECT_EQ(record->Frames(), std::vector<std::string>{R"({"mic":null,"speaker":null})"});
  EXPECT_EQ(RecordStreamsOn(*server_, "test_microphone"), 0);

  ASSERT_TRUE(BindDeviceVolume(*handle_, "mic", IdText("test_microphone")).ok());
  ASSERT_TRUE(BindDeviceVolume(*handle_, "speaker", IdText("speaker")).ok());
  // A meter stream needs both a subscriber and a bound device; the subscription alone opened none
  // above.
  ASSERT_TRUE(Eventually([&] { return RecordStreamsOn(*server_, "test_microphone") == 1; }));

  // A tone on the speaker shows on its meter.
  qm::testkit::ScratchDir scratch("qm-shell-tone");
  const std::string tone = scratch.File("tone.wav");
  // The tone lasts 4 seconds so that it outlasts the 2 second measurement, and its amplitude of
  // 0.5 is the peak expected from the meter while the speaker is at 100 percent.
  RunCapture({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "4", "sine", "440", "vol", "0.5"});
  pid_t player = -1;
  {
    const std::vector<std::string> argv{"bash", QM_TEST_SOUND_SERVER_SCRIPT, "run", server_->Dir(),
                                        "paplay", "-d", "speaker", tone};
    std::vector<char*> args;
    // posix_spawnp wants mutable char pointers but does not write through them. They point into
    // argv, which must stay alive until the call returns, and the list must end with a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&player, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  const std::size_t before = record->Count();
  std::this_thread::sleep_for(2000ms);
  kill(player, SIGTERM);
  // Reaps the player so that no zombie process is left behind.
  waitpid(player, nullptr, 0);

  const auto frames = record->Frames();
  const auto times = record->Times();
  ASSERT_GT(frames.size(), before + 10);
  std::vector<long> gaps;
  // The gap leading into the first new frame and the one after it are left out. At least before +
  // 11 frames exist here, so i covers at least before + 2 to before + 10, which makes nine gaps or
  // more and keeps the median index valid.
  for (std::size_t i = before + 2; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count());
  }
  std::sort(gaps.begin(), gaps.end());
  // The median tolerates a few late frames on a busy machine, where a mean or maximum would not.
  // The bounds allow 40 ms either side of 100 ms.
  const long median = gaps[gaps.size() / 2];
  EXPECT_GE(median, 60);
  EXPECT_LE(median, 140);
  double loudest = 0;
  for (std::size_t i = before; i < frames.size(); ++i) {
    const base::Json frame = base::Json::parse(frames[i]);
    ASSERT_TRUE(frame["mic"].is_number()) << frames[i];
    ASSERT_TRUE(frame["speaker"].is_number()) << frames[i];
    // The player needs some time to start, so early frames may be silent; only the loudest one is
    // compared with the tone.
    loudest = std::max(loudest, frame["speaker"].get<double>());
  }
  EXPECT_NEAR(loudest, 0.5, 0.05);

  ASSERT_TRUE(UnsubscribeDeviceLevels(*handle_, 1).ok());
  // Ending the last subscription must close the stream even though the mic is still bound.
  ASSERT_TRUE(Eventually([&] { return RecordStreamsOn(*server_, "test_microphone") == 0; }));
}

TEST_F(PulseVolumeTest, LostConnectionIsAnEndpointGone) {
  ASSERT_TRUE(BindDeviceVolume(*handle_, "speaker", IdText("speaker")).value().is_number());
  ASSERT_TRUE(BindDeviceVolume(*handle_, "mic", IdText("test_microphone")).value().is_number());
  server_->Stop();
  auto set = SetDeviceVolume(*handle_, "speaker", 50.0f);
  ASSERT_FALSE(set.ok());
  // Only the form is checked, a text followed by eight uppercase hex digits, because the exact
  // error depends on how the loss is noticed.
  EXPECT_TRUE(std::regex_match(set.error(), std::regex(".+ \\(0x[0-9A-F]{8}\\)"))) << set.error();
  // A bind while the server is away fails with the server's text.
  auto bind = BindDeviceVolume(*handle_, "speaker", IdText("speaker"));
  ASSERT_FALSE(bind.ok());
  EXPECT_TRUE(std::regex_match(bind.error(), std::regex(".+ \\(0x[0-9A-F]{8}\\)"))) << bind.error();

  ASSERT_TRUE(server_->Start());
  // The same worker and handle are used after the restart, so the bind itself has to bring the
  // connection back.
  auto again = BindDeviceVolume(*handle_, "speaker", IdText("speaker"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(base::CompactJson(again.value()), "100.0");
  EXPECT_TRUE(SetDeviceVolume(*handle_, "speaker", 50.0f).ok());
  // The other kind's binding belonged to the lost connection.
  EXPECT_EQ(SetDeviceVolume(*handle_, "mic", 50.0f).error(), "No such entity (0x00000005)");
  ASSERT_TRUE(BindDeviceVolume(*handle_, "mic", IdText("test_microphone")).value().is_number());
  EXPECT_TRUE(SetDeviceVolume(*handle_, "mic", 50.0f).ok());
}

// The page's road: commands by name through the dispatcher, frames on the
// page's channel.
TEST_F(PulseVolumeTest, CommandsThroughTheDispatcher) {
  VolumeCommands commands(*handle_);
  auto call = [&](const char* name, const base::Json& args) { return commands.Call(name, base::CompactJson(args)); };
  // The id text may carry blanks on both sides and a plus sign.
  EXPECT_EQ(call("bind_device_volume", {{"kind", "speaker"}, {"deviceId", " +" + IdText("speaker") + " "}}), "100.0");
  EXPECT_EQ(call("bind_device_volume", {{"kind", "mic"}, {"deviceId", IdText("test_microphone")}}), "100.0");
  EXPECT_EQ(call("set_device_volume", {{"kind", "speaker"}, {"volume", 37.5}}), "null");
  EXPECT_NE(server_->Pactl({"get-sink-volume", "speaker"}).find("24576 /"), std::string::npos)
      << server_->Pactl({"get-sink-volume", "speaker"});
  // Binding again reads the level back: the stored 37.5 is reported as 38.0.
  EXPECT_EQ(call("bind_device_volume", {{"kind", "speaker"}, {"deviceId", IdText("speaker")}}), "38.0");

  EXPECT_EQ(call("subscribe_device_levels", {{"token", 1}, {"channel", "qm-channel:3"}}), "null");
  // Frames on channel 3; both meters read once their streams run.
  auto metered = [&] {
    int n = 0;
    for (const auto& sent : commands.harness.page->sent.Calls()) {
      // The rfind at position 0 is a prefix test: each frame is sent as the channel number, a
      // blank and the JSON object. Dropping two characters leaves the JSON.
      EXPECT_EQ(sent.rfind("3 {", 0), 0u) << sent;
      const base::Json frame = base::Json::parse(sent.substr(2));
      // Counts only frames where both meters have a number, since frames sent before the streams
      // run may hold nulls. Each poll recounts from the first frame.
      n += frame["mic"].is_number() && frame["speaker"].is_number();
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return metered() >= 3; }));
  EXPECT_EQ(RecordStreamsOn(*server_, "test_microphone"), 1);
  EXPECT_EQ(call("unsubscribe_device_levels", {{"token", 1}}), "null");
  ASSERT_TRUE(Eventually([&] { return RecordStreamsOn(*server_, "test_microphone") == 0; }));
  EXPECT_TRUE(app_.Events().empty());  // the commands' own changes
}

}  // namespace
