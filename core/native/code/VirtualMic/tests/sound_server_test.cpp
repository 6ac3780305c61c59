// The capture endpoint on a private sound server: published under its
// description, recorded by an ordinary client, taken away on exit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include "IoControls.h"
#include "ProcessHelpers.h"
#include "port/DeviceInterface.h"

#ifndef QM_TEST_SOUND_SERVER_SCRIPT
#error QM_TEST_SOUND_SERVER_SCRIPT must name the test sound-server script
#endif

namespace qm::vmic {
namespace {

using namespace qm::vmic::port;
using namespace qm::vmic::test;

// A private PulseAudio for the duration of one test.
class SoundServer {
 public:
  SoundServer() {
    int code = 1;
    RunCapture({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "start", dir_.path() + "/pa"}, &code);
    ok_ = code == 0;
    env_ = {{"PULSE_SERVER", "unix:" + dir_.path() + "/pa/native"}, {"HOME", dir_.path() + "/pa/home"}};
  }
  ~SoundServer() { RunCapture({"bash", QM_TEST_SOUND_SERVER_SCRIPT, "stop", dir_.path() + "/pa"}); }
  bool ok() const { return ok_; }
  std::string Log() const { return RunCapture({"cat", dir_.path() + "/pa/pulse.log", dir_.path() + "/pa/pulse.out"}); }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  std::string Pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return RunCapture(args, nullptr, env_);
  }

 private:
  ScratchDir dir_;
  bool ok_ = false;
  std::vector<std::pair<std::string, std::string>> env_;
};

// A recording client: parec writing raw 48 kHz stereo 16-bit to a pipe.
class Recorder {
 public:
  Recorder(const SoundServer& server, const std::string& source) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      for (auto& [k, v] : server.env()) setenv(k.c_str(), v.c_str(), 1);
      execlp("parec", "parec", "-d", source.c_str(), "--raw", "--format=s16le", "--rate=48000", "--channels=2",
             "--latency-msec=20", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Recorder() { End(); }
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Left channel samples recorded during the next `ms` milliseconds.
  std::vector<std::int16_t> Read(int ms) {
    std::vector<std::uint8_t> bytes;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t buf[8192];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    std::vector<std::int16_t> left(bytes.size() / 4);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], &bytes[i * 4], 2);
    return left;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

std::uint32_t Occupy(InterfaceClient& c) {
  InterfaceClient::Answer a;
  if (!c.Control(IOCTL_GET_OCCUPY, nullptr, 0, 4, &a) || a.output.size() != 4) return 0xFFFFFFFF;
  std::uint32_t n;
  std::memcpy(&n, a.output.data(), 4);
  return n;
}

bool Eventually(const std::function<bool()>& check, int timeoutMs = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The source's block in `pactl list sources`, or empty.
std::string SourceBlock(const SoundServer& server, const std::string& name) {
  const std::string all = server.Pactl({"list", "sources"});
  const auto at = all.find("Name: " + name + "\n");
  if (at == std::string::npos) return std::string();
  const auto next = all.find("\nSource #", at);
  return all.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

int ModulesNamed(const SoundServer& server, const std::string& fragment) {
  std::istringstream in(server.Pactl({"list", "modules", "short"}));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos;
  return n;
}

TEST(SoundServer, PublishedSourceCarriesTheWrittenAudio) {
  struct stat st{};
  if (stat(QM_TEST_SOUND_SERVER_SCRIPT, &st) != 0) GTEST_SKIP() << "no test sound-server script";
  SoundServer server;
  ASSERT_TRUE(server.ok()) << server.Log();
  // A source left by an earlier host is replaced.
  ScratchDir rt;
  server.Pactl({"load-module", "module-pipe-source", "source_name=quillmere_virtual_mic",
                "file=" + rt.path() + "/stale.fifo"});
  ASSERT_EQ(ModulesNamed(server, "source_name=quillmere_virtual_mic"), 1);

  Host host(rt.path(), {"--sound-server"}, server.env());
  const std::string path = host.WaitReady();
  ASSERT_FALSE(path.empty());
  std::string block;
  ASSERT_TRUE(Eventually([&] {
    block = SourceBlock(server, "quillmere_virtual_mic");
    return block.find("Description: Microphone (Quillmere Virtual Device)") != std::string::npos;
  })) << block;
  EXPECT_NE(block.find("s16le 2ch 48000Hz"), std::string::npos) << block;
  EXPECT_EQ(ModulesNamed(server, "source_name=quillmere_virtual_mic"), 1);

  InterfaceClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(Occupy(c), 0u) << "no recorder yet";

  Recorder recorder(server, "quillmere_virtual_mic");
  ASSERT_TRUE(Eventually([&] { return Occupy(c) == 1; })) << "recording did not open the capture stream";

  // One second of a 1 kHz tone at -12 dBFS in 20 ms blocks. The writer keeps
  // 100 ms ahead of the stream, so a writer that the machine holds up for
  // less than that leaves no gap. It starts 100 ms after the stream opened,
  // when the capture pin has long sized (and so emptied) the driver's ring.
  constexpr double kAmplitude = 8192.0;
  constexpr int kBlocks = 50;
  constexpr int kLeadBlocks = 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread writer([&] {
    InterfaceClient w;
    if (!w.Connect(path)) return;
    std::vector<std::uint8_t> block(960 * 4);
    const auto start = Clock::now();
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < 960; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * 1000.0 * (b * 960 + i) / 48000.0)));
        std::memcpy(&block[i * 4], &v, 2);
        std::memcpy(&block[i * 4 + 2], &v, 2);
      }
      InterfaceClient::Answer a;
      w.Control(IOCTL_WRITE_AUDIO, block.data(), block.size(), 32, &a);
      if (b + 1 >= kLeadBlocks) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (b + 2 - kLeadBlocks)));
      }
    }
  });
  auto left = recorder.Read(2000);
  writer.join();

  // The tone's stretch: from the first to the last clearly non-silent sample.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > 1000) {
      if (!first) first = i;
      last = i;
    }
  }
  ASSERT_GT(last, first + 24000) << "less than half a second of tone in " << left.size() << " samples";
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = first; i < last; ++i) {
    sum += double(left[i]) * left[i];
    if (left[i] < 0 && left[i + 1] >= 0) ++crossings;
  }
  const double seconds = double(last - first) / 48000.0;
  const double rmsDb = 20 * std::log10(std::sqrt(sum / double(last - first)) / (kAmplitude / std::sqrt(2.0)));
  EXPECT_NEAR(crossings / seconds, 1000.0, 10.0);
  EXPECT_NEAR(rmsDb, 0.0, 0.5);

  recorder.End();
  EXPECT_TRUE(Eventually([&] { return Occupy(c) == 0; })) << "the stream stayed open without a recorder";

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_EQ(ModulesNamed(server, "source_name=quillmere_virtual_mic"), 0) << "source left on the server";
  EXPECT_NE(lstat((rt.path() + "/quillmere/QuillmereVirtualMic.fifo").c_str(), &st), 0);
}

}  // namespace
}  // namespace qm::vmic
