// The sound-server output against a private PulseAudio (started per test
// process): device lists and GUIDs, loop-through of a tone from a source to a
// sink, devices that vanish while in use, and the failure results.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>
#include <atomic>

#include "TestSupport.h"
#include "platform/DeviceGuid.h"

using namespace qmaudio;
using namespace qmtest;
using namespace std::chrono_literals;

namespace {

// One row of a device list. Outputs and inputs share the type so that `Find` can search both.
struct Driver {
  std::string name;
  Guid guid;
  int rate, channels;
  SpeakerMode mode;
};

// Rows are pushed in index order, so a position in the vector is also the driver index that
// `setDriver` takes. A failing count gives an empty list without failing the test; callers notice
// when `Find` returns -1 or the size check fails.
std::vector<Driver> Outputs(System* sys) {
  std::vector<Driver> v;
  int n = 0;
  if (sys->getNumDrivers(&n) != Result::Ok) return v;
  for (int i = 0; i < n; ++i) {
    Driver d{};
    char name[256];
    EXPECT_EQ(sys->getDriverInfo(i, name, sizeof name, &d.guid, &d.rate, &d.mode, &d.channels), Result::Ok);
    d.name = name;
    v.push_back(d);
  }
  return v;
}

// The same for record devices, with positions usable as the index for `recordStart`. Unlike in
// `Outputs`, a failing count is itself a test failure.
std::vector<Driver> Inputs(System* sys) {
  std::vector<Driver> v;
  int n = 0;
  EXPECT_EQ(sys->getRecordNumDrivers(&n), Result::Ok);
  for (int i = 0; i < n; ++i) {
    Driver d{};
    char name[256];
    EXPECT_EQ(sys->getRecordDriverInfo(i, name, sizeof name, &d.guid, &d.rate, &d.mode, &d.channels), Result::Ok);
    d.name = name;
    v.push_back(d);
  }
  return v;
}

// Exact match, first hit wins, -1 when absent. Check the result before casting it to
// `std::size_t`, where -1 would become a huge index.
int Find(const std::vector<Driver>& v, const std::string& name) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i].name == name) return int(i);
  return -1;
}

class PulseTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so every test begins with a freshly started server
  // and may unload modules or restart it without disturbing the next one.
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  void TearDown() override {
    // The system goes before the server it is connected to. A test that releases the system itself
    // must set `sys_` to null, or it would be released twice here.
    if (sys_) sys_->release();
    server_.stop();
  }
  // A null sink of our own; returns its module index.
  std::string LoadSink(const std::string& name) {
    // `pactl` prints the new module's index followed by a newline. The end is trimmed because the
    // string goes back as an argument to `unload-module`. If loading fails the result may be
    // empty, which callers assert against.
    std::string out;
    EXPECT_EQ(server_.pactl({"load-module", "module-null-sink", "sink_name=" + name,
                             "sink_properties=device.description=" + name},
                            &out),
              0);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  SoundServer server_{QM_TEST_SOUND_SERVER_SCRIPT};
  ScratchDir scratch_;
  System* sys_ = nullptr;
};

TEST_F(PulseTest, DeviceListsHoldTheTestDevicesWithStableGuids) {
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  auto outs = Outputs(sys_);
  auto ins = Inputs(sys_);
  ASSERT_GE(outs.size(), 2u);
  EXPECT_EQ(outs[0].name, "speaker");   // the default sink comes first
  ASSERT_GE(Find(outs, "mic-feed"), 0);
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins[0].name, "Test Microphone");   // the default source
  EXPECT_EQ(ins[0].rate, 48000);
  EXPECT_EQ(ins[0].channels, 1);
  EXPECT_EQ(ins[0].mode, SpeakerMode::Mono);
  EXPECT_GE(Find(ins, "Monitor of speaker [loopback]"), 0);
  EXPECT_GE(Find(ins, "Monitor of mic-feed [loopback]"), 0);
  EXPECT_EQ(outs[0].channels, 2);
  EXPECT_EQ(outs[0].mode, SpeakerMode::Stereo);
  // The GUID is the helper's over the server name, as the shell computes it.
  EXPECT_TRUE(outs[0].guid == qm::platform::DeviceGuidFromName("speaker"));
  EXPECT_TRUE(ins[0].guid == qm::platform::DeviceGuidFromName("test_microphone"));
  EXPECT_TRUE(ins[std::size_t(Find(ins, "Monitor of speaker [loopback]"))].guid ==
              qm::platform::DeviceGuidFromName("speaker.monitor"));
  sys_->release();
  sys_ = nullptr;

  // A second run, on a restarted server: the same ids.
  server_.stop();
  ASSERT_TRUE(server_.start());
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  auto outs2 = Outputs(sys_);
  auto ins2 = Inputs(sys_);
  // Devices are matched by name and not by position, so the second run may list them in another
  // order; what has to stay the same is the id that belongs to a name.
  for (const auto& d : outs) {
    int i = Find(outs2, d.name);
    ASSERT_GE(i, 0) << d.name;
    EXPECT_EQ(qm::platform::Crc64Guid(&d.guid), qm::platform::Crc64Guid(&outs2[std::size_t(i)].guid)) << d.name;
  }
  for (const auto& d : ins) {
    int i = Find(ins2, d.name);
    ASSERT_GE(i, 0) << d.name;
    EXPECT_TRUE(d.guid == ins2[std::size_t(i)].guid) << d.name;
  }
}

// The tone travels in a circle: `paplay` sends it to "mic-feed", the engine records "Test
// Microphone" into `buffer`, a channel plays that same buffer to "speaker", and `parecord`
// captures the speaker's monitor. A wrong pitch or level in the capture means one of these stages
// changed the signal.
TEST_F(PulseTest, ToneLoopsThroughRecordMixerAndPlayback) {
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  const int speaker = Find(Outputs(sys_), "speaker");
  const int mic = Find(Inputs(sys_), "Test Microphone");
  ASSERT_GE(speaker, 0);
  ASSERT_GE(mic, 0);
  ASSERT_EQ(sys_->setDriver(speaker), Result::Ok);
  int rate = 0, channels = 0;
  ASSERT_EQ(sys_->getRecordDriverInfo(mic, nullptr, 0, nullptr, &rate, nullptr, &channels), Result::Ok);
  CreateSoundExInfo ex;
  // One second in bytes at two bytes per 16-bit sample: 48000 Hz mono gives 96000. The position
  // arithmetic below relies on the buffer being exactly `rate` frames long.
  ex.length = unsigned(rate * channels * 2);
  ex.numchannels = channels;
  ex.defaultfrequency = rate;
  ex.format = SoundFormat::Pcm16;
  Sound* buffer = nullptr;
  ASSERT_EQ(sys_->createSound(nullptr, ModeOpenUser | ModeLoopNormal, &ex, &buffer), Result::Ok);
  ASSERT_EQ(sys_->recordStart(mic, buffer, true), Result::Ok);

  const std::string tone = scratch_.File("tone.wav"), captured = scratch_.File("captured.wav");
  ASSERT_TRUE(WriteWav(tone, Sine(1000.0, 0.5, 48000, 4.0), 48000, 1));
  // The capture starts before the tone does, so the file opens with silence and the onset has to
  // be searched for later. The pause also lets the record position move off zero.
  const int rec = Spawn({"parecord", "--device=speaker.monitor", "--file-format=wav", "--format=float32le",
                         "--rate=48000", "--channels=2", captured});
  ASSERT_GT(rec, 0);
  std::this_thread::sleep_for(300ms);

  // Play the record buffer 50 ms behind the record position.
  unsigned pos = 0;
  ASSERT_EQ(sys_->getRecordPosition(mic, &pos), Result::Ok);
  EXPECT_GT(pos, 0u);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(buffer, nullptr, true, &ch), Result::Ok);
  // Adding `rate` before subtracting keeps the unsigned value from wrapping below zero. At 48000
  // Hz the distance is 2400 frames, so a position of 1000 gives 1000 + 48000 - 2400 = 46600, near
  // the end of the ring. The channel starts paused so that nothing is heard from frame 0 first.
  ASSERT_EQ(ch->setPosition((pos + unsigned(rate) - unsigned(rate) / 20) % unsigned(rate), TimeUnit::Pcm), Result::Ok);
  ASSERT_EQ(ch->setPaused(false), Result::Ok);
  ASSERT_EQ(qmtest::Run({"paplay", "--device=mic-feed", tone}), 0);
  // The end of the tone is still on its way through the record buffer and the mixer when `paplay`
  // returns.
  std::this_thread::sleep_for(300ms);
  StopProcess(rec, SIGINT);
  EXPECT_EQ(sys_->update(), Result::Ok);

  Wav w = ReadWav(captured);
  ASSERT_EQ(w.rate, 48000);
  auto left = w.channel(0);
  // The tone's middle second.
  std::size_t start = FirstNonSilent(left, 0.05f);
  // Three seconds must follow the onset, of a tone four seconds long. This also keeps the slice
  // below inside the vector.
  ASSERT_LT(start + 3 * 48000, left.size());
  std::vector<float> seg(left.begin() + std::ptrdiff_t(start + 48000), left.begin() + std::ptrdiff_t(start + 2 * 48000));
  EXPECT_NEAR(PeakFrequency(seg, 48000), 1000.0, 10.0);
  // A sine with peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.354 or -9 dB, so levels from about
  // -12 to -6 dB pass.
  EXPECT_NEAR(RmsDb(seg), 20.0 * std::log10(0.5 / std::sqrt(2.0)), 3.0);
}

// Losing the sink has to show up as a result from `update`, while the mixer goes on running and
// the shutdown stays quick.
TEST_F(PulseTest, SinkRemovedMidPlayGivesAnErrorNotAHang) {
  const std::string module = LoadSink("spare");
  ASSERT_FALSE(module.empty());
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  const int spare = Find(Outputs(sys_), "spare");
  ASSERT_GE(spare, 0);
  ASSERT_EQ(sys_->setDriver(spare), Result::Ok);
  const std::string tone = scratch_.File("tone.wav");
  ASSERT_TRUE(WriteWav(tone, Sine(500.0, 0.3, 48000, 1.0), 48000, 1));
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(tone.c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
  // The probe sits in the master group and counts its read calls, which shows whether the mixer
  // still runs once there is no device to listen to.
  Probe probe(1);
  ASSERT_EQ(probe.create(sys_), Result::Ok);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys_->getMasterChannelGroup(&master), Result::Ok);
  ASSERT_EQ(master->addDSP(DspTail, probe.dsp()), Result::Ok);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sys_->update(), Result::Ok);

  ASSERT_EQ(server_.pactl({"unload-module", module}), 0);
  Result r = Result::Ok;
  // Polls for about two seconds at most and stops at the first result that isn't Ok, so `r` keeps
  // the error instead of a later answer.
  for (int i = 0; i < 100 && r == Result::Ok; ++i) {
    std::this_thread::sleep_for(20ms);
    r = sys_->update();
  }
  EXPECT_EQ(r, Result::ErrOutputDeviceLost);
  // The mixer keeps its clock: blocks still come about every 20 ms.
  const auto c0 = probe.calls();
  std::this_thread::sleep_for(300ms);
  // 300 ms at 20 ms a block is about 15 calls; asking for 8 leaves room for a slow machine.
  EXPECT_GE(probe.calls() - c0, 8u);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(probe.dsp()->release(), Result::Ok);
  ASSERT_EQ(sys_->release(), Result::Ok);
  sys_ = nullptr;
  // Covers the release of both the probe's unit and the system, either of which could block if it
  // waited for the vanished sink.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// The recorded source is the monitor of a null sink, so unloading the sink's module takes the
// source away as well.
TEST_F(PulseTest, SourceRemovedWhileRecordingIsReported) {
  const std::string module = LoadSink("spare2");
  ASSERT_FALSE(module.empty());
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  const int src = Find(Inputs(sys_), "Monitor of spare2 [loopback]");
  ASSERT_GE(src, 0);
  int rate = 0, channels = 0;
  ASSERT_EQ(sys_->getRecordDriverInfo(src, nullptr, 0, nullptr, &rate, nullptr, &channels), Result::Ok);
  CreateSoundExInfo ex;
  // Four bytes per float sample, so again one second of sound.
  ex.length = unsigned(rate * channels * 4);
  ex.numchannels = channels;
  ex.defaultfrequency = rate;
  ex.format = SoundFormat::PcmFloat;
  Sound* buffer = nullptr;
  ASSERT_EQ(sys_->createSound(nullptr, ModeOpenUser | ModeLoopNormal, &ex, &buffer), Result::Ok);
  ASSERT_EQ(sys_->recordStart(src, buffer, true), Result::Ok);
  // A sink loaded just now renders its first block at 2 s.
  unsigned pos = 0;
  // Up to 400 waits of 10 ms, about four seconds, which leaves a margin over the two seconds named
  // above.
  for (int i = 0; i < 400 && pos == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sys_->getRecordPosition(src, &pos), Result::Ok);
  }
  EXPECT_GT(pos, 0u);

  ASSERT_EQ(server_.pactl({"unload-module", module}), 0);
  Result r = Result::Ok;
  for (int i = 0; i < 100 && r == Result::Ok; ++i) {
    std::this_thread::sleep_for(20ms);
    // Here the loss is reported by the record position, not by `update`, which is expected to stay
    // Ok at the end because the output device is still there.
    r = sys_->getRecordPosition(src, &pos);
  }
  EXPECT_EQ(r, Result::ErrRecordDisconnected);
  // Starts as true so that false proves the call wrote it. Stopping a recording that has already
  // ended is expected to succeed.
  bool recording = true;
  ASSERT_EQ(sys_->isRecording(src, &recording), Result::Ok);
  EXPECT_FALSE(recording);
  EXPECT_EQ(sys_->recordStop(src), Result::Ok);
  EXPECT_EQ(sys_->update(), Result::Ok);
}

// A unit whose read callback stalls the mixer while `hold` is set (bounded).
std::atomic<bool> g_hold{false};
Result StallingRead(DspState*, float* in, float* out, unsigned length, int channels, int*) {
  // The flag is set on the test thread and read here on the mixer's, hence the atomic. The 400
  // waits of 1 ms bound the stall, so a flag left set delays a block by roughly 0.4 s but can't
  // hang the mixer.
  for (int i = 0; i < 400 && g_hold.load(); ++i) std::this_thread::sleep_for(1ms);
  std::copy(in, in + std::size_t(length) * std::size_t(channels), out);
  return Result::Ok;
}

TEST_F(PulseTest, StalledMixerIsCountedAsUnderrun) {
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  const std::string tone = scratch_.File("tone.wav");
  ASSERT_TRUE(WriteWav(tone, Sine(500.0, 0.3, 48000, 1.0), 48000, 1));
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(tone.c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
  DspDescription d;
  d.read = &StallingRead;
  DSP* stall = nullptr;
  ASSERT_EQ(sys_->createDSP(&d, &stall), Result::Ok);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys_->getMasterChannelGroup(&master), Result::Ok);
  ASSERT_EQ(master->addDSP(DspTail, stall), Result::Ok);
  // Lets playback settle, so that underruns from starting up fall into `before` and not into the
  // difference.
  std::this_thread::sleep_for(500ms);
  unsigned before = 0, after = 0, queued = 0, grown = 0;
  ASSERT_EQ(sys_->getUnderruns(&before), Result::Ok);
  ASSERT_EQ(sys_->getOutputLatency(&queued), Result::Ok);
  // A hold of 250 ms is longer than the 130 ms the output may keep queued, so each round should
  // run it dry. The 300 ms afterwards let the mixer catch up, which makes the rounds count as
  // separate underruns.
  for (int i = 0; i < 3; ++i) {
    g_hold.store(true);
    std::this_thread::sleep_for(250ms);
    g_hold.store(false);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(sys_->getUnderruns(&after), Result::Ok);
  EXPECT_GE(after, before + 3);
  // Each underrun makes the output keep more queued, within its bound.
  ASSERT_EQ(sys_->getOutputLatency(&grown), Result::Ok);
  // Latency starts at 90 and grows by 10 per underrun up to 130: none before gives 90, two give
  // 110, four reach the bound. Starting from none, three more would give 120.
  EXPECT_EQ(queued, std::min(90u + 10u * before, 130u));
  EXPECT_GT(grown, queued);
  EXPECT_LE(grown, 130u);
  EXPECT_EQ(sys_->update(), Result::Ok);
}

// The same `System` object is closed and initialised again, so what is tested is reconnecting with
// the settings it already has, not building a new one.
TEST_F(PulseTest, CloseAndInitAfterServerRestartPlaysAgain) {
  sys_ = MakeSystem(OutputType::SoundServer);
  ASSERT_NE(sys_, nullptr);
  server_.stop();
  ASSERT_TRUE(server_.start());
  Result r = Result::Ok;
  // The restarted server doesn't take over the old connection, so the loss has to be seen before
  // closing. The wait is about two seconds at most.
  for (int i = 0; i < 100 && r == Result::Ok; ++i) {
    std::this_thread::sleep_for(20ms);
    r = sys_->update();
  }
  EXPECT_EQ(r, Result::ErrOutputDeviceLost);
  ASSERT_EQ(sys_->close(), Result::Ok);
  ASSERT_EQ(sys_->init(32, InitNormal, nullptr), Result::Ok);
  // The new backend's event thread was asked for real-time scheduling too.
  char text[512];
  ASSERT_EQ(sys_->getSchedulingInfo(nullptr, nullptr, text, sizeof text), Result::Ok);
  EXPECT_NE(std::string(text).find("; output thread: "), std::string::npos) << text;
  int speaker = -1;
  ASSERT_EQ(sys_->getDriver(&speaker), Result::Ok);
  // The test never picked a driver, so the index has to point at the default sink in the list the
  // new server gives.
  EXPECT_EQ(Find(Outputs(sys_), "speaker"), speaker);

  const std::string tone = scratch_.File("tone.wav"), captured = scratch_.File("captured.wav");
  ASSERT_TRUE(WriteWav(tone, Sine(700.0, 0.4, 48000, 1.0), 48000, 1));
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(tone.c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
  const int rec = Spawn({"parecord", "--device=speaker.monitor", "--file-format=wav", "--format=float32le",
                         "--rate=48000", "--channels=2", captured});
  ASSERT_GT(rec, 0);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
  // The one-second tone loops, and at 700 Hz it holds a whole number of cycles, so the seam adds
  // no click. The wait leaves ample time for the half second needed after the onset.
  std::this_thread::sleep_for(1500ms);
  StopProcess(rec, SIGINT);
  EXPECT_EQ(sys_->update(), Result::Ok);
  Wav w = ReadWav(captured);
  auto left = w.channel(0);
  const std::size_t start = FirstNonSilent(left, 0.05f);
  ASSERT_LT(start + 24000, left.size());
  // Skips the first 0.1 s after the onset and keeps the next 0.4 s, 19200 frames, so the start of
  // playback doesn't blur the peak.
  std::vector<float> seg(left.begin() + std::ptrdiff_t(start + 4800), left.begin() + std::ptrdiff_t(start + 24000));
  EXPECT_NEAR(PeakFrequency(seg, 48000), 700.0, 10.0);
}

// Two failures that must stay distinct: a server without sinks reports no drivers but still lets
// `init` succeed, while an unreachable server makes both the driver count and `init` fail.
TEST_F(PulseTest, NoSinksAndNoServerCarryTheirNumbers) {
  // Take every sink away.
  std::string modules;
  ASSERT_EQ(server_.pactl({"list", "short", "modules"}, &modules), 0);
  std::size_t at = 0;
  while (at < modules.size()) {
    std::size_t end = modules.find('\n', at);
    // A last line without a newline ends at the end of the text; `at` then moves past the size and
    // the loop stops.
    if (end == std::string::npos) end = modules.size();
    std::string line = modules.substr(at, end - at);
    at = end + 1;
    // Each row of the short list starts with the module index and a tab, so the text before the
    // first tab is what `unload-module` needs. The list was fetched once, so unloading doesn't
    // disturb the walk through it.
    if (line.find("module-null-sink") != std::string::npos)
      server_.pactl({"unload-module", line.substr(0, line.find('\t'))});
  }
  System* sys = nullptr;
  ASSERT_EQ(System_Create(&sys), Result::Ok);
  ASSERT_EQ(sys->setOutput(OutputType::SoundServer), Result::Ok);
  // Starts at -1 so that 0 proves the count is written even though the call returns an error.
  int n = -1;
  EXPECT_EQ(sys->getNumDrivers(&n), Result::ErrOutputNoDrivers);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sys->init(32, InitNormal, nullptr), Result::Ok);   // runs on its own clock
  EXPECT_EQ(sys->update(), Result::Ok);
  ASSERT_EQ(sys->setOutput(OutputType::NoSound), Result::Ok);
  EXPECT_EQ(sys->getNumDrivers(&n), Result::Ok);
  EXPECT_EQ(n, 1);
  sys->release();

  // The PulseAudio client library takes its server address from this variable. It is set after the
  // first system is released, so the part above still talks to the running server and the new
  // system finds no socket.
  setenv("PULSE_SERVER", ("unix:" + scratch_.path() + "/no-such-socket").c_str(), 1);
  ASSERT_EQ(System_Create(&sys), Result::Ok);
  ASSERT_EQ(sys->setOutput(OutputType::SoundServer), Result::Ok);
  EXPECT_EQ(sys->getNumDrivers(&n), Result::ErrOutputInit);
  EXPECT_EQ(sys->init(32, InitNormal, nullptr), Result::ErrOutputInit);
  sys->release();
}

}  // namespace
