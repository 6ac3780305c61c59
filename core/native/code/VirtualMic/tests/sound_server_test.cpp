// The capture endpoint on a private sound server: published under its
// description as an ordinary input, recorded by an ordinary client, fed
// through MicClient, replaced after a killed host, taken away on exit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include "SoundServerFixture.h"


namespace qm::vmic {
namespace {

using namespace qm::vmic::port;
using namespace qm::vmic::test;

// The tone over the stretch from the first to the last clearly non-silent
// sample: its frequency, the median of 100 ms windows' estimates from their
// zero crossings (times interpolated between samples), so that a moment the
// machine held the writer up does not count; and its level against
// `amplitude`.
struct Tone {
  double seconds = 0, hz = 0, levelDb = -200;
  int windows = 0;
};

Tone Measure(const std::vector<std::int16_t>& x, double amplitude) {
  Tone t;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > amplitude / 4) {
      if (!first) first = i;
      last = i;
    }
  }
  if (last <= first + 1) return t;
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += double(x[i]) * x[i];
  t.seconds = double(last - first) / 48000.0;
  t.levelDb = 20 * std::log10(std::sqrt(sum / double(last - first)) / (amplitude / std::sqrt(2.0)));

  constexpr std::size_t kWindow = 4800;
  std::vector<double> estimates;
  for (std::size_t from = first; from + kWindow <= last; from += kWindow) {
    double firstCrossing = -1, lastCrossing = -1;
    int crossings = 0;
    for (std::size_t i = from; i < from + kWindow; ++i) {
      if (x[i] < 0 && x[i + 1] >= 0) {
        const double at = double(i) + double(-x[i]) / double(x[i + 1] - x[i]);
        if (firstCrossing < 0) firstCrossing = at;
        lastCrossing = at;
        ++crossings;
      }
    }
    if (crossings > 1) estimates.push_back((crossings - 1) * 48000.0 / (lastCrossing - firstCrossing));
  }
  t.windows = static_cast<int>(estimates.size());
  if (!estimates.empty()) {
    std::nth_element(estimates.begin(), estimates.begin() + estimates.size() / 2, estimates.end());
    t.hz = estimates[estimates.size() / 2];
  }
  return t;
}

TEST(SoundServer, ToneWrittenThroughMicClientIsRecordedFromTheSource) {
  struct stat st{};
  SoundServer server;
  ASSERT_TRUE(server.ok()) << server.Log();
  // A source left by an earlier host is replaced.
  ScratchDir rt;
  server.Pactl({"load-module", "module-pipe-source", std::string("source_name=") + kSource,
                "file=" + rt.path() + "/stale.fifo"});
  ASSERT_EQ(ModulesNamed(server, std::string("source_name=") + kSource), 1);

  Host host(rt.path(), {"--sound-server"}, server.env());
  const std::string path = host.WaitReady();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(Eventually([&] { return Published(server); })) << SourceBlock(server, kSource);
  const std::string block = SourceBlock(server, kSource);
  EXPECT_NE(block.find("s16le 2ch 48000Hz"), std::string::npos) << block;
  // An ordinary input, not the monitor of some output.
  EXPECT_NE(block.find("Monitor of Sink: n/a"), std::string::npos) << block;
  EXPECT_EQ(LinesWith(server.Pactl({"list", "sources", "short"}), std::string("\t") + kSource + "\t"), 1);
  EXPECT_EQ(ModulesNamed(server, std::string("source_name=") + kSource), 1);

  InterfaceClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(Occupy(c), 0u) << "no recorder yet";

  Recorder recorder(server, kSource);
  ASSERT_TRUE(Eventually([&] { return Occupy(c) == 1; })) << "recording did not open the capture stream";

  // A second and a half of a 1 kHz tone at -12 dBFS through MicClient, in
  // the engine's 20 ms blocks. The writer keeps 100 ms ahead of the stream,
  // so a writer that the machine holds up for less than that leaves no gap.
  // It starts 100 ms after the stream opened, when the capture pin has long
  // sized (and so emptied) the driver's ring.
  ScratchDir logs;
  MicClient mic(rt.path(), logs.path());
  ASSERT_TRUE(mic) << mic.Error();
  ASSERT_TRUE(mic->IsOpen());
  ASSERT_EQ(mic->SetFormat(2, 48000), 0u);
  constexpr double kAmplitude = 0.25;
  constexpr int kBlocks = 75;
  constexpr int kLeadBlocks = 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<int> failed{0};
  std::thread writer([&] {
    std::vector<float> samples(2 * 960);
    const auto start = Clock::now();
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < 960; ++i) {
        samples[2 * i] = samples[2 * i + 1] =
            static_cast<float>(kAmplitude * std::sin(2 * M_PI * 1000.0 * (b * 960 + i) / 48000.0));
      }
      if (mic->WritePcm(samples.data(), 2 * 960) != 0) ++failed;
      if (b + 1 >= kLeadBlocks) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (b + 2 - kLeadBlocks)));
      }
    }
  });
  const auto left = recorder.Read(2500);
  writer.join();
  EXPECT_EQ(failed.load(), 0) << "writes refused";

  const Tone tone = Measure(left, kAmplitude * 32768);
  ASSERT_GT(tone.seconds, 1.0) << "less than a second of tone in " << left.size() << " samples";
  EXPECT_GE(tone.windows, 10);
  EXPECT_NEAR(tone.hz, 1000.0, 1.0);
  EXPECT_NEAR(tone.levelDb, 0.0, 1.0);

  recorder.End();
  EXPECT_TRUE(Eventually([&] { return Occupy(c) == 0; })) << "the stream stayed open without a recorder";

  EXPECT_EQ(host.Stop(SIGTERM), 0);
  EXPECT_EQ(ModulesNamed(server, std::string("source_name=") + kSource), 0) << "source left on the server";
  EXPECT_NE(lstat((rt.path() + "/quillmere/QuillmereVirtualMic.fifo").c_str(), &st), 0);
}

// A host killed outright leaves its source behind; the next one replaces it
// (one source, not two) and serves recorders again.
TEST(SoundServer, KilledHostIsReplacedByTheNextOne) {
  SoundServer server;
  ASSERT_TRUE(server.ok()) << server.Log();
  ScratchDir rt;
  const std::string module = std::string("source_name=") + kSource;
  {
    Host first(rt.path(), {"--sound-server"}, server.env());
    ASSERT_FALSE(first.WaitReady().empty());
    ASSERT_TRUE(Eventually([&] { return Published(server); }));
    EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_EQ(ModulesNamed(server, module), 1) << "a killed host cannot take its source away";

  Host second(rt.path(), {"--sound-server"}, server.env());
  const std::string path = second.WaitReady();
  ASSERT_FALSE(path.empty()) << "the next host did not start";
  ASSERT_TRUE(Eventually([&] { return Published(server) && ModulesNamed(server, module) == 1; }));
  // Settled: still exactly one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ModulesNamed(server, module), 1);
  EXPECT_EQ(LinesWith(server.Pactl({"list", "sources", "short"}), std::string("\t") + kSource + "\t"), 1);

  InterfaceClient c;
  ASSERT_TRUE(c.Connect(path));
  {
    Recorder recorder(server, kSource);
    EXPECT_TRUE(Eventually([&] { return Occupy(c) == 1; })) << "the new source does not reach the new host";
  }
  EXPECT_TRUE(Eventually([&] { return Occupy(c) == 0; }));
  EXPECT_EQ(second.Stop(SIGTERM), 0);
  EXPECT_EQ(ModulesNamed(server, module), 0);
}

}  // namespace
}  // namespace qm::vmic
