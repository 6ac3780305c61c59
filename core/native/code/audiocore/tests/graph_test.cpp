// The mixing graph on the test backend: processing order, chain index
// semantics, bypass, volumes and mute, block size, and the captured output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/DeviceGuid.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

// A custom DSP that multiplies or adds a constant and logs its id per call.
struct OpDsp {
  enum Kind { Mul, Add };
  OpDsp(Kind k, float v, int i) : kind(k), value(v), id(i) {}
  Kind kind;
  float value;
  int id;
  // Tells a unit that was skipped from one that ran without changing the signal.
  std::atomic<std::uint64_t> calls{0};
  DSP* dsp = nullptr;

  // Shared by all units, so entries from different units line up in the order the mixer ran them.
  // The fixed size means logging allocates nothing on the mixer thread.
  static std::atomic<int> log[4096];
  static std::atomic<int> logLen;

  // The callback is static, so it finds its own object through the user data stored by create().
  // It handles length * inChannels interleaved samples, 1920 for a stereo block of 960 frames.
  static Result Read(DspState* state, float* in, float* out, unsigned length, int inChannels, int*) {
    void* ud = nullptr;
    state->instance->getUserData(&ud);
    auto* o = static_cast<OpDsp*>(ud);
    for (unsigned i = 0; i < length * unsigned(inChannels); ++i) out[i] = o->kind == Mul ? in[i] * o->value : in[i] + o->value;
    o->calls.fetch_add(1);
    // fetch_add reserves the slot. The counter runs on past 4096 while entries beyond that are
    // dropped, so readers must clamp it to the array size.
    int at = logLen.fetch_add(1);
    if (at < 4096) log[at].store(o->id);
    return Result::Ok;
  }
  Result create(System* sys) {
    DspDescription d;
    std::snprintf(d.name, sizeof d.name, "op%d", id);
    d.read = &OpDsp::Read;
    // The unit keeps this address, so an OpDsp must not move or be destroyed while the mixer can
    // still call it.
    d.userData = this;
    return sys->createDSP(&d, &dsp);
  }
};
std::atomic<int> OpDsp::log[4096];
std::atomic<int> OpDsp::logLen{0};

// Fixture for graph tests: sounds with a known constant or tone go in, OpDsp units change them by
// simple arithmetic, and Listen returns what comes out behind the master fader. Expected values
// can therefore be worked out by hand and compared sample by sample.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestBackend(scratch_, {"output = Speakers (Test)", "speed = fast"});
    sys_ = MakeSystem();
    ASSERT_NE(sys_, nullptr);
    ASSERT_EQ(sys_->getMasterChannelGroup(&master_), Result::Ok);
  }
  void TearDown() override {
    if (sys_) sys_->release();
  }
  // A looping mono sound holding one constant value (float WAV, mixer rate).
  Sound* Dc(float value) {
    // The counter gives each sound its own file, so a test can hold several at once without one
    // overwriting another.
    std::string path = scratch_.File("dc" + std::to_string(files_++) + ".wav");
    std::vector<float> s(48000, value);
    // Float samples avoid 16-bit rounding, whose step of about 3e-5 is far coarser than the 1e-6
    // tolerance used on the output.
    EXPECT_TRUE(WriteWav(path, s, 48000, 1, true));
    Sound* snd = nullptr;
    EXPECT_EQ(sys_->createSound(path.c_str(), ModeLoopNormal, nullptr, &snd), Result::Ok);
    return snd;
  }
  Sound* Tone(double freq, double amp) {
    std::string path = scratch_.File("tone" + std::to_string(files_++) + ".wav");
    // Two seconds hold whole cycles of the tones used here (2000 at 1000 Hz, 880 at 440 Hz), so
    // the loop has no seam.
    EXPECT_TRUE(WriteWav(path, Sine(freq, amp, 48000, 2.0), 48000, 1, true));
    Sound* snd = nullptr;
    EXPECT_EQ(sys_->createSound(path.c_str(), ModeLoopNormal, nullptr, &snd), Result::Ok);
    return snd;
  }
  // Records `frames` of the master output (after the master fader), after
  // letting `settle` blocks pass.
  std::vector<float> Listen(std::size_t frames, int channel = 0, int settle = 4) {
    // Room for the settling blocks as well: 4800 frames with a settle of 4 make 4800 + 3840 =
    // 8640. The extra frames are recorded too and cut off at the end.
    auto probe = std::make_unique<Probe>(frames + std::size_t(settle) * 960);
    EXPECT_EQ(probe->create(sys_), Result::Ok);
    // A unit at the head sits after the fader, so the recording includes the master volume.
    EXPECT_EQ(master_->addDSP(DspHead, probe->dsp()), Result::Ok);
    probe->arm();
    EXPECT_TRUE(probe->waitFull());
    // The probe is destroyed when this function returns, so its unit must leave the chain and be
    // released first; its callback writes into the probe.
    EXPECT_EQ(master_->removeDSP(probe->dsp()), Result::Ok);
    probe->dsp()->release();
    auto all = probe->channel(channel);
    return std::vector<float>(all.begin() + std::ptrdiff_t(settle) * 960, all.end());
  }

  // Units live in the fixture: the mixer may call them until the system goes.
  OpDsp& Op(OpDsp::Kind kind, float value, int id) {
    // Held by pointer because the mixer keeps the object's address and callers keep references;
    // both would break if a growing vector moved the objects.
    ops_.push_back(std::make_unique<OpDsp>(kind, value, id));
    EXPECT_EQ(ops_.back()->create(sys_), Result::Ok);
    return *ops_.back();
  }

  ScratchDir scratch_;
  std::vector<std::unique_ptr<OpDsp>> ops_;
  System* sys_ = nullptr;
  ChannelGroup* master_ = nullptr;
  int files_ = 0;
};

TEST_F(GraphTest, ChannelDspsThenGroupsThenMasterInOrder) {
  ChannelGroup* group = nullptr;
  ChannelGroup* child = nullptr;
  ASSERT_EQ(sys_->createChannelGroup("voice", &group), Result::Ok);
  ASSERT_EQ(sys_->createChannelGroup("inner", &child), Result::Ok);
  ASSERT_EQ(group->addGroup(child), Result::Ok);
  Channel* ch = nullptr;
  // Starts paused so that the chain is complete before the first sample passes through it.
  ASSERT_EQ(sys_->playSound(Dc(0.25f), group, true, &ch), Result::Ok);

  OpDsp& a = Op(OpDsp::Mul, 2.0f, 1);
  OpDsp& b = Op(OpDsp::Add, 0.5f, 2);
  OpDsp& g = Op(OpDsp::Mul, 0.5f, 3);
  OpDsp& m = Op(OpDsp::Add, 0.1f, 4);
  ASSERT_EQ(ch->addDSP(DspTail, a.dsp), Result::Ok);   // index 1
  ASSERT_EQ(ch->addDSP(DspTail, b.dsp), Result::Ok);   // index 2: processes first
  ASSERT_EQ(group->addDSP(DspTail, g.dsp), Result::Ok);
  ASSERT_EQ(master_->addDSP(DspTail, m.dsp), Result::Ok);
  // A second channel in a nested group is mixed in after the group DSP's input.
  Channel* ch2 = nullptr;
  ASSERT_EQ(sys_->playSound(Dc(0.125f), child, false, &ch2), Result::Ok);
  ASSERT_EQ(ch->setPaused(false), Result::Ok);

  // The child's channel is already playing, so earlier blocks have logged entries without a and b;
  // those are dropped here.
  OpDsp::logLen.store(0);
  // Traced: 0.25 + 0.5 = 0.75, times 2 is 1.5, plus the child's 0.125 is 1.625, halved is 0.8125,
  // plus 0.1 is 0.9125. With a before b the result would be 0.6625, so the level alone already
  // shows a wrong order.
  auto out = Listen(4800);
  // ((0.25 + 0.5) * 2 + 0.125) * 0.5 + 0.1
  for (float v : out) ASSERT_NEAR(v, 0.9125f, 1e-6f);

  // Every block runs b, a (the channel's chain from its tail), g, then m.
  const int n = std::min(OpDsp::logLen.load(), 4096);
  ASSERT_GE(n, 40);
  // The log may have been cleared in the middle of a block, so checking starts at the first entry
  // of unit 2, which opens a block.
  int start = 0;
  while (start < n && OpDsp::log[start].load() != 2) ++start;
  // Steps through groups of four, one per block; the bound leaves out a last block that was logged
  // only in part.
  for (int i = start; i + 4 <= n; i += 4) {
    ASSERT_EQ(OpDsp::log[i].load(), 2);
    ASSERT_EQ(OpDsp::log[i + 1].load(), 1);
    ASSERT_EQ(OpDsp::log[i + 2].load(), 3);
    ASSERT_EQ(OpDsp::log[i + 3].load(), 4);
  }
}

TEST_F(GraphTest, BypassedDspPassesInputAndIsNotCalled) {
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(Dc(0.25f), nullptr, false, &ch), Result::Ok);
  OpDsp& a = Op(OpDsp::Mul, 2.0f, 1);
  // Set before the unit joins the chain, so no block can call it and the count below can be
  // exactly zero.
  ASSERT_EQ(a.dsp->setBypass(true), Result::Ok);
  ASSERT_EQ(ch->addDSP(DspTail, a.dsp), Result::Ok);
  for (float v : Listen(2880)) ASSERT_NEAR(v, 0.25f, 1e-6f);
  EXPECT_EQ(a.calls.load(), 0u);

  ASSERT_EQ(a.dsp->setBypass(false), Result::Ok);
  // The settling blocks in Listen give the change time to reach the mixer; after that 0.25 * 2 =
  // 0.5.
  for (float v : Listen(2880)) ASSERT_NEAR(v, 0.5f, 1e-6f);
  EXPECT_GT(a.calls.load(), 0u);
}

TEST_F(GraphTest, ChainIndexSemantics) {
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(Dc(0.25f), nullptr, true, &ch), Result::Ok);
  // Factors of 1 leave the level alone, so the units can be moved around and the final level still
  // depends on the volume only.
  OpDsp& x = Op(OpDsp::Mul, 1.0f, 1);
  OpDsp& y = Op(OpDsp::Mul, 1.0f, 2);
  OpDsp& h = Op(OpDsp::Mul, 1.0f, 3);

  int n = 0;
  DSP* fader = nullptr;
  DSP* d = nullptr;
  ASSERT_EQ(ch->getNumDSPs(&n), Result::Ok);
  EXPECT_EQ(n, 1);   // the fader only
  ASSERT_EQ(ch->getDSP(DspHead, &fader), Result::Ok);
  ASSERT_EQ(ch->getDSP(0, &d), Result::Ok);
  EXPECT_EQ(d, fader);
  ASSERT_EQ(ch->getDSP(DspFader, &d), Result::Ok);
  EXPECT_EQ(d, fader);
  EXPECT_NE(ch->getDSP(1, &d), Result::Ok);   // nothing behind the head yet

  ASSERT_EQ(ch->addDSP(DspTail, x.dsp), Result::Ok);
  ASSERT_EQ(ch->addDSP(1, y.dsp), Result::Ok);   // y takes index 1, x moves to 2
  // The named positions must resolve to the same units as the numbers: the tail is the highest
  // index, the head is index 0.
  struct { int index; DSP* expect; } table[] = {{0, fader}, {1, y.dsp}, {2, x.dsp}, {DspTail, x.dsp}, {DspHead, fader}};
  for (auto& row : table) {
    ASSERT_EQ(ch->getDSP(row.index, &d), Result::Ok) << row.index;
    EXPECT_EQ(d, row.expect) << row.index;
  }
  ASSERT_EQ(ch->getNumDSPs(&n), Result::Ok);
  EXPECT_EQ(n, 3);

  // Refusals: a unit in a chain, a unit not in this chain, the fader, a bad index.
  EXPECT_EQ(ch->addDSP(DspTail, x.dsp), Result::ErrDspInUse);
  EXPECT_EQ(master_->removeDSP(x.dsp), Result::ErrDspNotFound);
  EXPECT_EQ(ch->removeDSP(fader), Result::ErrInvalidParam);
  EXPECT_EQ(ch->addDSP(7, h.dsp), Result::ErrInvalidParam);
  // Three units take indices 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(ch->getDSP(3, &d), Result::ErrInvalidParam);

  // Removing reconnects the neighbours; the signal still flows.
  ASSERT_EQ(ch->removeDSP(y.dsp), Result::Ok);
  ASSERT_EQ(ch->getDSP(1, &d), Result::Ok);
  EXPECT_EQ(d, x.dsp);
  // Asks the connection itself and not the index list: the fader must now draw straight from x,
  // with y gone from between them.
  ASSERT_EQ(fader->getInput(0, &d), Result::Ok);
  EXPECT_EQ(d, x.dsp);

  // A unit added at the head sits after the fader and feeds the group.
  ASSERT_EQ(ch->addDSP(DspHead, h.dsp), Result::Ok);
  ASSERT_EQ(ch->getDSP(0, &d), Result::Ok);
  EXPECT_EQ(d, h.dsp);
  ASSERT_EQ(ch->setVolume(0.5f), Result::Ok);
  ASSERT_EQ(ch->setPaused(false), Result::Ok);
  // The fader still applies behind h: 0.25 * 0.5 = 0.125.
  for (float v : Listen(1920)) ASSERT_NEAR(v, 0.125f, 1e-6f);
  EXPECT_GT(h.calls.load(), 0u);
}

// Checks that a unit wired in by hand and one added through the chain calls work together in a
// defined order. The result differs with the order, so the level tells which ran first.
TEST_F(GraphTest, SplicedInputDspSeesTheSourceBeforeTailDsps) {
  // The engine's input DSP: spliced by hand between the head and its input.
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(Dc(0.25f), nullptr, true, &ch), Result::Ok);
  OpDsp& in = Op(OpDsp::Mul, 2.0f, 1);
  OpDsp& fx = Op(OpDsp::Add, 0.5f, 2);
  DSP* head = nullptr;
  DSP* first = nullptr;
  ASSERT_EQ(ch->getDSP(DspHead, &head), Result::Ok);
  // With nothing added yet, the fader's only input is the channel's source.
  ASSERT_EQ(head->getInput(0, &first), Result::Ok);
  // The direct link has to go before the new one is made; if it stayed, the source would reach the
  // fader twice, once around the spliced unit.
  ASSERT_EQ(head->disconnectFrom(first), Result::Ok);
  ASSERT_EQ(head->addInput(in.dsp), Result::Ok);
  ASSERT_EQ(in.dsp->addInput(first), Result::Ok);
  // Units put in with addDSP need no such call in these tests; one connected by hand is switched
  // on explicitly.
  ASSERT_EQ(in.dsp->setActive(true), Result::Ok);
  ASSERT_EQ(ch->addDSP(DspTail, fx.dsp), Result::Ok);
  // A loop back into the chain is refused.
  EXPECT_EQ(first->addInput(head), Result::ErrDspConnection);
  ASSERT_EQ(ch->setPaused(false), Result::Ok);
  // Spliced first: 0.25 * 2 + 0.5. The other order would give 1.5.
  for (float v : Listen(1920)) ASSERT_NEAR(v, 1.0f, 1e-6f);

  // Once the channel stops, its units are free for another chain.
  ASSERT_EQ(ch->stop(), Result::Ok);
  // Starts at -1, so the 0 below must have been written by the call.
  int outs = -1;
  ASSERT_EQ(fx.dsp->getNumOutputs(&outs), Result::Ok);
  EXPECT_EQ(outs, 0);
  Channel* ch2 = nullptr;
  ASSERT_EQ(sys_->playSound(Dc(0.25f), nullptr, false, &ch2), Result::Ok);
  // Would answer ErrDspInUse if the stopped channel still held the unit.
  EXPECT_EQ(ch2->addDSP(DspTail, fx.dsp), Result::Ok);
}

TEST_F(GraphTest, VolumesMultiplyAndMuteSilences) {
  ChannelGroup* group = nullptr;
  ASSERT_EQ(sys_->createChannelGroup("g", &group), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(Tone(1000.0, 0.5), group, false, &ch), Result::Ok);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354 or -9.03 dB. The cases give
  // their levels relative to this.
  const double unity = 20.0 * std::log10(0.5 / std::sqrt(2.0));
  // Each halving costs 6.02 dB, wherever in the path it is applied. The 2.0 and 0.25 pair must
  // give 0.5, which shows that a channel volume above 1 is not capped.
  struct Case {
    float chVol, groupVol, masterVol;
    bool chMute, groupMute;
    double expectDb;   // relative to unity; NAN: silent
  } cases[] = {
      {1.0f, 1.0f, 1.0f, false, false, 0.0},
      {0.5f, 1.0f, 1.0f, false, false, -6.02},
      {0.5f, 0.5f, 1.0f, false, false, -12.04},
      {0.5f, 0.5f, 0.5f, false, false, -18.06},
      {2.0f, 0.25f, 1.0f, false, false, -6.02},
      {1.0f, 1.0f, 1.0f, true, false, NAN},
      {1.0f, 1.0f, 1.0f, false, true, NAN},
  };
  for (const Case& c : cases) {
    // All five settings are written for each case, so no mute or volume carries over from the one
    // before.
    ASSERT_EQ(ch->setVolume(c.chVol), Result::Ok);
    ASSERT_EQ(group->setVolume(c.groupVol), Result::Ok);
    ASSERT_EQ(master_->setVolume(c.masterVol), Result::Ok);
    ASSERT_EQ(ch->setMute(c.chMute), Result::Ok);
    ASSERT_EQ(group->setMute(c.groupMute), Result::Ok);
    // 9600 frames are 200 whole cycles of 1000 Hz, so no partial cycle skews the RMS.
    auto out = Listen(9600);
    // NAN compares unequal even to itself, so the silent cases have to be picked out with isnan.
    if (std::isnan(c.expectDb)) EXPECT_LT(RmsDb(out), -120.0);
    else EXPECT_NEAR(RmsDb(out) - unity, c.expectDb, 0.05) << c.chVol << " " << c.groupVol << " " << c.masterVol;
  }
}

TEST_F(GraphTest, PausedGroupHoldsItsChannels) {
  ChannelGroup* group = nullptr;
  ASSERT_EQ(sys_->createChannelGroup("g", &group), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(Tone(1000.0, 0.5), group, false, &ch), Result::Ok);
  ASSERT_EQ(group->setPaused(true), Result::Ok);
  Listen(960, 0, 2);   // let the pause reach the mixer
  unsigned p1 = 0, p2 = 0;
  ASSERT_EQ(ch->getPosition(&p1, TimeUnit::Pcm), Result::Ok);
  // At least 8640 frames are mixed here, settling included, so equal positions before and after
  // show that the channel really stood still.
  EXPECT_LT(RmsDb(Listen(4800)), -120.0);
  ASSERT_EQ(ch->getPosition(&p2, TimeUnit::Pcm), Result::Ok);
  EXPECT_EQ(p1, p2);
  bool playing = false;
  ASSERT_EQ(ch->isPlaying(&playing), Result::Ok);
  EXPECT_TRUE(playing);   // paused is still playing
  ASSERT_EQ(group->setPaused(false), Result::Ok);
  // The tone's full level is about -9 dB, so it passes -10 only if it is back at close to full
  // strength.
  EXPECT_GT(RmsDb(Listen(4800)), -10.0);
}

TEST_F(GraphTest, CustomDspSeesWholeStereoBlocks) {
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(Tone(440.0, 0.5), nullptr, false, &ch), Result::Ok);
  // Twenty blocks of 960 frames, so the length checks below cover a run of calls.
  Probe p(960 * 20);
  ASSERT_EQ(p.create(sys_), Result::Ok);
  ASSERT_EQ(ch->addDSP(DspTail, p.dsp()), Result::Ok);
  p.arm();
  ASSERT_TRUE(p.waitFull());
  // Equal minimum and maximum mean that no block was split or shortened on its way to the unit.
  EXPECT_EQ(p.minLength(), 960u);
  EXPECT_EQ(p.maxLength(), 960u);
  EXPECT_EQ(p.channels(), 2);
  // A mono sound reaches a channel DSP on both channels.
  auto l = p.channel(0), r = p.channel(1);
  EXPECT_EQ(l, r);
  EXPECT_NEAR(PeakFrequency(l, 48000), 440.0, 1.0);
  ASSERT_EQ(p.dsp()->release(), Result::Ok);   // before the probe goes away
}

TEST_F(GraphTest, ReleasedObjectsAnswerInvalidHandle) {
  OpDsp& a = Op(OpDsp::Mul, 2.0f, 1);
  Channel* ch = nullptr;
  Sound* s = Dc(0.25f);
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
  ASSERT_EQ(ch->addDSP(DspTail, a.dsp), Result::Ok);
  ASSERT_EQ(a.dsp->release(), Result::Ok);   // taken out of the chain first
  int n = 0;
  ASSERT_EQ(ch->getNumDSPs(&n), Result::Ok);
  // The fader is what remains.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(a.dsp->setBypass(true), Result::ErrInvalidHandle);
  // 0.25 and not 0.5: the multiplying unit no longer takes part in the mix.
  for (float v : Listen(1920)) ASSERT_NEAR(v, 0.25f, 1e-6f);
  ASSERT_EQ(s->release(), Result::Ok);   // stops its channel
  // Starts true to show that the call clears the flag even though it returns an error.
  bool playing = true;
  EXPECT_EQ(ch->isPlaying(&playing), Result::ErrInvalidHandle);
  EXPECT_FALSE(playing);
  EXPECT_LT(RmsDb(Listen(1920)), -120.0);
}

// Real-time pacing and the captured WAV file.
TEST(TestBackendCapture, OutputIsCapturedToWav) {
  ScratchDir scratch;
  // Without the fast setting the mixer keeps real time, which the frame counts at the end rely on.
  UseTestBackend(scratch, {"output = Speakers (Test)", "output = Headset", "capture = " + scratch.path()});
  System* sys = MakeSystem();
  ASSERT_NE(sys, nullptr);
  int n = 0;
  ASSERT_EQ(sys->getNumDrivers(&n), Result::Ok);
  ASSERT_EQ(n, 2);
  char name[64];
  Guid guid{};
  int rate = 0, channels = 0;
  SpeakerMode mode{};
  // Drivers are listed in the order of the output lines, so index 1 is the headset.
  ASSERT_EQ(sys->getDriverInfo(1, name, sizeof name, &guid, &rate, &mode, &channels), Result::Ok);
  EXPECT_STREQ(name, "Headset");
  EXPECT_TRUE(guid == qm::platform::GuidFromKey("test:Headset"));
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(mode, SpeakerMode::Stereo);
  ASSERT_EQ(sys->setDriver(1), Result::Ok);

  const std::string tone = scratch.File("tone.wav");
  // The file's rate differs from the mixer's, so the tone must be resampled: 0.5 s are 22050
  // frames in the file and 24000 in the output.
  ASSERT_TRUE(WriteWav(tone, Sine(1000.0, 0.5, 44100, 0.5), 44100, 1));
  Sound* s = nullptr;
  ASSERT_EQ(sys->createSound(tone.c_str(), ModeLoopOff, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys->playSound(s, nullptr, false, &ch), Result::Ok);
  // Longer than the 0.5 s tone, so all of it is played before the system goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(sys->release(), Result::Ok);

  // The name carries the chosen driver, so finding the tone in this file also shows that setDriver
  // took effect.
  Wav w = ReadWav(scratch.File("system1-Headset.wav"));
  ASSERT_EQ(w.rate, 48000);
  ASSERT_EQ(w.channels, 2);
  auto left = w.channel(0);
  std::size_t start = FirstNonSilent(left);
  // The whole tone, 24000 frames from its first audible sample, must lie inside the recording.
  ASSERT_LT(start + 24000, left.size());
  // Leaves out the first 480 frames and stops 4000 before the end of the tone, so its edges do not
  // affect the measures.
  std::vector<float> seg(left.begin() + std::ptrdiff_t(start) + 480, left.begin() + std::ptrdiff_t(start) + 20000);
  EXPECT_NEAR(PeakFrequency(seg, 48000), 1000.0, 10.0);
  EXPECT_NEAR(RmsDb(seg), 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
  EXPECT_EQ(w.channel(1), left);
  // About 0.8 s of real time went by (the mixer is paced, not free-running).
  EXPECT_GT(w.frames(), std::size_t(48000 * 0.5));
  EXPECT_LT(w.frames(), std::size_t(48000 * 1.6));
}

TEST(NoSoundOutput, OneDriverAndARealTimeMixer) {
  // Earlier tests in the same process set this variable, and it would otherwise still be in place
  // here.
  unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  System* sys = MakeSystem(OutputType::NoSound);
  ASSERT_NE(sys, nullptr);
  int n = 0, rec = -1;
  ASSERT_EQ(sys->getNumDrivers(&n), Result::Ok);
  ASSERT_EQ(n, 1);
  char name[64];
  ASSERT_EQ(sys->getDriverInfo(0, name, sizeof name, nullptr, nullptr, nullptr, nullptr), Result::Ok);
  EXPECT_STREQ(name, "NoSound Driver");
  ASSERT_EQ(sys->getRecordNumDrivers(&rec), Result::Ok);
  EXPECT_EQ(rec, 0);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys->getMasterChannelGroup(&master), Result::Ok);
  // The probe is not armed and records nothing; it only counts the mixer's calls, so a capacity of
  // one frame is enough.
  Probe p(1);
  ASSERT_EQ(p.create(sys), Result::Ok);
  ASSERT_EQ(master->addDSP(DspTail, p.dsp()), Result::Ok);
  // The mixer already runs at this point, so blocks are counted as a difference from here.
  const auto c0 = p.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto blocks = p.calls() - c0;
  // The margin around 50 allows for uneven scheduling on a busy machine while still catching a
  // mixer that stalls or runs unpaced.
  EXPECT_GE(blocks, 35u);   // 50 blocks per second
  EXPECT_LE(blocks, 65u);
  sys->release();
}

TEST(TestBackendFailures, InitAndDriverErrorsCarryTheirNumbers) {
  ScratchDir scratch;
  // Each row is a configuration with the results expected from init and from getNumDrivers. They
  // are independent: a failing init leaves the driver list readable, and a backend without outputs
  // still initialises.
  struct { std::vector<std::string> config; Result init; Result drivers; } cases[] = {
      {{"output = A", "fail-init = allocated"}, Result::ErrOutputAllocated, Result::Ok},
      {{"output = A", "fail-init = init"}, Result::ErrOutputInit, Result::Ok},
      {{"input = Mic | silence"}, Result::Ok, Result::ErrOutputNoDrivers},
  };
  for (auto& c : cases) {
    UseTestBackend(scratch, c.config);
    System* sys = nullptr;
    ASSERT_EQ(System_Create(&sys), Result::Ok);
    int n = -1;
    // Asked before init, so the driver list has to be available on a system that has only been
    // created.
    EXPECT_EQ(sys->getNumDrivers(&n), c.drivers);
    EXPECT_EQ(sys->init(32, InitNormal, nullptr), c.init);
    if (c.drivers == Result::ErrOutputNoDrivers) {
      // What the engine does then: switch to no sound, which has a driver.
      ASSERT_EQ(sys->setOutput(OutputType::NoSound), Result::Ok);
      EXPECT_EQ(sys->getNumDrivers(&n), Result::Ok);
      EXPECT_EQ(n, 1);
    }
    // A system whose init failed still has to be released.
    sys->release();
  }
  // The two errors need different texts so that a message built from them tells the cases apart.
  EXPECT_STRNE(resultString(Result::ErrOutputNoDrivers), resultString(Result::ErrOutputInit));
}

}  // namespace
