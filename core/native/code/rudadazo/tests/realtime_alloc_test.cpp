// The chain on the mixer thread: the microphone DSP with the preset voice,
// "dsp hear my self", "dsp get pcm" with the limiter and the MicClient
// double's write allocate nothing, free nothing and take no waiting lock,
// while control threads switch hear-self, mute, the voice and its volume,
// the scene and the modes. The thread-sanitizer build runs the same.
#include "RealtimeChanger.h"

#include "FakeMicClient.h"
#include "TestSupport.h"
#include "platform/Text.h"
#include "realtime_test_support.h"
#include "testkit/AllocationHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using qmaudio::Result;
using namespace realtime_test;

namespace {

std::atomic<long> g_marked{0};

// At the tail of the master group: the first unit of every mix, so the
// whole mix after it is counted.
Result MarkMixer(qmaudio::DspState*, float* in, float* out, unsigned length, int channels, int*) {
  qm::testkit::CountOnThisThread(true);
  g_marked.fetch_add(1, std::memory_order_relaxed);
  std::copy(in, in + length * unsigned(channels), out);
  return Result::Ok;
}

TEST(ChainMixer, HooksSeeTheMarkedThread) {
  qm::testkit::ResetCounts();
  std::thread t([] {
    qm::testkit::CountOnThisThread(true);
    std::mutex m;
    m.lock();
    m.unlock();
    static int* volatile sink = nullptr;
    sink = new int(1);
    delete sink;
    qm::testkit::CountOnThisThread(false);
  });
  t.join();
  const qm::testkit::AllocationCounts c = qm::testkit::Counts();
  EXPECT_EQ(c.news, 1);
  EXPECT_EQ(c.deletes, 1);
  if (qm::testkit::kCountsLocks) {
    EXPECT_EQ(c.locks, 1);
  }
}

TEST(ChainMixer, NothingAllocatedOrLockedOnTheMixer) {
  fake_mic::Reset();
  qm::testkit::ScratchDir scratch;
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("voice.wav"), qmtest::Sine(220, 0.3, 48000, 2.0), 48000, 1));
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("scene.wav"), qmtest::Sine(1000, 0.3, 48000, 1.0), 48000, 1));
  qmtest::UseTestBackend(scratch, {"output = Speakers (Test)",
                                   "input = Mic (Test) | wav \"" + scratch.File("voice.wav") + "\" loop",
                                   "speed = realtime"});
  UseEngineFolders(scratch, QM_LIBRARY_DIR);
  auto recorder = eu_make<LameEncoder>();
  auto chain = MakeChain(recorder);
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice(100.0f)), 0u);
  ASSERT_EQ(chain->SetVoiceVolume(100.0f), 0u);
  ASSERT_EQ(recorder->Open(qm::platform::WideFromUtf8(scratch.File("take.mp3"))), 0u);

  qmaudio::ChannelGroup* master = nullptr;
  ASSERT_EQ(chain->GetSystem()->getMasterChannelGroup(&master), Result::Ok);
  qmaudio::DspDescription d;
  d.read = &MarkMixer;
  qmaudio::DSP* marker = nullptr;
  ASSERT_EQ(chain->GetSystem()->createDSP(&d, &marker), Result::Ok);
  ASSERT_EQ(master->addDSP(qmaudio::DspTail, marker), Result::Ok);
  ASSERT_TRUE(WaitUntil([] { return g_marked.load() > 10 && fake_mic::Writes() > 10; }));
  const std::u16string scene = qm::platform::WideFromUtf8(scratch.File("scene.wav"));
  ASSERT_EQ(chain->SetScene(scene), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  qm::testkit::ResetCounts();
  const long writes = fake_mic::Writes();
  for (int round = 0; round < 60; ++round) {
    chain->SetHearSelf(round % 2 == 0);
    chain->SetMuteMicphone(round % 5 == 1);
    chain->SetSceneVolume(float(round % 100));
    chain->SetVoiceVolume(float(50 + round % 50));
    if (round % 10 == 3) chain->SetMode(round % 20 == 3 ? 2u : 0u);
    if (round % 15 == 7) chain->SetEnableVoiceChange(round % 30 == 7, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const qm::testkit::AllocationCounts c = qm::testkit::Counts();
  EXPECT_GT(fake_mic::Writes() - writes, 40);
  EXPECT_EQ(c.news, 0);
  EXPECT_EQ(c.deletes, 0);
  if (qm::testkit::kCountsMalloc) {
    EXPECT_EQ(c.mallocs, 0);
    EXPECT_EQ(c.frees, 0);
  }
  if (qm::testkit::kCountsLocks) {
    EXPECT_EQ(c.locks, 0);
  }
  recorder->Close();
}

}  // namespace
