// A unit played as a channel's source (System::playDSP), hand-made
// connections around it, and manual mixing, on the "no sound" output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audiocore/AudioCore.h"

using namespace qmaudio;

namespace {

struct Unit {
  std::atomic<int> reads{0};
  float value = 0.0f;          // source: what it plays
  float scale = 1.0f;          // effect: out = scale * in
  std::vector<float> lastIn;   // what it last heard (mixer thread; read after mixBlocks)
};

Result SourceRead(DspState* state, float*, float* out, unsigned length, int channels, int*) {
  void* user = nullptr;
  state->instance->getUserData(&user);
  auto* u = static_cast<Unit*>(user);
  u->reads.fetch_add(1);
  for (unsigned i = 0; i < length * unsigned(channels); ++i) out[i] = u->value;
  return Result::Ok;
}

Result ScaleRead(DspState* state, float* in, float* out, unsigned length, int channels, int*) {
  void* user = nullptr;
  state->instance->getUserData(&user);
  auto* u = static_cast<Unit*>(user);
  u->reads.fetch_add(1);
  const unsigned n = length * unsigned(channels);
  for (unsigned i = 0; i < n && i < u->lastIn.size(); ++i) u->lastIn[i] = in[i];
  for (unsigned i = 0; i < n; ++i) out[i] = u->scale * in[i];
  return Result::Ok;
}

class Played : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
    ASSERT_EQ(System_Create(&sys), Result::Ok);
    ASSERT_EQ(sys->setManualMix(true), Result::Ok);
    ASSERT_EQ(sys->setOutput(OutputType::NoSound), Result::Ok);
    ASSERT_EQ(sys->setSoftwareFormat(48000, SpeakerMode::Mono, 1), Result::Ok);
    ASSERT_EQ(sys->init(32, InitNormal, nullptr), Result::Ok);
    unsigned frames = 0;
    sys->getDSPBufferSize(&frames, nullptr);
    for (Unit* u : {&src, &a, &b, &tap}) u->lastIn.assign(frames, 0.0f);
  }
  void TearDown() override { sys->release(); }

  DSP* Make(Unit* u, bool source) {
    DspDescription d{};
    d.numInputBuffers = source ? 0 : 1;
    d.read = source ? &SourceRead : &ScaleRead;
    d.userData = u;
    DSP* dsp = nullptr;
    EXPECT_EQ(sys->createDSP(&d, &dsp), Result::Ok);
    return dsp;
  }

  System* sys = nullptr;
  Unit src, a, b, tap;
};

TEST_F(Played, TheUnitIsPulledOncePerBlockWhileItsChannelPlays) {
  src.value = 0.25f;
  DSP* unit = Make(&src, true);
  Channel* ch = nullptr;
  ASSERT_EQ(sys->playDSP(unit, nullptr, true, &ch), Result::Ok);
  ASSERT_EQ(sys->mixBlocks(3), Result::Ok);
  EXPECT_EQ(src.reads.load(), 0);   // paused at start
  ASSERT_EQ(ch->setPaused(false), Result::Ok);
  ASSERT_EQ(sys->mixBlocks(2), Result::Ok);
  EXPECT_EQ(src.reads.load(), 2);
  // A paused group above stops it too.
  ChannelGroup* group = nullptr;
  ASSERT_EQ(sys->createChannelGroup("g", &group), Result::Ok);
  ASSERT_EQ(ch->setChannelGroup(group), Result::Ok);
  ASSERT_EQ(group->setPaused(true), Result::Ok);
  ASSERT_EQ(sys->mixBlocks(2), Result::Ok);
  EXPECT_EQ(src.reads.load(), 2);
  // It never ends by itself and has no position of its own.
  bool playing = false;
  EXPECT_EQ(ch->isPlaying(&playing), Result::Ok);
  EXPECT_TRUE(playing);
  unsigned pos = 0;
  EXPECT_EQ(ch->setPosition(0, TimeUnit::Pcm), Result::ErrInvalidParam);
  EXPECT_EQ(ch->getPosition(&pos, TimeUnit::Pcm), Result::ErrInvalidParam);
  Sound* sound = reinterpret_cast<Sound*>(1);
  EXPECT_EQ(ch->getCurrentSound(&sound), Result::Ok);
  EXPECT_EQ(sound, nullptr);
}

TEST_F(Played, HeadTailAndHandMadeConnections) {
  src.value = 0.5f;
  a.scale = -1.0f;
  b.scale = 3.0f;
  DSP* unit = Make(&src, true);
  Channel* ch = nullptr;
  ASSERT_EQ(sys->playDSP(unit, nullptr, false, &ch), Result::Ok);
  DSP* head = nullptr;
  DSP* tail = nullptr;
  DSP* zero = nullptr;
  ASSERT_EQ(ch->getDSP(DspHead, &head), Result::Ok);
  ASSERT_EQ(ch->getDSP(DspTail, &tail), Result::Ok);
  ASSERT_EQ(ch->getDSP(0, &zero), Result::Ok);
  EXPECT_EQ(head, zero);   // the fader, alone in the chain
  EXPECT_EQ(tail, head);
  int n = 0;
  ASSERT_EQ(ch->getNumDSPs(&n), Result::Ok);
  EXPECT_EQ(n, 1);

  // A tap put by hand between the fader and the source.
  DSP* tapUnit = Make(&tap, false);
  DSP* in0 = nullptr;
  ASSERT_EQ(head->getInput(0, &in0), Result::Ok);
  EXPECT_EQ(in0, unit);
  ASSERT_EQ(head->disconnectFrom(in0), Result::Ok);
  ASSERT_EQ(head->addInput(tapUnit), Result::Ok);
  ASSERT_EQ(tapUnit->addInput(in0), Result::Ok);
  ASSERT_EQ(tapUnit->setActive(true), Result::Ok);

  // Units added at the tail go right after the source, before the tap.
  DSP* ua = Make(&a, false);
  DSP* ub = Make(&b, false);
  ASSERT_EQ(ch->addDSP(DspTail, ua), Result::Ok);
  ASSERT_EQ(ch->addDSP(DspTail, ub), Result::Ok);
  ASSERT_EQ(ch->getDSP(DspTail, &tail), Result::Ok);
  EXPECT_EQ(tail, ub);
  ASSERT_EQ(ch->getDSP(DspHead, &head), Result::Ok);
  EXPECT_EQ(head, zero);
  ASSERT_EQ(sys->mixBlocks(1), Result::Ok);
  EXPECT_FLOAT_EQ(tap.lastIn[0], -1.5f);   // source -> x3 -> x(-1) -> tap
  EXPECT_FLOAT_EQ(b.lastIn[0], 0.5f);

  // Removing a unit splices it out; the tap stays.
  ASSERT_EQ(ch->removeDSP(ub), Result::Ok);
  ASSERT_EQ(sys->mixBlocks(1), Result::Ok);
  EXPECT_FLOAT_EQ(tap.lastIn[0], -0.5f);
  DSP* fed = nullptr;
  ASSERT_EQ(tapUnit->getInput(0, &fed), Result::Ok);
  EXPECT_EQ(fed, ua);
}

TEST_F(Played, AUnitPlaysOnOneChannelAtATime) {
  DSP* unit = Make(&src, true);
  DSP* other = Make(&a, false);
  Channel* ch = nullptr;
  Channel* again = nullptr;
  ASSERT_EQ(sys->playDSP(unit, nullptr, false, &ch), Result::Ok);
  EXPECT_EQ(sys->playDSP(unit, nullptr, false, &again), Result::ErrDspInUse);
  ASSERT_EQ(ch->addDSP(DspTail, other), Result::Ok);
  EXPECT_EQ(sys->playDSP(other, nullptr, false, &again), Result::ErrDspInUse);
  ChannelGroup* master = nullptr;
  sys->getMasterChannelGroup(&master);
  DSP* fader = nullptr;
  master->getDSP(DspHead, &fader);
  EXPECT_EQ(sys->playDSP(fader, nullptr, false, &again), Result::ErrInvalidParam);

  // Stopped, the channel lets the unit go.
  ASSERT_EQ(ch->stop(), Result::Ok);
  ASSERT_EQ(sys->update(), Result::Ok);
  ASSERT_EQ(sys->playDSP(unit, nullptr, false, &again), Result::Ok);
  ASSERT_EQ(sys->mixBlocks(1), Result::Ok);
  const int before = src.reads.load();
  EXPECT_GE(before, 1);
  // Released, it is not pulled again; the channel plays silence.
  ASSERT_EQ(unit->release(), Result::Ok);
  ASSERT_EQ(sys->mixBlocks(2), Result::Ok);
  EXPECT_EQ(src.reads.load(), before);
  bool playing = false;
  EXPECT_EQ(again->isPlaying(&playing), Result::Ok);
}

TEST_F(Played, ManualMixing) {
  DSP* unit = Make(&src, true);
  Channel* ch = nullptr;
  ASSERT_EQ(sys->playDSP(unit, nullptr, false, &ch), Result::Ok);
  EXPECT_EQ(sys->mixBlocks(0), Result::ErrInvalidParam);
  // Nothing runs between requests, however long.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(src.reads.load(), 0);
  ASSERT_EQ(sys->mixBlocks(5), Result::Ok);
  EXPECT_EQ(src.reads.load(), 5);

  // While the mixer waits, calls that wait for it return at once.
  DSP* spare = Make(&a, false);
  ASSERT_EQ(ch->addDSP(DspTail, spare), Result::Ok);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(spare->release(), Result::Ok);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);

  // Off again: the output's clock drives the mixer.
  ASSERT_EQ(sys->setManualMix(false), Result::Ok);
  EXPECT_EQ(sys->mixBlocks(1), Result::ErrInvalidParam);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (src.reads.load() < 5 + 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(src.reads.load(), 5 + 3);
}

TEST(PlayedBeforeInit, ManualMixingNeedsARunningMixer) {
  System* sys = nullptr;
  ASSERT_EQ(System_Create(&sys), Result::Ok);
  ASSERT_EQ(sys->setManualMix(true), Result::Ok);
  EXPECT_EQ(sys->mixBlocks(1), Result::ErrUninitialized);
  DSP* dsp = nullptr;
  EXPECT_EQ(sys->playDSP(dsp, nullptr, false, nullptr), Result::ErrInvalidParam);
  sys->release();
}

}  // namespace
