// The audio device watcher against a private sound server: null sinks loaded
// and unloaded on a schedule.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Doubles.h"
#include "SoundServer.h"
#include "shell/devices/DeviceWatcher.h"
#include "shell/testing/Doubles.h"

using namespace qm::shell;
using namespace qm::shell::devices;
using namespace qm::shell::devices::test;
using namespace std::chrono_literals;

namespace {

// Negative when b is earlier than a, so an event that came before the last change fails the lower
// bounds below.
long MillisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The server is shared by the suite and the watcher is new for each test. Modules loaded by a test
// stay on the server until unloaded, so each test has to remove its own, or the next watcher
// starts with extra devices.
class PulseWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SoundServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "the private sound server did not start";
    auto watcher = DeviceWatcher::Start(app_, usage_);
    ASSERT_TRUE(watcher.ok());
    watcher_ = std::move(watcher.value());
    // Changes made before the watcher is connected could be missed, so SetUp polls the server's
    // client list for the watcher's name.
    ASSERT_TRUE(Eventually([] {
      return server_->Pactl({"list", "clients"}).find("\"Quillmere device watcher\"") != std::string::npos;
    }));
    std::this_thread::sleep_for(200ms);  // its first device lists
  }
  void TearDown() override { watcher_.reset(); }

  // Loads a null sink (or `module`) and returns the module's index.
  static std::string Load(const std::string& name, const std::string& module = "module-null-sink") {
    // Null sinks and null sources take their name under different arguments; any other module is
    // treated as a source.
    std::string arg(module == "module-null-sink" ? "sink_name=" : "source_name=");
    arg += name;
    const std::string out = server_->Pactl({"load-module", module, arg});
    return out.substr(0, out.find('\n'));
  }
  static void Unload(const std::string& index) { server_->Pactl({"unload-module", index}); }

  // Runs `steps` at `gap` intervals; returns when the last one returned.
  static Clock::time_point OnSchedule(const std::vector<std::function<void()>>& steps, std::chrono::milliseconds gap) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Each step waits for an absolute time, start + gap * i, so the time a pactl call takes does
      // not add up: with a 100 ms gap the steps are due at 0, 100, 200 and 300 ms. A step that
      // overruns makes the next one start at once.
      std::this_thread::sleep_until(start + gap * static_cast<int>(i));
      steps[i]();
    }
    return Clock::now();
  }

  static SoundServer* server_;
  TimedApp app_;
  qm::shell::testing::RecordingUsage usage_;
  std::unique_ptr<DeviceWatcher> watcher_;
};
SoundServer* PulseWatcherTest::server_ = nullptr;

TEST_F(PulseWatcherTest, QuietPeriodGathersBursts) {
  // Four changes 100 ms apart: one event, 800 ms after the last.
  std::vector<std::string> modules(4);
  std::vector<std::function<void()>> loads;
  for (int i = 0; i < 4; ++i) {
    std::string name(1, 'w');
    name += std::to_string(i);
    // The index and name are copied because they change or end with the loop, while modules is
    // captured by reference so that the ids can be used for unloading later.
    loads.push_back([&, i, name] { modules[i] = Load(name); });
  }
  auto last = OnSchedule(loads, 100ms);
  std::this_thread::sleep_for(2000ms);
  auto events = app_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "audio-devices-changed null");
  // The change happens slightly before pactl returns, so the delay measured from last can fall a
  // little under 800 ms. The upper bound leaves room for scheduling.
  EXPECT_GE(MillisBetween(last, events[0].at), 700);
  EXPECT_LE(MillisBetween(last, events[0].at), 1300);

  // Two changes 900 ms apart: two events.
  OnSchedule({[&] { Unload(modules[0]); }, [&] { Unload(modules[1]); }}, 900ms);
  // A gap of 900 ms outlasts the 800 ms quiet period, so the first unload is reported before the
  // second happens: 1 + 2 = 3 events.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app_.Events().size(), 3u);

  // A change every 500 ms for 5 s: one event, 800 ms after the last.
  std::string toggled;
  std::vector<std::function<void()>> toggles;
  for (int i = 0; i < 10; ++i) {
    // Even steps load the sink and odd steps unload it, so ten steps leave nothing behind. The
    // cast to void gives both branches of the conditional the same type.
    toggles.push_back([&, i] { i % 2 == 0 ? void(toggled = Load("t")) : Unload(toggled); });
  }
  last = OnSchedule(toggles, 500ms);
  std::this_thread::sleep_for(2000ms);
  events = app_.Events();
  // Steps 500 ms apart keep restarting the quiet period, so the whole run adds a single event to
  // the three before it.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_GE(MillisBetween(last, events[3].at), 700);
  EXPECT_LE(MillisBetween(last, events[3].at), 1300);

  // Volume, mute and suspension are no device changes.
  server_->Pactl({"set-sink-volume", "speaker", "50%"});
  server_->Pactl({"set-sink-mute", "speaker", "1"});
  server_->Pactl({"set-source-volume", "test_microphone", "50%"});
  server_->Pactl({"suspend-sink", "speaker", "1"});
  server_->Pactl({"suspend-sink", "speaker", "0"});
  // Longer than the quiet period, so an event caused by any of these calls would have arrived by
  // the check.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app_.Events().size(), 4u);
  Unload(modules[2]);
  Unload(modules[3]);
}

TEST_F(PulseWatcherTest, UsagePairsAreDistinctAndInOrder) {
  // Two sinks and one source are loaded, yet only two usage entries may follow: the second sink
  // repeats the speaker and added pair. The sinks' monitor sources must not count as mics either.
  const std::string a = Load("pa"), b = Load("pb"), c = Load("pc", "module-null-source");
  ASSERT_TRUE(Eventually([&] { return usage_.log.Calls().size() >= 2; }));
  // Gives a surplus entry time to show up before the exact comparison.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(usage_.log.Calls(), (std::vector<std::string>{
                                    R"(TrackEvent device_change {"kind":"speaker","change":"added"})",
                                    R"(TrackEvent device_change {"kind":"mic","change":"added"})",
                                }));
  // The source is unloaded first, so the mic entry is expected ahead of the speaker entry this
  // time.
  Unload(c);
  Unload(a);
  Unload(b);
  ASSERT_TRUE(Eventually([&] { return usage_.log.Calls().size() >= 4; }));
  std::this_thread::sleep_for(300ms);
  const auto calls = usage_.log.Calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
            (std::vector<std::string>{
                R"(TrackEvent device_change {"kind":"mic","change":"removed"})",
                R"(TrackEvent device_change {"kind":"speaker","change":"removed"})",
            }));
  // Three loads gathered into one event and three unloads into another, while usage is recorded
  // per distinct pair.
  EXPECT_EQ(app_.Texts(), (std::vector<std::string>{"audio-devices-changed null", "audio-devices-changed null"}));
}

}  // namespace
