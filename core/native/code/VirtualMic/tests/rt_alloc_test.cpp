// The real-time paths allocate nothing: the timer tick, position and packet
// reads, and the write control from request to ring.
#include <gtest/gtest.h>

#include "DriverFixture.h"
#include "MiniportWaveRTStream.h"
#include "testkit/AllocationHook.h"

// Under the address sanitizer this test stays out of its allocator's way.
#if defined(__SANITIZE_ADDRESS__)
#define QM_COUNT_ALLOCATIONS 0
#else
#define QM_COUNT_ALLOCATIONS 1
#endif

namespace qm::vmic::test {
namespace {

TEST(RealTimePaths, AllocateNothing) {
  if (!QM_COUNT_ALLOCATIONS) GTEST_SKIP() << "not run under the address sanitizer";
  ManualKernel kernel;
  LoadedDriver driver(false);
  ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  std::unique_ptr<WaveRTPin> pin;
  KEvent event;
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  ASSERT_EQ(pin->AllocateBuffer(1920, 2), STATUS_SUCCESS);
  ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  auto* stream = static_cast<MiniportWaveRTStream*>(static_cast<IMiniportWaveRTStreamNotification*>(pin->Stream()));
  const auto block = RampFrames(240);  // 5 ms
  std::uint64_t info = 0;
  // Warm-up: the control path's per-thread buffer reaches its size.
  ASSERT_EQ(driver.host().DeviceIoControl(driver.device, IOCTL_WRITE_AUDIO, block.data(), 960, nullptr, 0, &info),
            STATUS_SUCCESS);

  int packets = 0;
  qm::testkit::ResetCounts();
  qm::testkit::CountOnThisThread(true);
  for (int ms = 0; ms < 200; ++ms) {
    kernel.clock().Advance(10000);
    stream->NotificationTimerTick();
    KSAUDIO_POSITION pos;
    pin->GetPosition(&pos);
    std::uint32_t packet, flags;
    std::uint64_t qpc;
    bool more;
    if (pin->GetReadPacket(&packet, &flags, &qpc, &more) == STATUS_SUCCESS) {
      ++packets;
      driver.host().DeviceIoControl(driver.device, IOCTL_WRITE_AUDIO, block.data(), 960, nullptr, 0, &info);
    }
  }
  qm::testkit::CountOnThisThread(false);
  EXPECT_EQ(packets, 40);
  EXPECT_EQ(qm::testkit::Counts().news, 0);
}

}  // namespace
}  // namespace qm::vmic::test
