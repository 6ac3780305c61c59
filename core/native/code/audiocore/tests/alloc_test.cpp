// The mixer thread allocates and frees nothing in steady state, while control
// threads change the graph, play files and streams, record and seek.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "testkit/AllocationHook.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

// Marks the thread it runs on as the mixer thread.
Result MarkMixer(DspState*, float* in, float* out, unsigned length, int channels, int*) {
  // The flag belongs to the thread that runs this callback, so the first block to arrive turns
  // counting on for the mixer thread and later blocks only set it again. Allocations the test
  // makes on its own thread are not marked here.
  qm::testkit::CountOnThisThread(true);
  std::copy(in, in + length * unsigned(channels), out);
  return Result::Ok;
}

TEST(MixerAllocations, NoneInSteadyState) {
  ScratchDir scratch;
  UseTestBackend(scratch, {"output = Speakers", "input = Mic | sine 300 0.4 rate=44100", "speed = fast",
                           "capture = " + scratch.path()});
  System* sys = MakeSystem();
  ASSERT_NE(sys, nullptr);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys->getMasterChannelGroup(&master), Result::Ok);
  DspDescription d;
  d.read = &MarkMixer;
  DSP* marker = nullptr;
  ASSERT_EQ(sys->createDSP(&d, &marker), Result::Ok);
  // On the master chain the marker is called even while no channel plays, so the mixer thread is
  // marked before the counts are reset.
  ASSERT_EQ(master->addDSP(DspTail, marker), Result::Ok);

  const std::string tone = scratch.File("tone.wav"), longTone = scratch.File("long.wav");
  ASSERT_TRUE(WriteWav(tone, Sine(440.0, 0.3, 44100, 0.5), 44100, 2));
  ASSERT_TRUE(WriteWav(longTone, Sine(220.0, 0.3, 48000, 20.0), 48000, 1));
  CreateSoundExInfo ex;
  // One second of mono 16-bit audio: 44100 samples of two bytes each, 88200 in total.
  ex.length = 44100 * 2;
  ex.numchannels = 1;
  ex.defaultfrequency = 44100;
  ex.format = SoundFormat::Pcm16;
  Sound* rec = nullptr;
  ASSERT_EQ(sys->createSound(nullptr, ModeOpenUser | ModeLoopNormal, &ex, &rec), Result::Ok);
  ASSERT_EQ(sys->recordStart(0, rec, true), Result::Ok);
  Sound* stream = nullptr;
  ASSERT_EQ(sys->createStream(longTone.c_str(), ModeLoopNormal, nullptr, &stream), Result::Ok);

  // Everything the mixer touches exists once; then count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The sleep above let the marker run and the recording and stream start up. Counts from that
  // first phase are dropped here, so only the rounds below are judged.
  qm::testkit::ResetCounts();

  ChannelGroup* group = nullptr;
  ASSERT_EQ(sys->createChannelGroup("g", &group), Result::Ok);
  Channel* recCh = nullptr;
  ASSERT_EQ(sys->playSound(rec, group, false, &recCh), Result::Ok);
  Channel* streamCh = nullptr;
  ASSERT_EQ(sys->playSound(stream, nullptr, false, &streamCh), Result::Ok);
  DSP* fx = nullptr;
  const bool effects = sys->createDSPByType(13, &fx) == Result::Ok;
  for (int round = 0; round < 40; ++round) {
    Sound* s = nullptr;
    ASSERT_EQ(sys->createSound(tone.c_str(), ModeLoopOff, nullptr, &s), Result::Ok);
    Channel* ch = nullptr;
    ASSERT_EQ(sys->playSound(s, group, false, &ch), Result::Ok);
    // Alternates between 43218 and 44982 Hz, so the pitch moves to either side of the file's own
    // rate.
    ch->setFrequency(44100.0f * (round % 2 ? 1.02f : 0.98f));
    ch->setVolume(0.5f);
    DSP* custom = nullptr;
    ASSERT_EQ(sys->createDSP(&d, &custom), Result::Ok);
    ASSERT_EQ(ch->addDSP(DspTail, custom), Result::Ok);
    if (effects) {
      ASSERT_EQ(recCh->addDSP(DspTail, fx), Result::Ok);
      fx->reset();
    }
    // The last round seeks to 39 * 20000 = 780000, still inside the 960000 frames of the 20 s
    // file.
    streamCh->setPosition(unsigned(round * 20000), TimeUnit::Pcm);
    group->setMute(round % 3 == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (effects) {
      // The same unit is added again next round, and a unit that is still in a chain is refused.
      ASSERT_EQ(recCh->removeDSP(fx), Result::Ok);
    }
    ch->stop();
    custom->release();
    s->release();
    sys->update();
  }
  // Gives the mixer time to take in the last stop and releases before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const qm::testkit::AllocationCounts mixer = qm::testkit::Counts();
  EXPECT_EQ(mixer.news, 0);
  EXPECT_EQ(mixer.deletes, 0);
  sys->release();
}

}  // namespace
