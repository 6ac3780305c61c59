// The private I/O controls over the real device-interface socket, with the
// driver loaded in-process on a manual clock.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DriverFixture.h"

namespace qm::vmic::test {
namespace {

// Sends the private control codes through a real Unix socket to a driver running in the test
// process and checks the status, information and output bytes that come back. SetUp connects one
// client, Send carries each ordinary request over it, and Occupy decodes the open-stream count.
// Writes need a ring that a capture pin has sized, so tests that write call RecordOnce first; the
// ring is shared and keeps its size after that pin closes. Streams advance only when a test moves
// the manual clock. Members are destroyed in reverse order, so the client disconnects before the
// driver and kernel go.
class IoctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
    ASSERT_TRUE(client.Connect(driver.socketPath())) << driver.socketPath() << ": " << std::strerror(errno);
  }
  InterfaceClient::Answer Send(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outLen) {
    InterfaceClient::Answer a;
    // Checks only that the exchange itself worked; the driver's status stays in the answer for the
    // caller to judge, since many tests expect a refusal.
    EXPECT_TRUE(client.Control(code, input.data(), input.size(), outLen, &a)) << std::strerror(errno);
    return a;
  }
  std::uint32_t Occupy() {
    auto a = Send(IOCTL_GET_OCCUPY, {}, 4);
    EXPECT_EQ(a.information, 4u);
    EXPECT_EQ(a.output.size(), 4u);
    // Starts from a value no real count reaches, so an answer of the wrong size cannot pass for
    // zero streams.
    std::uint32_t n = 0xFFFFFFFF;
    if (a.output.size() == 4) std::memcpy(&n, a.output.data(), 4);
    return n;
  }
  // A recorder sizes the ring (38400 bytes) and goes away again.
  void RecordOnce() {
    // The pin is local, so its stream closes on return and the occupy count falls back to 0, while
    // the ring stays allocated.
    std::unique_ptr<WaveRTPin> pin;
    ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
    ASSERT_EQ(pin->AllocateBuffer(1920, 2), STATUS_SUCCESS);
  }

  ManualKernel kernel;
  LoadedDriver driver;
  InterfaceClient client;
};

TEST_F(IoctlTest, SocketIsPrivateAndNamedForTheCaptureFilter) {
  struct stat st{};
  ASSERT_EQ(lstat(driver.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file-type bits, leaving the permissions: owner only on the socket, and
  // below on its directory too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(driver.host().interfaceDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto names = FindInterfaces(driver.host().interfaceDir(), kCaptureInterfaceFragment);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(driver.host().interfaceDir() + "/" + names[0], driver.socketPath());
}

TEST_F(IoctlTest, WriteBeforeAnyRecorderIsNotReady) {
  // No pin has allocated a buffer yet, so there is no ring to hold even these valid 480 frames.
  auto a = Send(IOCTL_WRITE_AUDIO, RampFrames(480), 32);
  EXPECT_EQ(a.status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(a.information, 0u);
}

TEST_F(IoctlTest, WriteTable) {
  RecordOnce();  // later writes work although no stream runs
  // Only whole 4-byte frames are stored: 6 bytes leave 4 in the ring, and 10 bytes offered to 8
  // free leave 8. Any shortfall gives the overflow status, even though part of the data was kept.
  struct Case {
    const char* what;
    std::uint64_t prefill;
    std::size_t bytes;
    NTSTATUS status;
    std::uint64_t stored;
  } cases[] = {
      {"fits", 0, 3840, STATUS_SUCCESS, 3840},
      {"6 bytes into an empty ring: one frame", 0, 6, STATUS_BUFFER_OVERFLOW, 4},
      {"10 bytes into 8 free", 38400 - 8, 10, STATUS_BUFFER_OVERFLOW, 8},
      {"full ring", 38400, 4, STATUS_BUFFER_OVERFLOW, 0},
      {"20 buffers' worth fill it exactly", 0, 38400, STATUS_SUCCESS, 38400},
  };
  for (const Case& c : cases) {
    // Empties the ring but keeps its 38400-byte size, so each case starts from the same free
    // space.
    Ring().Clear();
    if (c.prefill) { ASSERT_EQ(Send(IOCTL_WRITE_AUDIO, std::vector<std::uint8_t>(c.prefill, 1), 32).status, STATUS_SUCCESS); }
    auto a = Send(IOCTL_WRITE_AUDIO, std::vector<std::uint8_t>(c.bytes, 2), 32);
    EXPECT_EQ(a.status, c.status) << c.what;
    // Information stays 0 even after a partial write, so a writer learns from the status that data
    // was lost, but not how much.
    EXPECT_EQ(a.information, 0u) << c.what;
    EXPECT_TRUE(a.output.empty()) << c.what;
    // For the 10-byte case: 38400 - 38392 - 8 = 0 bytes free.
    EXPECT_EQ(Ring().FreeSpace(), 38400 - c.prefill - c.stored) << c.what;
  }
}

TEST_F(IoctlTest, OccupyAnswersOnlyExactlyFourBytes) {
  EXPECT_EQ(Occupy(), 0u);
  std::unique_ptr<WaveRTPin> pin;
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  // Opening the pin is enough to be counted; no buffer or running state is needed.
  EXPECT_EQ(Occupy(), 1u);
  // The length must match exactly: a larger buffer such as 8 is refused just like one that is too
  // small.
  for (std::uint32_t len : {0u, 3u, 8u}) {
    auto a = Send(IOCTL_GET_OCCUPY, {}, len);
    EXPECT_EQ(a.information, 0u) << len;
    EXPECT_TRUE(a.output.empty()) << len;
  }
  // The count is the output; the status is the port's for a code it does
  // not know.
  EXPECT_EQ(Send(IOCTL_GET_OCCUPY, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
  pin.reset();
  EXPECT_EQ(Occupy(), 0u);
}

TEST_F(IoctlTest, ShutdownTimerReachesTheRunningStream) {
  std::unique_ptr<WaveRTPin> pin;
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  ASSERT_EQ(pin->AllocateBuffer(1920, 2), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  kernel.AdvanceMs(10);
  std::uint32_t packet = 0, flags = 0;
  std::uint64_t qpc = 0;
  bool more = false;
  ASSERT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
  auto a = Send(IOCTL_SHUTDOWN_TIMER, {}, 0);
  EXPECT_EQ(a.information, 0u);
  // The stream is still in the run state, but with its timer shut down the passing time yields no
  // further packet.
  kernel.AdvanceMs(10);
  EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
}

TEST_F(IoctlTest, UnknownCodesAndMalformedRequests) {
  EXPECT_EQ(Send(0x9C412405u, {}, 0).status, STATUS_INVALID_DEVICE_REQUEST);  // function 0x901
  EXPECT_EQ(Send(0x12345678u, {1, 2, 3}, 16).status, STATUS_INVALID_DEVICE_REQUEST);
  // The code is a known one, so it is the output length, one past the limit, that causes the
  // refusal.
  EXPECT_EQ(Send(IOCTL_GET_OCCUPY, {}, kMaxOutputBytes + 1).status, STATUS_INVALID_PARAMETER);

  // Raw messages shorter than the two numbers, and one just long enough.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, driver.socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bytes are the code 0x9C41240D in little-endian order, then the output length 4.
  // Sequenced-packet sockets keep message boundaries, so each send is one request, and even the
  // empty one gets an answer on a connection that stays open.
  for (std::size_t len : {0u, 1u, 7u}) {
    std::uint8_t msg[8] = {0x0D, 0x24, 0x41, 0x9C, 4, 0, 0, 0};
    ASSERT_EQ(send(fd, msg, len, 0), static_cast<ssize_t>(len));
    std::uint8_t answer[64];
    ASSERT_EQ(recv(fd, answer, sizeof answer, 0), 8) << len;
    NTSTATUS status;
    std::memcpy(&status, answer, 4);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << len;
  }
  std::uint8_t occupy[8] = {0x0D, 0x24, 0x41, 0x9C, 4, 0, 0, 0};
  ASSERT_EQ(send(fd, occupy, 8, 0), 8);
  std::uint8_t answer[64];
  // 12 bytes are the 8-byte status and information followed by the 4-byte count.
  EXPECT_EQ(recv(fd, answer, sizeof answer, 0), 12);
  close(fd);
}

TEST_F(IoctlTest, SecondAdapterIsRefusedAndTheFirstKeepsWorking) {
  RecordOnce();
  DeviceObject* second = nullptr;
  EXPECT_EQ(driver.host().AddRootDevice("QuillmereVirtualMic", &second), STATUS_DEVICE_BUSY);
  // A refused start still leaves a device object, which has to be removed below like any other.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(gAdapterInstances.load(), 1);
  EXPECT_TRUE(FindInterfaces(driver.host().interfaceDir(), "0001").empty());  // the refused one has none

  EXPECT_EQ(Send(IOCTL_WRITE_AUDIO, RampFrames(480), 32).status, STATUS_SUCCESS);
  EXPECT_EQ(Occupy(), 0u);
  // Removing the refused device must not release the first one's instance count or interface,
  // which the next write confirms.
  EXPECT_EQ(driver.host().RemoveDevice(second), STATUS_SUCCESS);
  EXPECT_EQ(Send(IOCTL_WRITE_AUDIO, RampFrames(480), 32).status, STATUS_SUCCESS);

  // Once the first is gone, a new adapter can be made.
  const std::string path = driver.socketPath();
  EXPECT_EQ(driver.host().RemoveDevice(driver.device), STATUS_SUCCESS);
  EXPECT_EQ(gAdapterInstances.load(), 0);
  InterfaceClient late;
  EXPECT_FALSE(late.Connect(path));
  DeviceObject* third = nullptr;
  EXPECT_EQ(driver.host().AddRootDevice("QuillmereVirtualMic", &third), STATUS_SUCCESS);
  ASSERT_TRUE(late.Connect(driver.host().InterfacePath(third, gCaptureEndpoint.WaveName)));
  InterfaceClient::Answer a;
  // 4 frames are 16 bytes. No recorder has opened since the new adapter came, so this succeeds
  // only because the ring kept its size.
  ASSERT_TRUE(late.Control(IOCTL_WRITE_AUDIO, RampFrames(4).data(), 16, 32, &a));
  EXPECT_EQ(a.status, STATUS_SUCCESS);  // the ring outlives the adapters
}

TEST_F(IoctlTest, SurpriseRemovalDeletesTimersAndWithdrawsTheInterface) {
  std::unique_ptr<WaveRTPin> pin;
  ASSERT_EQ(driver.OpenCapture(&pin), STATUS_SUCCESS);
  ASSERT_EQ(pin->AllocateBuffer(1920, 2), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Taken before the removal, because the interface is withdrawn with the device.
  const std::string path = driver.socketPath();
  EXPECT_EQ(driver.host().RemoveDevice(driver.device, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  kernel.AdvanceMs(20);
  std::uint32_t packet = 0, flags = 0;
  std::uint64_t qpc = 0;
  bool more = false;
  // The pin outlives its device here: reading from it must fail with a status, as its timers are
  // gone.
  EXPECT_EQ(pin->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
  struct stat st{};
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  InterfaceClient::Answer a;
  EXPECT_FALSE(client.Control(IOCTL_GET_OCCUPY, nullptr, 0, 4, &a));  // connection closed
  pin.reset();  // closing the pin of a removed device is safe
  EXPECT_EQ(gStreamCount.load(), 0);
}

}  // namespace
}  // namespace qm::vmic::test
