/*
 * Checks the device code from its pure functions up to its threads: ids, kinds and levels first,
 * then the volume commands on a real worker thread with scripted endpoints, then the handle's
 * failures and the watcher's bursts. The worker tests call commands by name with JSON text or use
 * the functions behind them, and compare answers, endpoint calls and frames. As requests are
 * served in order on another thread, a test waits with Eventually or sends Barrier, a bind whose
 * reply shows that the earlier requests are done. Silence is checked after a fixed pause or a
 * barrier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "CommandCalls.h"
#include "Doubles.h"
#include "platform/DeviceGuid.h"
#include "shell/devices/Devices.h"
#include "shell/devices/VolumeCommands.h"
#include "shell/devices/VolumeWorker.h"
#include "shell/devices/WatcherQueue.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/LogCapture.h"

using namespace qm::shell;
using namespace qm::shell::devices;
using namespace qm::shell::devices::test;
using namespace std::chrono_literals;

namespace {

// An id comes from the GUID in the text: letter case does not matter, and braces at the ends are
// ignored, whether absent, doubled or reversed. A missing or extra digit, a moved hyphen or a
// letter beyond F gives no id.
TEST(DeviceIds, GuidTextRulesAndCrcVectors) {
  const std::uint64_t kZero = 13370773974991186945ULL;
  const std::uint64_t kSample = 11801263938799051549ULL;
  const struct {
    const char* text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"{00000000-0000-0000-0000-000000000000}", kZero},
      {"{01234567-89AB-CDEF-0123-456789ABCDEF}", kSample},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", kSample},
      {"{{01234567-89ab-cdef-0123-456789abcdef}}", kSample},
      {"}01234567-89ab-cdef-0123-456789abcdef{", kSample},
      {"{01234567-89AB-CDEF-0123-456789ABCDE}", std::nullopt},
      {"{01234567-89AB-CDEF-0123-456789ABCDEF0}", std::nullopt},
      {"{0123456-789AB-CDEF-0123-456789ABCDEF}", std::nullopt},
      {"{01234567-89AB-CDEF-0123-456789ABCDEG}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointDeviceId(c.text), c.id) << c.text;
  // The digits 1 to 9 are the customary check input of a CRC, so this pins the algorithm apart
  // from the GUID text.
  EXPECT_EQ(qm::platform::Crc64("123456789", 9), 0xCAA717168609F281ULL);
  // The engine's id of a device is the id of its name.
  for (const char* name : {"speaker", "test_microphone", "alsa_output.pci-0000_00_1f.3.analog-stereo"}) {
    const qm::platform::Guid guid = qm::platform::DeviceGuidFromName(name);
    EXPECT_EQ(DeviceIdOfName(name), qm::platform::Crc64Guid(&guid)) << name;
  }
}

TEST(DeviceKinds, ParsedExactly) {
  EXPECT_EQ(ParseDeviceKind("speaker").value(), DeviceKind::Speaker);
  EXPECT_EQ(ParseDeviceKind("mic").value(), DeviceKind::Mic);
  // Neither case nor spaces are forgiven, and the error repeats the text as it came, down to the
  // empty one.
  for (const char* text : {"Speaker", " mic", "mic ", "MIC", ""}) {
    auto kind = ParseDeviceKind(text);
    ASSERT_FALSE(kind.ok()) << text;
    EXPECT_EQ(kind.error(), std::string("unknown device kind: ") + text);
  }
}

TEST(Levels, PercentsLevelsAndFrames) {
  // 0.125 is 12.5 percent and becomes 13, so halves go up; rounding to even would give 12.
  EXPECT_EQ(VolumePercent(0.125f), 13.0f);
  EXPECT_EQ(VolumePercent(0.38f), 38.0f);
  EXPECT_EQ(VolumePercent(0.375f), 38.0f);
  EXPECT_EQ(VolumePercent(0.0f), 0.0f);
  EXPECT_EQ(VolumePercent(1.0f), 100.0f);

  // Finite readings are clamped to 0..1, while NaN and infinity count as no reading.
  EXPECT_EQ(MeterLevel(-0.1f), 0.0f);
  EXPECT_EQ(MeterLevel(1.2f), 1.0f);
  EXPECT_EQ(MeterLevel(0.25f), 0.25f);
  EXPECT_EQ(MeterLevel(std::nanf("")), std::nullopt);
  EXPECT_EQ(MeterLevel(std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_EQ(MeterLevel(std::nullopt), std::nullopt);

  // Levels are 32-bit floats in their shortest form.
  EXPECT_EQ(base::CompactJson(LevelsFrame(0.0f, std::nullopt)), R"({"mic":0.0,"speaker":null})");
  EXPECT_EQ(base::CompactJson(LevelsFrame(std::nullopt, 0.5f)), R"({"mic":null,"speaker":0.5})");
  // Widened to double, the sum would print as 0.30000001192092896; the short text shows that the
  // 32-bit value is what gets written.
  EXPECT_EQ(base::CompactJson(LevelsFrame(0.1f + 0.2f, 1e-7f)), R"({"mic":0.3,"speaker":1e-07})");
  // A NaN passed straight to the frame becomes null, since JSON has no NaN.
  EXPECT_EQ(base::CompactJson(LevelsFrame(1.0f, std::nanf(""))), R"({"mic":1.0,"speaker":null})");
}

// One valid call of each command.
const std::pair<const char*, const char*> kEveryCommand[] = {
    {"set_device_volume", R"({"kind":"mic","volume":1})"},
    {"bind_device_volume", R"({"kind":"speaker","deviceId":"1"})"},
    {"subscribe_device_levels", R"({"token":1,"channel":"qm-channel:1"})"},
    {"unsubscribe_device_levels", R"({"token":1})"},
};

// A worker on scripted endpoints, stopped and joined at the end; the
// commands reach it through the dispatcher.
class WorkerTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSpeakerId = 1001, kMicId = 2002;

  void SetUp() override {
    state_->devices[1][kSpeakerId] = 0.125f;
    state_->devices[0][kMicId] = 0.5f;
    state_->devices[0][42] = 0.42f;
    state_->bind_errors[666] = "Access denied (0x00000001)";
    handle_ = std::make_unique<WorkerHandle>();
    // The factory holds its own reference to the state, and the test keeps state_ to script and
    // inspect the endpoints after the worker has taken them.
    auto thread = StartVolumeWorker(*handle_, [s = state_]() -> base::Result<std::unique_ptr<Endpoints>> {
      return std::unique_ptr<Endpoints>(std::make_unique<FakeEndpoints>(s));
    });
    ASSERT_TRUE(thread.ok());
    thread_ = std::move(thread.value());
    commands_ = std::make_unique<VolumeCommands>(*handle_);
  }
  void TearDown() override {
    // The command bodies refer to the handle, so they go first. The handle must go before the
    // join, or the worker would wait for requests for ever.
    commands_.reset();
    handle_.reset();  // the last sender: the worker ends
    if (thread_.joinable()) thread_.join();
  }

  std::string Call(std::string_view name, const std::string& args) { return commands_->Call(name, args); }
  // The endpoint calls since the last look.
  std::vector<std::string> NewCalls() {
    // Takes the log from the first entry not yet returned; the log itself is not shortened, so
    // Calls() still shows everything.
    const auto calls = state_->Calls();
    std::vector<std::string> fresh(calls.begin() + static_cast<std::ptrdiff_t>(seen_), calls.end());
    seen_ = calls.size();
    return fresh;
  }
  // The frames the page's channel `id` received.
  std::vector<std::string> PageFrames(std::uint32_t id) {
    std::vector<std::string> frames;
    // The space ends the id, so channel 7 does not also pick up the messages of channel 70.
    const std::string prefix = std::to_string(id) + " ";
    for (const auto& sent : commands_->harness.page->sent.Calls()) {
      if (sent.rfind(prefix, 0) == 0) frames.push_back(sent.substr(prefix.size()));
    }
    return frames;
  }

  std::shared_ptr<ChannelRecord> Subscribe(std::uint64_t token) {
    auto [channel, record] = MakeChannel();
    // Goes past the dispatcher to hand the worker a recording channel, which JSON arguments cannot
    // name.
    EXPECT_TRUE(SubscribeDeviceLevels(*handle_, token, std::move(channel)).ok());
    return record;
  }
  // A request with a reply: every request sent before it has been served.
  void Barrier() { ASSERT_TRUE(handle_->Bind(DeviceKind::Speaker, kSpeakerId).ok()); }

  std::shared_ptr<FakeEndpointsState> state_ = std::make_shared<FakeEndpointsState>();
  std::unique_ptr<WorkerHandle> handle_;
  std::thread thread_;
  std::unique_ptr<VolumeCommands> commands_;
  std::size_t seen_ = 0;
};

TEST_F(WorkerTest, BindAndSetAnswers) {
  EXPECT_EQ(Call("set_device_volume", R"({"kind":"speaker","volume":50})"), "no device bound");
  EXPECT_EQ(Call("bind_device_volume", R"({"kind":"speaker","deviceId":"1001"})"), "13.0");  // scalar 0.125
  EXPECT_EQ(Call("bind_device_volume", R"({"kind":"mic","deviceId":"42"})"), "42.0");

  // Unmatched and failed binds leave the kind unbound.
  EXPECT_EQ(Call("bind_device_volume", R"({"kind":"speaker","deviceId":"7"})"), "null");
  // The unmatched bind also dropped the earlier binding to 1001, so there is nothing left to set.
  EXPECT_EQ(Call("set_device_volume", R"({"kind":"speaker","volume":10})"), "no device bound");
  EXPECT_EQ(Call("bind_device_volume", R"({"kind":"speaker","deviceId":"1001"})"), "13.0");
  EXPECT_EQ(Call("bind_device_volume", R"({"kind":"speaker","deviceId":"666"})"), "Access denied (0x00000001)");
  EXPECT_EQ(Call("set_device_volume", R"({"kind":"speaker","volume":10})"), "no device bound");
  EXPECT_EQ(Call("unsubscribe_device_levels", R"({"token":99})"), "null");  // never subscribed
}

TEST_F(WorkerTest, ArgumentsByName) {
  // The speaker is bound so that the volume cases get through to the endpoints; Barrier binds it
  // again after each case.
  ASSERT_EQ(Call("bind_device_volume", R"({"kind":"speaker","deviceId":"1001"})"), "13.0");
  NewCalls();
  // The largest 64-bit id; a case below adds one to it and is refused as an overflow.
  const std::string u64 = "18446744073709551615";
  const struct {
    const char* command;
    std::string args;
    std::string answer;
    // Empty when the call must be refused before a request is sent. The accepted mic ids are not
    // scripted, so the mic stays unbound and no "Unbind mic" shows up.
    std::vector<std::string> calls;  // what reached the endpoints
  } cases[] = {
      // Volumes clamped to 0..100, not made whole.
      {"set_device_volume", R"({"kind":"speaker","volume":-5})", "null", {"SetVolume speaker 0"}},
      {"set_device_volume", R"({"kind":"speaker","volume":150})", "null", {"SetVolume speaker 1"}},
      {"set_device_volume", R"({"kind":"speaker","volume":1e39})", "null", {"SetVolume speaker 1"}},
      {"set_device_volume", R"({"kind":"speaker","volume":-1e39})", "null", {"SetVolume speaker 0"}},
      {"set_device_volume", R"({"kind":"speaker","volume":37.5})", "null", {"SetVolume speaker 0.375"}},
      // Kinds exactly as sent; both arguments decode before the kind counts.
      {"set_device_volume", R"({"kind":"Speaker","volume":1})", "unknown device kind: Speaker", {}},
      {"set_device_volume", R"({"kind":" mic","volume":1})", "unknown device kind:  mic", {}},
      {"set_device_volume", R"({"kind":"Speaker"})",
       "invalid args `volume` for command `set_device_volume`: command set_device_volume missing required key volume",
       {}},
      {"set_device_volume", R"({"kind":"speaker","volume":"37"})",
       "invalid args `volume` for command `set_device_volume`: invalid type: string \"37\", expected f32", {}},
      // Device ids: trimmed, one "+", digits that fit 64 bits.
      {"bind_device_volume", R"({"kind":"mic","deviceId":" 123 "})", "null", {"Bind mic 123"}},
      {"bind_device_volume", "{\"kind\":\"mic\",\"deviceId\":\"\\t123\xE2\x80\x83\"}", "null", {"Bind mic 123"}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"+123"})", "null", {"Bind mic 123"}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":")" + u64 + R"("})", "null", {"Bind mic " + u64}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"-1"})", "invalid device id: -1", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":""})", "invalid device id: ", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"+"})", "invalid device id: +", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"-"})", "invalid device id: -", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"++1"})", "invalid device id: ++1", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"12a"})", "invalid device id: 12a", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":" 1 2 "})", "invalid device id:  1 2 ", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":"18446744073709551616"})",
       "invalid device id: 18446744073709551616", {}},
      {"bind_device_volume", R"({"kind":"mic","deviceId":123})",
       "invalid args `deviceId` for command `bind_device_volume`: invalid type: integer `123`, expected a string", {}},
      // The kind is examined before the id.
      {"bind_device_volume", R"({"kind":"Mic","deviceId":"12a"})", "unknown device kind: Mic", {}},
      // Tokens are whole and not negative.
      {"subscribe_device_levels", R"({"token":1.5,"channel":"qm-channel:1"})",
       "invalid args `token` for command `subscribe_device_levels`: invalid type: floating point `1.5`, expected u64",
       {}},
      {"subscribe_device_levels", R"({"token":-1,"channel":"qm-channel:1"})",
       "invalid args `token` for command `subscribe_device_levels`: invalid value: integer `-1`, expected u64", {}},
      {"unsubscribe_device_levels", R"({"token":1.5})",
       "invalid args `token` for command `unsubscribe_device_levels`: invalid type: floating point `1.5`, expected u64",
       {}},
      {"unsubscribe_device_levels", R"({"token":-1})",
       "invalid args `token` for command `unsubscribe_device_levels`: invalid value: integer `-1`, expected u64", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.command, c.args), c.answer) << c.command << " " << c.args;
    Barrier();  // whatever the call sent has been served
    auto calls = NewCalls();
    calls.pop_back();  // the barrier's own Bind
    // Barrier rebinds a bound speaker, which logs an unbind before its bind. A volume case leaves
    // "SetVolume speaker 0", "Unbind speaker", "Bind speaker 1001", of which the first alone is
    // compared.
    if (!calls.empty() && calls.back() == "Unbind speaker") calls.pop_back();
    EXPECT_EQ(calls, c.calls) << c.command << " " << c.args;
  }
}

// Frames reach the page's channel named in the call; a call refused for its
// arguments sends nothing to the worker.
TEST_F(WorkerTest, LevelsReachThePageChannel) {
  ASSERT_EQ(Call("bind_device_volume", R"({"kind":"mic","deviceId":"2002"})"), "50.0");
  // Set before subscribing, because the first frame is sampled at once and is checked below.
  state_->SetPeak(DeviceKind::Mic, 0.5f);
  ASSERT_EQ(Call("subscribe_device_levels", R"({"token":5,"channel":"qm-channel:7"})"), "null");
  ASSERT_TRUE(Eventually([&] { return PageFrames(7).size() >= 3; }));
  EXPECT_EQ(PageFrames(7)[0], R"({"mic":0.5,"speaker":null})");
  ASSERT_EQ(Call("unsubscribe_device_levels", R"({"token":5})"), "null");
  // Once the barrier has returned the unsubscribe is served, so the count taken next is final.
  Barrier();
  const std::size_t stopped_at = PageFrames(7).size();

  EXPECT_EQ(Call("subscribe_device_levels", R"({"token":9,"channel":"levels"})"),
            "invalid args `channel` for command `subscribe_device_levels`: invalid value: string \"levels\", expected "
            "a channel marker");
  // Had token 9 reached the worker, 6 would be refused.
  ASSERT_EQ(Call("subscribe_device_levels", R"({"token":6,"channel":"qm-channel:8"})"), "null");
  // By the second frame on channel 8 the worker has been sampling again, so a frame wrongly sent
  // to 7 would have shown.
  ASSERT_TRUE(Eventually([&] { return PageFrames(8).size() >= 2; }));
  EXPECT_EQ(PageFrames(7).size(), stopped_at);
}

// A page channel that takes `takes` messages, then refuses.
class ClosingChannel final : public services::ChannelSender {
 public:
  explicit ClosingChannel(int takes) : takes_(takes) {}
  // The level channel has to learn of a refusal, which Send cannot report.
  void Send(const base::Json&) override { ADD_FAILURE() << "Send instead of TrySend"; }
  // Counts refused offers too, so offered ends at takes_ + 1 when the sender stops at the first
  // refusal.
  bool TrySend(const base::Json&) override { return ++offered <= takes_; }
  std::atomic<int> offered{0};

 private:
  const int takes_;
};

TEST_F(WorkerTest, ClosedPageChannelEndsTheSubscription) {
  ASSERT_EQ(Call("bind_device_volume", R"({"kind":"mic","deviceId":"2002"})"), "50.0");
  state_->SetPeak(DeviceKind::Mic, 0.5f);
  auto channel = std::make_shared<ClosingChannel>(2);
  ASSERT_TRUE(SubscribeDeviceLevels(*handle_, 1, PageLevelChannel(channel)).ok());
  ASSERT_TRUE(Eventually([&] { return channel->offered >= 3; }));
  // More than three sampling intervals of 80 ms, time enough for a fourth offer if the
  // subscription were still alive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(channel->offered.load(), 3);
  const auto calls = state_->Calls();
  // The worker is still running here, so the meters went off because of the refusal and not at
  // shutdown.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Metering off"), 1);
}

// Walks one worker through rising, stale and replaced tokens. The order of the steps matters, as
// the highest token seen carries over from step to step.
TEST_F(WorkerTest, TokenSequence) {
  ASSERT_TRUE(handle_->Bind(DeviceKind::Mic, kMicId).ok());
  state_->SetPeak(DeviceKind::Mic, 0.5f);

  auto s5 = Subscribe(5);
  ASSERT_TRUE(Eventually([&] { return s5->Count() >= 3; }));
  const auto t5 = s5->Times();
  EXPECT_EQ(s5->Frames()[0], R"({"mic":0.5,"speaker":null})");
  ASSERT_TRUE(UnsubscribeDeviceLevels(*handle_, 5).ok());
  ASSERT_TRUE(Eventually([&] { return s5->released.load(); }));
  // Released means the channel is destroyed, so this count cannot grow.
  const std::size_t stopped_at = s5->Count();

  auto s4 = Subscribe(4);  // not above 5
  Barrier();
  EXPECT_TRUE(s4->released);
  EXPECT_EQ(s4->Count(), 0u);

  auto s6 = Subscribe(6);
  ASSERT_TRUE(Eventually([&] { return s6->Count() >= 1; }));
  ASSERT_TRUE(UnsubscribeDeviceLevels(*handle_, 7).ok());  // not 6's token: 6 goes on
  auto s7 = Subscribe(7);                                   // 7 was used
  Barrier();
  EXPECT_TRUE(s7->released);
  EXPECT_FALSE(s6->released);
  const std::size_t six = s6->Count();
  ASSERT_TRUE(Eventually([&] { return s6->Count() > six; }));

  auto s8 = Subscribe(8);  // replaces 6
  // The worker moves the new channel over the old one, which destroys 6's channel without an
  // unsubscribe.
  ASSERT_TRUE(Eventually([&] { return s6->released.load() && s8->Count() >= 2; }));
  EXPECT_EQ(s5->Count(), stopped_at);
  EXPECT_EQ(s7->Count(), 0u);

  // The first frame follows the subscription at once, the next ones 80 ms
  // apart (wide tolerance).
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t5[2] - t5[1]).count();
  // Below 80 because the interval runs from the sampling time, while the record is stamped a
  // little later and by a varying delay.
  EXPECT_GE(gap, 60);
  EXPECT_LE(gap, 400);

  // A refusing channel ends its subscription; a larger token starts anew.
  s8->refuse = true;
  ASSERT_TRUE(Eventually([&] { return s8->released.load(); }));
  auto s9 = Subscribe(9);
  ASSERT_TRUE(Eventually([&] { return s9->Count() >= 1; }));
}

TEST_F(WorkerTest, NothingBoundSendsOneNullFrame) {
  auto s = Subscribe(1);
  ASSERT_TRUE(Eventually([&] { return s->Count() >= 1; }));
  // Long enough for about three more samples, which must be held back as repeats of the null
  // frame.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->Frames(), std::vector<std::string>{R"({"mic":null,"speaker":null})"});
  ASSERT_TRUE(BindDeviceVolume(*handle_, "mic", "99").ok());  // unmatched: one more
  // The bind clears the memory of the last frame, so the same null frame is sent a second time.
  ASSERT_TRUE(Eventually([&] { return s->Count() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->Count(), 2u);
  EXPECT_EQ(s->Frames()[1], R"({"mic":null,"speaker":null})");
  // Meters run only while subscribed.
  ASSERT_TRUE(UnsubscribeDeviceLevels(*handle_, 1).ok());
  // The barrier's speaker bind does not touch the meters, so the counts below come from the
  // subscription alone.
  Barrier();
  const auto calls = state_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Metering on"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Metering off"), 1);
}

TEST_F(WorkerTest, MeterReadingsBecomeLevels) {
  ASSERT_TRUE(handle_->Bind(DeviceKind::Mic, kMicId).ok());
  const struct {
    std::optional<float> peak;
    const char* frame;
  } cases[] = {
      {-0.1f, R"({"mic":0.0,"speaker":null})"},
      {1.2f, R"({"mic":1.0,"speaker":null})"},
      {std::nanf(""), R"({"mic":null,"speaker":null})"},
      {0.25f, R"({"mic":0.25,"speaker":null})"},
  };
  // Each case subscribes with a larger token, 11 to 14, replacing the one before; that forces a
  // sample at once.
  std::uint64_t token = 10;
  for (const auto& c : cases) {
    state_->SetPeak(DeviceKind::Mic, c.peak);
    auto s = Subscribe(++token);
    ASSERT_TRUE(Eventually([&] { return s->Count() >= 1; }));
    EXPECT_EQ(s->Frames()[0], c.frame);
  }
}

TEST(WorkerHandles, NotRunningPoisonedAndStopped) {
  WorkerHandle never;
  VolumeCommands before_start(never);
  for (const auto& [name, args] : kEveryCommand) {
    // The handle has not been set, so the send ends before the lock is looked at.
    EXPECT_EQ(before_start.Call(name, args), "device volume worker is not running") << name;
  }
  // Arguments still come first.
  EXPECT_EQ(before_start.Call("set_device_volume", R"({"kind":"Mic","volume":1})"), "unknown device kind: Mic");
  // A channel whose request was never delivered was released at once.
  auto [channel, record] = MakeChannel();
  EXPECT_EQ(SubscribeDeviceLevels(never, 1, std::move(channel)).error(), "device volume worker is not running");
  // Subscribe took the channel by value, so the undelivered request destroyed it on the way out.
  EXPECT_TRUE(record->released);

  // A worker whose set-up fails ends; the handle stays set.
  qm::shell::testing::LogCapture logs;
  WorkerHandle stopped;
  auto thread = StartVolumeWorker(stopped, []() -> base::Result<std::unique_ptr<Endpoints>> {
    return base::Fail("Connection refused (0x00000006)");
  });
  ASSERT_TRUE(thread.ok());
  // After the join the receiver is gone for certain, so the sends below cannot slip into the
  // queue.
  thread.value().join();
  // The handle is set once the thread exists, whatever becomes of its endpoints.
  EXPECT_TRUE(stopped.IsSet());
  VolumeCommands after_end(stopped);
  for (const auto& [name, args] : kEveryCommand) {
    EXPECT_EQ(after_end.Call(name, args), "device volume worker stopped") << name;
  }
  auto [channel2, record2] = MakeChannel();
  EXPECT_EQ(SubscribeDeviceLevels(stopped, 1, std::move(channel2)).error(), "device volume worker stopped");
  EXPECT_TRUE(record2->released);
  bool warned = false;
  for (const auto& r : logs.Records()) {
    warned = warned || (r.level == logging::Level::Warn && r.target == "quillmere_desk_lib::device_volume::imp" &&
                        r.message == "device volume disabled: Connection refused (0x00000006)");
  }
  EXPECT_TRUE(warned);

  // The lock is tested before the queue, so the answer changes from stopped to poisoned although
  // the worker is gone either way.
  stopped.PoisonForTests();
  for (const auto& [name, args] : kEveryCommand) {
    EXPECT_EQ(after_end.Call(name, args), "device volume worker lock poisoned") << name;
  }
}

TEST(WatcherBursts, OneEventThenDistinctPairsInOrder) {
  qm::shell::testing::RecordingAppHandle app;
  qm::shell::testing::RecordingUsage usage;
  auto [sender, receiver] = ChangeQueue::Make();
  // The thread owns the receiver and borrows app and usage, which the join below keeps valid.
  std::thread watcher([&, r = std::move(receiver)]() mutable { RunDeviceWatcher(r, app, usage); });
  // Sent back to back, well inside the 800 ms quiet period, so the four changes form one burst;
  // the repeated speaker pair is reported once.
  sender.Send({"added", "speaker"});
  sender.Send({"added", "speaker"});
  sender.Send({"connected", "mic"});
  sender.Send({"removed", "unknown"});
  // Usage events follow the front-end event of the burst, so three of them mean the whole burst is
  // out.
  ASSERT_TRUE(Eventually([&] { return usage.log.Calls().size() >= 3; }));
  EXPECT_EQ(app.log.Calls(), std::vector<std::string>{"Emit audio-devices-changed null"});
  EXPECT_EQ(usage.log.Calls(), (std::vector<std::string>{
                                   R"(TrackEvent device_change {"kind":"speaker","change":"added"})",
                                   R"(TrackEvent device_change {"kind":"mic","change":"connected"})",
                                   R"(TrackEvent device_change {"kind":"unknown","change":"removed"})",
                               }));
  // A burst in progress when the queue closes is still reported.
  sender.Send({"disconnected", "mic"});
  // Assigning an empty sender drops the last one and closes the queue while the burst may still be
  // open.
  sender = ChangeQueue::Sender();
  watcher.join();
  EXPECT_EQ(app.log.Calls().size(), 2u);
  EXPECT_EQ(usage.log.Calls().back(), R"(TrackEvent device_change {"kind":"mic","change":"disconnected"})");
}

}  // namespace
