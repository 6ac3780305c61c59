#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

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
  for (const char* text : {"Speaker", " mic", "mic ", "MIC", ""}) {
    auto kind = ParseDeviceKind(text);
    ASSERT_FALSE(kind.ok()) << text;
    EXPECT_EQ(kind.error(), std::string("unknown device kind: ") + text);
  }
}

TEST(Levels, PercentsLevelsAndFrames) {
  EXPECT_EQ(VolumePercent(0.125f), 13.0f);
  EXPECT_EQ(VolumePercent(0.38f), 38.0f);
  EXPECT_EQ(VolumePercent(0.375f), 38.0f);
  EXPECT_EQ(VolumePercent(0.0f), 0.0f);
  EXPECT_EQ(VolumePercent(1.0f), 100.0f);

  EXPECT_EQ(MeterLevel(-0.1f), 0.0f);
  EXPECT_EQ(MeterLevel(1.2f), 1.0f);
  EXPECT_EQ(MeterLevel(0.25f), 0.25f);
  EXPECT_EQ(MeterLevel(std::nanf("")), std::nullopt);
  EXPECT_EQ(MeterLevel(std::numeric_limits<float>::infinity()), std::nullopt);
  EXPECT_EQ(MeterLevel(std::nullopt), std::nullopt);

  EXPECT_EQ(FloatJson(42.0f), "42.0");
  EXPECT_EQ(FloatJson(0.3f), "0.3");
  EXPECT_EQ(FloatJson(0.1f + 0.2f), "0.3");  // the float sum is the float 0.3
  EXPECT_EQ(FloatJson(1e-7f), "1e-07");
  EXPECT_EQ(FloatJson(std::nanf("")), "null");
  EXPECT_EQ(LevelsFrame(0.0f, std::nullopt), R"({"mic":0.0,"speaker":null})");
  EXPECT_EQ(LevelsFrame(std::nullopt, 0.5f), R"({"mic":null,"speaker":0.5})");
}

TEST(CommandArguments, DeviceIdsVolumesAndTokens) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> id;
  } ids[] = {
      {" 123 ", 123},
      {"\t123\xE2\x80\x83", 123},  // Unicode white space (em space) is trimmed too
      {"+123", 123},
      {"18446744073709551615", 18446744073709551615ULL},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : ids) {
    auto id = ParseDeviceId(c.text);
    if (c.id) {
      ASSERT_TRUE(id.ok()) << c.text;
      EXPECT_EQ(id.value(), *c.id);
    } else {
      ASSERT_FALSE(id.ok()) << c.text;
      EXPECT_EQ(id.error(), std::string("invalid device id: ") + c.text);
    }
  }

  EXPECT_EQ(ClampVolume(-5.0f), 0.0f);
  EXPECT_EQ(ClampVolume(150.0f), 100.0f);
  EXPECT_EQ(ClampVolume(37.5f), 37.5f);
  EXPECT_EQ(ClampVolume(DecodeVolume(base::Json(1e39)).value()), 100.0f);
  EXPECT_EQ(ClampVolume(DecodeVolume(base::Json(-1e39)).value()), 0.0f);
  EXPECT_TRUE(std::isinf(DecodeVolume(base::Json(1e39)).value()));
  EXPECT_EQ(DecodeVolume(base::Json(37)).value(), 37.0f);
  EXPECT_FALSE(DecodeVolume(base::Json("37")).ok());

  EXPECT_EQ(DecodeToken(base::Json::parse("5")).value(), 5u);
  EXPECT_EQ(DecodeToken(base::Json::parse("18446744073709551615")).value(), 18446744073709551615ULL);
  for (const char* text : {"1.5", "-1", "2.0", "\"5\"", "null"}) {
    EXPECT_FALSE(DecodeToken(base::Json::parse(text)).ok()) << text;
  }
}

// A worker on scripted endpoints, stopped and joined at the end.
class WorkerTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSpeakerId = 1001, kMicId = 2002;

  void SetUp() override {
    state_->devices[1][kSpeakerId] = 0.125f;
    state_->devices[0][kMicId] = 0.5f;
    state_->bind_errors[666] = "Access denied (0x00000001)";
    handle_ = std::make_unique<WorkerHandle>();
    auto thread = StartVolumeWorker(*handle_, [s = state_]() -> base::Result<std::unique_ptr<Endpoints>> {
      return std::unique_ptr<Endpoints>(std::make_unique<FakeEndpoints>(s));
    });
    ASSERT_TRUE(thread.ok());
    thread_ = std::move(thread.value());
  }
  void TearDown() override {
    handle_.reset();  // the last sender: the worker ends
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<ChannelRecord> Subscribe(std::uint64_t token) {
    auto [channel, record] = MakeChannel();
    EXPECT_TRUE(SubscribeDeviceLevels(*handle_, token, std::move(channel)).ok());
    return record;
  }
  // A request with a reply: every request sent before it has been served.
  void Barrier() { ASSERT_TRUE(handle_->Bind(DeviceKind::Speaker, kSpeakerId).ok()); }

  std::shared_ptr<FakeEndpointsState> state_ = std::make_shared<FakeEndpointsState>();
  std::unique_ptr<WorkerHandle> handle_;
  std::thread thread_;
};

TEST_F(WorkerTest, BindAndSetAnswers) {
  auto set = SetDeviceVolume(*handle_, "speaker", 50.0f);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "no device bound");

  auto bound = BindDeviceVolume(*handle_, "speaker", " 1001 ");
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(base::CompactJson(bound.value()), "13.0");  // scalar 0.125

  for (float volume : {-5.0f, 150.0f, DecodeVolume(base::Json(1e39)).value(), 37.5f}) {
    auto r = SetDeviceVolume(*handle_, "speaker", volume);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().is_null());
  }
  const std::vector<std::string> calls = state_->Calls();
  const std::vector<std::string> sets(calls.end() - 4, calls.end());
  EXPECT_EQ(sets, (std::vector<std::string>{"SetVolume speaker 0", "SetVolume speaker 1", "SetVolume speaker 1",
                                            "SetVolume speaker 0.375"}));

  // Unmatched and failed binds leave the kind unbound.
  auto none = BindDeviceVolume(*handle_, "speaker", "7");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().is_null());
  EXPECT_EQ(SetDeviceVolume(*handle_, "speaker", 10.0f).error(), "no device bound");
  ASSERT_TRUE(BindDeviceVolume(*handle_, "speaker", "1001").ok());
  EXPECT_EQ(BindDeviceVolume(*handle_, "speaker", "666").error(), "Access denied (0x00000001)");
  EXPECT_EQ(SetDeviceVolume(*handle_, "speaker", 10.0f).error(), "no device bound");

  // The kind is examined before the id; neither reaches the worker.
  const std::size_t before = state_->Calls().size();
  EXPECT_EQ(BindDeviceVolume(*handle_, "Speaker", "x").error(), "unknown device kind: Speaker");
  EXPECT_EQ(BindDeviceVolume(*handle_, "mic", "+").error(), "invalid device id: +");
  EXPECT_EQ(SetDeviceVolume(*handle_, " mic", 1.0f).error(), "unknown device kind:  mic");
  EXPECT_EQ(state_->Calls().size(), before);
}

TEST_F(WorkerTest, TokenSequence) {
  ASSERT_TRUE(handle_->Bind(DeviceKind::Mic, kMicId).ok());
  state_->SetPeak(DeviceKind::Mic, 0.5f);

  auto s5 = Subscribe(5);
  ASSERT_TRUE(Eventually([&] { return s5->Count() >= 3; }));
  const auto t5 = s5->Times();
  EXPECT_EQ(s5->Frames()[0], R"({"mic":0.5,"speaker":null})");
  ASSERT_TRUE(UnsubscribeDeviceLevels(*handle_, 5).ok());
  ASSERT_TRUE(Eventually([&] { return s5->released.load(); }));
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
  ASSERT_TRUE(Eventually([&] { return s6->released.load() && s8->Count() >= 2; }));
  EXPECT_EQ(s5->Count(), stopped_at);
  EXPECT_EQ(s7->Count(), 0u);

  // The first frame follows the subscription at once, the next ones 80 ms
  // apart (wide tolerance).
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t5[2] - t5[1]).count();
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
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->Frames(), std::vector<std::string>{R"({"mic":null,"speaker":null})"});
  ASSERT_TRUE(BindDeviceVolume(*handle_, "mic", "99").ok());  // unmatched: one more
  ASSERT_TRUE(Eventually([&] { return s->Count() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->Count(), 2u);
  EXPECT_EQ(s->Frames()[1], R"({"mic":null,"speaker":null})");
  // Meters run only while subscribed.
  ASSERT_TRUE(UnsubscribeDeviceLevels(*handle_, 1).ok());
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
  auto [channel, record] = MakeChannel();
  for (const auto& answer :
       {SetDeviceVolume(never, "mic", 1.0f), BindDeviceVolume(never, "mic", "1"),
        SubscribeDeviceLevels(never, 1, std::move(channel)), UnsubscribeDeviceLevels(never, 1)}) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "device volume worker is not running");
  }
  EXPECT_TRUE(record->released);

  // A worker whose set-up fails ends; the handle stays set.
  qm::shell::testing::LogCapture logs;
  WorkerHandle stopped;
  auto thread = StartVolumeWorker(stopped, []() -> base::Result<std::unique_ptr<Endpoints>> {
    return base::Fail("Connection refused (0x00000006)");
  });
  ASSERT_TRUE(thread.ok());
  thread.value().join();
  EXPECT_TRUE(stopped.IsSet());
  auto [channel2, record2] = MakeChannel();
  for (const auto& answer :
       {SetDeviceVolume(stopped, "mic", 1.0f), BindDeviceVolume(stopped, "speaker", "1"),
        SubscribeDeviceLevels(stopped, 1, std::move(channel2)), UnsubscribeDeviceLevels(stopped, 1)}) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "device volume worker stopped");
  }
  EXPECT_TRUE(record2->released);
  bool warned = false;
  for (const auto& r : logs.Records()) {
    warned = warned || (r.level == logging::Level::Warn && r.target == "quillmere_desk_lib::device_volume::imp" &&
                        r.message == "device volume disabled: Connection refused (0x00000006)");
  }
  EXPECT_TRUE(warned);

  stopped.PoisonForTests();
  EXPECT_EQ(SetDeviceVolume(stopped, "mic", 1.0f).error(), "device volume worker lock poisoned");
  EXPECT_EQ(UnsubscribeDeviceLevels(stopped, 1).error(), "device volume worker lock poisoned");
}

TEST(WatcherBursts, OneEventThenDistinctPairsInOrder) {
  qm::shell::testing::RecordingAppHandle app;
  qm::shell::testing::RecordingUsage usage;
  auto [sender, receiver] = ChangeQueue::Make();
  std::thread watcher([&, r = std::move(receiver)]() mutable { RunDeviceWatcher(r, app, usage); });
  sender.Send({"added", "speaker"});
  sender.Send({"added", "speaker"});
  sender.Send({"connected", "mic"});
  sender.Send({"removed", "unknown"});
  ASSERT_TRUE(Eventually([&] { return usage.log.Calls().size() >= 3; }));
  EXPECT_EQ(app.log.Calls(), std::vector<std::string>{"Emit audio-devices-changed null"});
  EXPECT_EQ(usage.log.Calls(), (std::vector<std::string>{
                                   R"(TrackEvent device_change {"kind":"speaker","change":"added"})",
                                   R"(TrackEvent device_change {"kind":"mic","change":"connected"})",
                                   R"(TrackEvent device_change {"kind":"unknown","change":"removed"})",
                               }));
  // A burst in progress when the queue closes is still reported.
  sender.Send({"disconnected", "mic"});
  sender = ChangeQueue::Sender();
  watcher.join();
  EXPECT_EQ(app.log.Calls().size(), 2u);
  EXPECT_EQ(usage.log.Calls().back(), R"(TrackEvent device_change {"kind":"mic","change":"disconnected"})");
}

}  // namespace
