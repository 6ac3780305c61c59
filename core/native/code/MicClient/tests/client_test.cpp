// The client against a stand-in device: formats, conversion, the write path
// and its failures, the device's lifetime.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <future>

#include "common/EngineResult.h"
#include "FakeDevice.h"
#include "VirtualMicClient.h"
#include "platform/Paths.h"

namespace qm::micclient::test {
namespace {

constexpr std::uint64_t kFailed = 0x2D;
constexpr std::uint64_t kNoOutput = 0x2E;
constexpr std::uint64_t kBusy = 0x2F;

std::uint64_t Kind(std::uint64_t code) { return code & 0xFFFF; }

std::int16_t ToPcm16(float x) {
  const long v = std::lrint(static_cast<double>(x) * 32768.0);
  return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

std::vector<float> Sine(double hz, double amplitude, int rate, int frames, int channels, long start = 0) {
  std::vector<float> out(static_cast<std::size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * double(start + i) / rate));
    for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(i) * channels + c] = v;
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<VirtualMic_Client>();
    ASSERT_TRUE(client->IsOpen());
  }
  void TearDown() override {
    if (client) client.release()->Release();
  }

  PrivateFolders folders;
  FakeDevice device;
  std::unique_ptr<VirtualMic_Client> client;
};

TEST_F(ClientTest, StereoAt48kIsWrittenBitExactInOneRequest) {
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  std::vector<float> block(1920);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.01 * double(i)) * 0.9);
  // Full scale, past it, and the smallest steps.
  block[0] = 1.0f;
  block[1] = -1.0f;
  block[2] = 1.5f;
  block[3] = -3.0f;
  block[4] = 0.5f / 32768.0f;
  block[5] = -1.0f / 32768.0f;
  ASSERT_EQ(client->WritePcm(block.data(), 1920), 0u);
  const auto requests = device.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, qm::vmic::IOCTL_WRITE_AUDIO);
  ASSERT_EQ(requests[0].input.size(), 3840u);
  std::vector<std::int16_t> got(1920);
  std::memcpy(got.data(), requests[0].input.data(), 3840);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(got[i], ToPcm16(block[i])) << "sample " << i;
}

TEST_F(ClientTest, MonoFeedsBothChannelsAtUnchangedGain) {
  ASSERT_EQ(client->SetFormat(1, 48000), 0u);
  const auto block = Sine(1000, 0.5, 48000, 960, 1);
  ASSERT_EQ(client->WritePcm(block.data(), 960), 0u);
  const auto written = device.Written();
  ASSERT_EQ(written.size(), 3840u);
  const auto left = Channel(written, 0), right = Channel(written, 1);
  for (std::size_t i = 0; i < block.size(); ++i) {
    ASSERT_EQ(left[i], ToPcm16(block[i])) << i;
    ASSERT_EQ(right[i], left[i]) << i;
  }
}

// 44.1 kHz in blocks of 441 frames: about 480 frames out per block, and the
// resampler's state runs on from block to block (a clean tone, no seams).
TEST_F(ClientTest, ResampledBlocksJoinSeamlessly) {
  ASSERT_EQ(client->SetFormat(2, 44100), 0u);
  constexpr int kBlocks = 100;
  for (int b = 0; b < kBlocks; ++b) {
    const auto block = Sine(1000, 0.5, 44100, 441, 2, 441L * b);
    ASSERT_EQ(client->WritePcm(block.data(), 882), 0u) << "block " << b;
  }
  const auto requests = device.Requests();
  ASSERT_EQ(requests.size(), std::size_t{kBlocks});
  std::size_t total = 0;
  for (std::size_t b = 1; b < requests.size(); ++b) {
    EXPECT_NEAR(double(requests[b].input.size() / 4), 480.0, 1.0) << "block " << b;
  }
  for (const auto& r : requests) total += r.input.size() / 4;
  EXPECT_NEAR(double(total), 480.0 * kBlocks, 64.0);  // less only the resampler's delay

  const auto left = Channel(device.Written(), 0);
  // After the first block: the tone at 48 kHz, sample for sample within a
  // small step of its neighbours, and crossing zero 1000 times a second.
  double maxStep = 0, sum = 0;
  int crossings = 0;
  const std::size_t from = 480;
  for (std::size_t i = from + 1; i < left.size(); ++i) {
    maxStep = std::max(maxStep, std::abs(double(left[i]) - left[i - 1]));
    if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
    sum += double(left[i]) * left[i];
  }
  const double seconds = double(left.size() - from) / 48000.0;
  EXPECT_NEAR(crossings / seconds, 1000.0, 2.0);
  // A 1 kHz sine at half scale moves at most 2 pi 1000 / 48000 * 16384 per sample.
  EXPECT_LT(maxStep, 2 * M_PI * 1000 / 48000 * 16384 * 1.05);
  const double rms = std::sqrt(sum / double(left.size() - from - 1));
  EXPECT_NEAR(20 * std::log10(rms / (16384 / std::sqrt(2.0))), 0.0, 0.1);
}

TEST_F(ClientTest, BlockShapes) {
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  std::vector<float> block(1921, 0.25f);
  struct Case {
    int count;
    std::uint64_t result;
    std::size_t bytes;  // written by this call
  } cases[] = {
      {1921, 0, 3840},        // the trailing half frame is ignored
      {1, kNoOutput, 0},      // less than one frame
      {0, kNoOutput, 0},
      {-5, kNoOutput, 0},
      {2, 0, 4},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    const std::uint64_t r = client->WritePcm(block.data(), c.count);
    EXPECT_EQ(r == 0 ? 0 : Kind(r), c.result) << c.count;
    const std::size_t now = device.Written().size();
    EXPECT_EQ(now - before, c.bytes) << c.count;
    before = now;
  }
  EXPECT_EQ(Kind(client->WritePcm(nullptr, 100)), kNoOutput);
  // A block larger than one write can carry is refused, not cut.
  std::vector<float> huge(2 * (PcmFormatConvert::kMaxBlockFrames + 1));
  EXPECT_EQ(Kind(client->WritePcm(huge.data(), static_cast<int>(huge.size()))), kFailed);
  EXPECT_EQ(device.Written().size(), before);
}

TEST_F(ClientTest, FormatRulesAndTheConverterLifetime) {
  std::vector<float> block(1920, 0.1f);
  EXPECT_EQ(Kind(client->WritePcm(block.data(), 1920)), kFailed) << "before any format";
  for (auto [channels, rate] : {std::pair{0, 48000}, {-1, 48000}, {2, 0}, {2, -44100}}) {
    const std::uint64_t r = client->SetFormat(channels, rate);
    EXPECT_EQ(Kind(r), kFailed) << channels << "/" << rate;
    EXPECT_NE((r >> 16) & 0xFFFF, 0u);
  }
  EXPECT_EQ(Kind(client->WritePcm(block.data(), 1920)), kFailed) << "a refused format sets nothing";
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  ASSERT_EQ(client->WritePcm(block.data(), 1920), 0u);
  // A refused format keeps the one set before.
  EXPECT_EQ(Kind(client->SetFormat(0, 0)), kFailed);
  EXPECT_EQ(client->WritePcm(block.data(), 1920), 0u);
  EXPECT_EQ(client->ResetFormat(), 0u);
  EXPECT_EQ(Kind(client->WritePcm(block.data(), 1920)), kFailed) << "after ResetFormat";
  EXPECT_EQ(device.Written().size(), 2u * 3840);
}

// A write the driver refuses, or stores only in part, is a failure.
TEST_F(ClientTest, DriverStatusDecidesTheResult) {
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  std::vector<float> block(1920, 0.1f);
  struct Case {
    NTSTATUS status;
    std::uint64_t kind;
    std::uint32_t error;
  } cases[] = {
      {STATUS_SUCCESS, 0, 0},
      {STATUS_BUFFER_OVERFLOW, kFailed, ENOBUFS},
      {STATUS_DEVICE_NOT_READY, kFailed, EAGAIN},
      {STATUS_INVALID_DEVICE_STATE, kFailed, EIO},
  };
  for (const Case& c : cases) {
    device.writeStatus = c.status;
    const std::uint64_t r = client->WritePcm(block.data(), 1920);
    EXPECT_EQ(Kind(r), c.kind) << std::hex << c.status;
    if (c.kind) {
      EXPECT_NE((r >> 16) & 0xFFFF, 0u);
      EXPECT_EQ(r >> 32, c.error);
    }
  }
  EXPECT_TRUE(client->IsOpen());
}

// A control call holding the client (here an install asking a slow driver
// whether the device is in use) never holds up a write: the block is dropped.
TEST_F(ClientTest, WriteDoesNotWaitForAControlCallHoldingTheClient) {
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  device.occupy = 1;
  device.occupyDelayMs = 500;
  auto install = std::async(std::launch::async, [&] { return client->InstallDrive(); });
  while (!device.InHandler()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<float> block(1920, 0.1f);
  const std::uint64_t r = client->WritePcm(block.data(), 1920);
  EXPECT_TRUE(device.InHandler()) << "the write waited for the install";
  EXPECT_EQ(Kind(r), kFailed);
  EXPECT_EQ(Kind(install.get()), kBusy) << "the device is in use";
  EXPECT_TRUE(device.Written().empty());
  EXPECT_EQ(client->WritePcm(block.data(), 1920), 0u) << "the next block goes through";
}

// The driver host goes away: the device closes, writes fail at once, and a
// repair opens it again once the host is back.
TEST_F(ClientTest, LostHostClosesTheDeviceUntilRepaired) {
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  std::vector<float> block(1920, 0.1f);
  ASSERT_EQ(client->WritePcm(block.data(), 1920), 0u);
  device.Unpublish();
  EXPECT_EQ(Kind(client->WritePcm(block.data(), 1920)), kFailed);
  EXPECT_FALSE(client->IsOpen());
  EXPECT_EQ(Kind(client->RepairDrive()), kFailed) << "nothing to open yet";
  device.Publish();
  EXPECT_EQ(client->RepairDrive(), 0u);
  EXPECT_TRUE(client->IsOpen());
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  EXPECT_EQ(client->WritePcm(block.data(), 1920), 0u);
  EXPECT_EQ(client->RepairDrive(), 0u) << "open: nothing to repair";
}

// This process's descriptors connected to the socket at `path` (the
// client's ends, not the in-process server's).
int ConnectionsTo(const std::string& path) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      sockaddr_un peer{};
      socklen_t len = sizeof peer;
      if (e->d_name[0] != '.' && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          peer.sun_family == AF_UNIX && path == peer.sun_path) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

TEST(ClientLifetime, ReferencesAndTheDeviceHandle) {
  PrivateFolders folders;
  FakeDevice device;
  const std::string socket = DefaultInterfaceDir() + "/" + kCaptureSocket;
  EXPECT_EQ(ConnectionsTo(socket), 0);
  auto* client = new VirtualMic_Client;
  ASSERT_TRUE(client->IsOpen());
  EXPECT_EQ(ConnectionsTo(socket), 1);
  EXPECT_EQ(client->AddRef(), 2u);
  EXPECT_EQ(client->Release(), 1u);
  EXPECT_EQ(client->Release(), 0u);  // deleted: the device is closed
  EXPECT_EQ(ConnectionsTo(socket), 0);

  // Closed, the client stays closed: the converter went with the device.
  client = new VirtualMic_Client;
  ASSERT_EQ(client->SetFormat(2, 48000), 0u);
  EXPECT_EQ(client->Close(), 0);
  EXPECT_FALSE(client->IsOpen());
  std::vector<float> block(1920);
  EXPECT_EQ(client->WritePcm(block.data(), 1920) & 0xFFFF, 0x2Du);
  EXPECT_EQ(client->Open(false), 0);
  EXPECT_EQ(client->WritePcm(block.data(), 1920) & 0xFFFF, 0x2Du) << "no format after a close";
  client->Release();
  EXPECT_TRUE(device.Written().empty());
}

// A capture interface that is listed but has no host behind it (a socket
// file a killed host left): found, not opened.
TEST(ClientLifetime, RegisteredButAbsentInterfaceIsFoundNotOpened) {
  PrivateFolders folders;
  const std::string dir = DefaultInterfaceDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/" + kCaptureSocket;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  auto* client = new VirtualMic_Client;
  EXPECT_FALSE(client->IsOpen());
  EXPECT_TRUE(client->FoundDriver());
  EXPECT_EQ(client->Open(true), -3);
  EXPECT_EQ(client->Open(false), -3);
  std::vector<float> block(1920);
  EXPECT_EQ(Kind(client->SetFormat(2, 48000)), kFailed);
  EXPECT_EQ(Kind(client->WritePcm(block.data(), 1920)), kFailed);
  client->Release();
}

}  // namespace
}  // namespace qm::micclient::test
