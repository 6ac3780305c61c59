// The capture stream driven like the audio engine drives it, on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "DriverFixture.h"
#include "MiniportWaveRTStream.h"

namespace qm::vmic::test {
namespace {

constexpr std::uint64_t kMonth100ns = 30ull * 24 * 3600 * 10000000ull;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver.loadStatus, STATUS_SUCCESS);
    ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  }
  // Opens, sizes (10 ms, 2 notifications) and registers an event.
  void OpenRunning(KSSTATE state = KSSTATE_RUN) {
    ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
    ASSERT_EQ(pin->AllocateBuffer(1920, 2), STATUS_SUCCESS);
    ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(state), STATUS_SUCCESS);
  }
  // Collects every new packet's bytes.
  int DrainPackets(std::vector<std::uint8_t>* audio = nullptr, std::vector<std::uint32_t>* numbers = nullptr,
                   std::vector<std::uint64_t>* times = nullptr) {
    int n = 0;
    std::uint32_t packet = 0, flags = 0;
    std::uint64_t qpc = 0;
    bool more = true;
    while (pin->GetReadPacket(&packet, &flags, &qpc, &more) == STATUS_SUCCESS) {
      EXPECT_EQ(flags, 0u);
      EXPECT_FALSE(more);
      const std::size_t size = pin->BufferSize() / pin->NotificationCount();
      const std::uint8_t* at = pin->Buffer() + (packet % pin->NotificationCount()) * size;
      if (audio) audio->insert(audio->end(), at, at + size);
      if (numbers) numbers->push_back(packet);
      if (times) times->push_back(qpc);
      ++n;
    }
    return n;
  }

  // Runs `ms` milliseconds, collecting the packets as they come (the stream
  // reports only its latest packet).
  int RunMs(int ms, std::vector<std::uint8_t>* audio = nullptr, std::vector<std::uint32_t>* numbers = nullptr) {
    int n = 0;
    for (int i = 0; i < ms; ++i) {
      kernel.AdvanceMs(1);
      n += DrainPackets(audio, numbers);
    }
    return n;
  }

  ManualKernel kernel;
  LoadedDriver driver{false};
  std::unique_ptr<WaveRTPin> pin;
  KEvent event;
};

TEST_F(StreamTest, BufferSizingTable) {
  struct Case {
    std::size_t requested;
    std::uint32_t notifications;
    NTSTATUS status;
    std::size_t size;
    std::uint32_t packetBytes;
  } cases[] = {
      {1920, 2, STATUS_SUCCESS, 1920, 960},
      {1922, 2, STATUS_SUCCESS, 1920, 960},  // rounded down to whole frames
      {1921, 2, STATUS_INVALID_PARAMETER, 0, 0},
      {3840, 2, STATUS_SUCCESS, 3840, 1920},
      {1926, 3, STATUS_SUCCESS, 1920, 640},  // each packet whole frames, the packets filling the buffer
      {1920, 20, STATUS_SUCCESS, 1920, 96},  // 0.5 ms packets
      {8, 4, STATUS_UNSUCCESSFUL, 0, 0},     // below one frame per packet
      {0, 2, STATUS_UNSUCCESSFUL, 0, 0},
      {3, 1, STATUS_UNSUCCESSFUL, 0, 0},  // below one frame
  };
  for (const Case& c : cases) {
    std::unique_ptr<WaveRTPin> p;
    ASSERT_EQ(driver.OpenCapture(&p), STATUS_SUCCESS);
    EXPECT_EQ(p->AllocateBuffer(c.requested, c.notifications), c.status) << c.requested << "/" << c.notifications;
    EXPECT_EQ(p->BufferSize(), c.size) << c.requested;
    if (c.status == STATUS_SUCCESS) {
      auto* stream = static_cast<MiniportWaveRTStream*>(static_cast<IMiniportWaveRTStreamNotification*>(
          static_cast<IMiniportWaveRTStream*>(p->Stream())));
      EXPECT_EQ(stream->PacketBytes(), c.packetBytes) << c.requested << "/" << c.notifications;
      EXPECT_GE(Ring().GetSize(), 20 * c.size);  // the ring holds 20 cyclic buffers
    }
  }
  EXPECT_EQ(Ring().GetSize(), 20u * 3840);  // grown for the larger buffer, never shrunk

  // Notifications asked for, but zero of them.
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  void* q = nullptr;
  ASSERT_EQ(pin->Stream()->QueryInterface(IID_IMiniportWaveRTStreamNotification, &q), STATUS_SUCCESS);
  auto* notification = static_cast<IMiniportWaveRTStreamNotification*>(q);
  Mdl* mdl = nullptr;
  std::size_t size = 0;
  std::uint32_t offset = 0;
  MEMORY_CACHING_TYPE cache = MmNonCached;
  EXPECT_EQ(notification->AllocateBufferWithNotification(0, 1920, &mdl, &size, &offset, &cache),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(mdl, nullptr);
  notification->Release();
}

TEST_F(StreamTest, EmptyRingGivesSilenceWhilePositionAdvances) {
  OpenRunning();
  // First some audio so that the buffer holds non-zero bytes.
  auto audio = RampFrames(480);
  ASSERT_EQ(driver.Control(IOCTL_WRITE_AUDIO, audio, 32), STATUS_SUCCESS);
  kernel.AdvanceMs(10);
  ASSERT_TRUE(std::any_of(pin->Buffer(), pin->Buffer() + 1920, [](std::uint8_t b) { return b != 0; }));
  // Then nothing is written: ten more milliseconds overwrite it all with zeros.
  KSAUDIO_POSITION pos{};
  for (int ms = 1; ms <= 17; ++ms) {
    kernel.AdvanceMs(1);
    ASSERT_EQ(pin->GetPosition(&pos), STATUS_SUCCESS);
    EXPECT_EQ(pos.PlayOffset, (1920u + 192u * ms) % 1920u) << ms;
    EXPECT_EQ(pos.WriteOffset, pos.PlayOffset);
  }
  EXPECT_TRUE(std::all_of(pin->Buffer(), pin->Buffer() + 1920, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(StreamTest, WrittenAudioArrivesInOrderThenSilence) {
  OpenRunning();
  auto audio = RampFrames(2000);  // 8000 bytes, about 41.7 ms
  ASSERT_EQ(driver.Control(IOCTL_WRITE_AUDIO, audio, 32), STATUS_SUCCESS);
  std::vector<std::uint8_t> got;
  RunMs(60, &got);
  ASSERT_EQ(got.size(), 12u * 960);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + audio.size(), got.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(StreamTest, PacketsCountUpAndEachIsReportedOnce) {
  OpenRunning();
  std::uint32_t packet = 0, flags = 0;
  std::uint64_t qpc = 0;
  bool more = false;
  EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);  // none yet
  std::vector<std::uint32_t> numbers;
  for (int ms = 0; ms < 50; ++ms) {
    kernel.AdvanceMs(1);
    const int n = DrainPackets(nullptr, &numbers);
    EXPECT_LE(n, 1);
    EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
    if ((ms + 1) % 5 == 0) { EXPECT_TRUE(event.Wait(0)) << "no event at " << ms + 1 << " ms"; }
  }
  ASSERT_EQ(numbers.size(), 10u);
  for (std::uint32_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);
}

TEST_F(StreamTest, LateTicksKeepTheNotificationRate) {
  OpenRunning();
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint64_t> late(0, 30000);  // ticks 1 .. 4 ms apart
  std::uint64_t elapsed = 0;
  int packets = 0;
  const std::uint64_t kRun = 2ull * 10000000ull;  // 2 s
  while (elapsed < kRun) {
    const std::uint64_t step = 10000 + late(rng);
    kernel.Step(step);
    elapsed += step;
    packets += DrainPackets();
  }
  // One notification per 5 ms on average, however the ticks fell.
  EXPECT_NEAR(packets, 400, 1);
  // And the position is exact: 192 bytes per ms.
  KSAUDIO_POSITION pos{};
  ASSERT_EQ(pin->GetPosition(&pos), STATUS_SUCCESS);
  EXPECT_EQ(pos.PlayOffset, (elapsed / 10000 * 192) % 1920);
}

TEST_F(StreamTest, StopRestartsNumberingAndDropsAudioOfThePause) {
  OpenRunning();
  ASSERT_EQ(RunMs(20), 4);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  auto audio = RampFrames(480);
  ASSERT_EQ(driver.Control(IOCTL_WRITE_AUDIO, audio, 32), STATUS_SUCCESS);
  EXPECT_EQ(RunMs(20), 0);  // paused: no notifications
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::uint8_t> got;
  std::vector<std::uint32_t> numbers;
  RunMs(20, &got, &numbers);
  ASSERT_EQ(numbers.size(), 4u);
  EXPECT_EQ(numbers.front(), 0u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(StreamTest, ReadPacketStateRules) {
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  std::uint32_t packet = 0, flags = 7;
  std::uint64_t qpc = 0;
  bool more = false;
  ASSERT_EQ(pin->AllocateBuffer(1920, 0), STATUS_SUCCESS);  // no notifications
  EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_NOT_SUPPORTED);
  pin->FreeBuffer();
  ASSERT_EQ(pin->AllocateBuffer(1920, 2), STATUS_SUCCESS);
  EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_INVALID_DEVICE_STATE);  // STOP
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
}

TEST_F(StreamTest, BufferWithoutNotificationsMovesOnlyWhenAsked) {
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  ASSERT_EQ(pin->AllocateBuffer(1920, 0), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  kernel.AdvanceMs(3);
  KSAUDIO_POSITION pos{};
  ASSERT_EQ(pin->GetPosition(&pos), STATUS_SUCCESS);
  EXPECT_EQ(pos.PlayOffset, 3u * 192);
  // A long gap between queries (an hour) still counts exact bytes.
  kernel.Step(3600ull * 10000000ull);
  ASSERT_EQ(pin->GetPosition(&pos), STATUS_SUCCESS);
  EXPECT_EQ(pos.PlayOffset, (3u * 192 + 3600ull * 192000) % 1920);
}

TEST_F(StreamTest, OneStreamAtATime) {
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  std::unique_ptr<WaveRTPin> second;
  EXPECT_EQ(driver.OpenCapture(&second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(gStreamCount.load(), 1);
  pin.reset();
  EXPECT_EQ(gStreamCount.load(), 0);
  EXPECT_EQ(driver.OpenCapture(&second), STATUS_SUCCESS);
  // The bridge pin is not a streaming pin.
  std::unique_ptr<WaveRTPin> bridge;
  second.reset();
  EXPECT_EQ(driver.OpenCapture(&bridge, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(StreamTest, ShutdownTimerStopsNotificationsButNotPositionQueries) {
  OpenRunning();
  ASSERT_EQ(RunMs(10), 2);
  ASSERT_EQ(driver.Control(IOCTL_SHUTDOWN_TIMER, {}, 0), STATUS_INVALID_DEVICE_REQUEST);  // passed on
  EXPECT_EQ(RunMs(13), 0);
  KSAUDIO_POSITION pos{};
  ASSERT_EQ(pin->GetPosition(&pos), STATUS_SUCCESS);
  EXPECT_EQ(pos.PlayOffset, (23u * 192) % 1920);
  // State changes succeed and start nothing.
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(RunMs(20), 0);
}

// Packet start times stay exact for every buffer the stream accepts and far
// from the counter's origin: packet k began k packet lengths after RUN, and
// it is reported on the first tick after its last byte was captured.
struct PacketCase {
  std::size_t bufferBytes;
  std::uint32_t notifications;
  std::uint64_t frequency;
  std::uint64_t start100ns;
};

class PacketTimeTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTimeTest, StartTimesAreExact) {
  const PacketCase c = GetParam();
  const std::uint64_t startCounter = CounterFrom100ns(c.start100ns, c.frequency);
  ManualKernel kernel(c.frequency, startCounter);
  LoadedDriver driver(false);
  ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  std::unique_ptr<WaveRTPin> pin;
  KEvent event;
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  ASSERT_EQ(pin->AllocateBuffer(c.bufferBytes, c.notifications), STATUS_SUCCESS);
  ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  const std::uint64_t packetBytes = pin->BufferSize() / pin->NotificationCount();
  ASSERT_EQ(packetBytes * pin->NotificationCount(), pin->BufferSize());
  const std::uint64_t run100ns = CounterTo100ns(startCounter, c.frequency);
  // Positions are kept in whole bytes (52 units of 100 ns each): that much
  // rounding is inherent; overflowing arithmetic is off by far more.
  const std::uint64_t tolerance = CounterFrom100ns(60, c.frequency) + 2;

  constexpr std::uint64_t kRunMs = 103;
  std::int64_t last = -1;
  int reports = 0;
  for (std::uint64_t ms = 1; ms <= kRunMs; ++ms) {
    kernel.AdvanceMs(1);
    // Every packet whose last byte is in by now is complete (the position
    // moves 192 bytes per whole millisecond of the clock); the newest is the
    // one reported, and the event is set exactly when there is one.
    const std::uint64_t elapsedMs =
        (CounterTo100ns(kernel.clock().Counter(), c.frequency) - run100ns) / 10000;
    const std::int64_t newest = static_cast<std::int64_t>(elapsedMs * 192 / packetBytes) - 1;
    EXPECT_EQ(event.Wait(0), newest > last) << "at " << ms << " ms";
    std::uint32_t packet = 0, flags = 0;
    std::uint64_t qpc = 0;
    bool more = false;
    const NTSTATUS status = pin->GetReadPacket(&packet, &flags, &qpc, &more);
    if (newest == last) {
      EXPECT_EQ(status, STATUS_DEVICE_NOT_READY) << "at " << ms << " ms";
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS) << "at " << ms << " ms";
    ASSERT_EQ(packet, static_cast<std::uint32_t>(newest)) << "at " << ms << " ms";
    const std::uint64_t expected =
        CounterFrom100ns(run100ns + packet * packetBytes * 10000000ull / 192000, c.frequency);
    EXPECT_LE(qpc > expected ? qpc - expected : expected - qpc, tolerance) << "packet " << packet;
    last = newest;
    ++reports;
  }
  EXPECT_GE(last, static_cast<std::int64_t>((kRunMs - 1) * 192 / packetBytes) - 1);
  EXPECT_GT(reports, 0);
}

constexpr std::uint64_t kSecond100ns = 10000000ull;

INSTANTIATE_TEST_SUITE_P(
    Buffers, PacketTimeTest,
    ::testing::Values(PacketCase{1920, 2, 10000000ull, kSecond100ns},       // the usual 10 ms in two
                      PacketCase{1920, 2, 10000000ull, kMonth100ns},        // a month from the origin
                      PacketCase{1920, 2, 3579545ull, kMonth100ns},         // odd rate, a month
                      PacketCase{1920, 2, 1000000000ull, kMonth100ns},      // nanoseconds, a month
                      PacketCase{1920, 2, 10000000ull, 12 * kMonth100ns},   // a year
                      PacketCase{1920, 4, 10000000ull, kSecond100ns},       // 2.5 ms packets
                      PacketCase{4800, 3, 3579545ull, kMonth100ns},         // 8.33 ms packets
                      PacketCase{1920, 20, 1000000000ull, kSecond100ns}),   // 0.5 ms, two per tick
    [](const ::testing::TestParamInfo<PacketCase>& info) {
      return std::to_string(info.param.bufferBytes) + "B_" + std::to_string(info.param.notifications) + "n_" +
             std::to_string(info.param.frequency) + "Hz_" + std::to_string(info.param.start100ns / kSecond100ns) + "s";
    });

}  // namespace
}  // namespace qm::vmic::test
