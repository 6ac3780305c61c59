// The voices' mixer-thread calls allocate nothing, free nothing and take no
// mutex that can wait, while their workers convert and control threads
// re-chunk, switch and clear them.
#include "VstServiceVoice.h"
#include "VvcVoice.h"
#include "sound_test_player.h"

#include "FakeConvBridge.h"
#include "FakeVstProxy.h"
#include "TestSupport.h"
#include "platform/Text.h"
#include "voice_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <thread>

// The counting allocator replaces the global one in this binary only (the
// nothrow forms call it); the address sanitizer brings its own. The mutex
// hook would hide the locks from the thread sanitizer, so it is left out
// under any sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define QM_COUNT_ALLOCATIONS 0
#else
#define QM_COUNT_ALLOCATIONS 1
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_COUNT_LOCKS 0
#else
#define QM_COUNT_LOCKS 1
#endif

namespace {
thread_local bool t_mixer = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_locks{0};
}  // namespace

#if QM_COUNT_ALLOCATIONS
void* operator new(std::size_t n) {
  if (t_mixer) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (t_mixer) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p && t_mixer) g_frees.fetch_add(1);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  if (p && t_mixer) g_frees.fetch_add(1);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p && t_mixer) g_frees.fetch_add(1);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  if (p && t_mixer) g_frees.fetch_add(1);
  std::free(p);
}
#endif

#if QM_COUNT_LOCKS
namespace {
using MutexLockFn = int (*)(pthread_mutex_t*);
std::atomic<MutexLockFn> g_real_mutex_lock{nullptr};
}  // namespace

// Every waiting lock of std::mutex and std::recursive_mutex in this binary
// passes here; try_lock does not.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (t_mixer) g_locks.fetch_add(1);
  MutexLockFn real = g_real_mutex_lock.load(std::memory_order_relaxed);
  if (!real) {
    real = reinterpret_cast<MutexLockFn>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_mutex_lock.store(real, std::memory_order_relaxed);
  }
  return real(mutex);
}
#endif

namespace {

using namespace voice_test;

struct MixerCounts {
  long allocations, frees, locks;
};

// Runs `blocks` calls of `process` on a thread marked as the mixer, one per
// 0.5 ms, while `control` runs on this thread.
template <typename Process, typename Control>
MixerCounts RunMixer(int blocks, Process process, Control control) {
  g_allocations = 0;
  g_frees = 0;
  g_locks = 0;
  std::atomic<bool> done{false};
  std::vector<float> in = Block(0.5f), out(kBlock);
  std::thread mixer([&] {
    t_mixer = true;
    for (int i = 0; i < blocks; ++i) {
      process(in.data(), out.data());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    t_mixer = false;
    done = true;
  });
  while (!done) control();
  mixer.join();
  return {g_allocations.load(), g_frees.load(), g_locks.load()};
}

void ExpectClean(const MixerCounts& c) {
  if (QM_COUNT_ALLOCATIONS) {
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
  }
  if (QM_COUNT_LOCKS) {
    EXPECT_EQ(c.locks, 0);
  }
}

TEST(VoiceRealtime, HooksCountOnTheMarkedThread) {
  // The counters see what they are meant to see, so zero means something.
  const MixerCounts c = RunMixer(
      1,
      [](const float*, float*) {
        static int* volatile sink = nullptr;
        std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        sink = new int(1);
        delete sink;
      },
      [] { std::this_thread::yield(); });
  if (QM_COUNT_ALLOCATIONS) {
    EXPECT_EQ(c.allocations, 1);
    EXPECT_EQ(c.frees, 1);
  }
  if (QM_COUNT_LOCKS) {
    EXPECT_EQ(c.locks, 1);
  }
}

TEST(VoiceRealtime, AiVoiceProcess) {
  fake_conv::Reset();
  fake_conv::SetLogging(false);
  auto queue = eu_make<CallbackMsgQueue>();
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue), 0u);
  ASSERT_EQ(voice.SetVoice(u"m", u"h", 1, 40000, 4), 0u);
  ASSERT_EQ(voice.Start(u"param", u""), 0u);
  ASSERT_TRUE(WaitUntil([&] { return voice.IsRunning(); }));

  std::atomic<int> converted{0};
  int round = 0;
  const MixerCounts c = RunMixer(
      3000,
      [&](const float* in, float* out) {
        voice.Process(in, out);
        if (out[0] != 0.0f) converted.fetch_add(1);
      },
      [&] {
        // Re-chunk, change the model, re-pitch: the buffers are replaced
        // under the mixer.
        switch (round++ % 3) {
          case 0: voice.AdjustParam(0, 0.02f * static_cast<float>(1 + round % 4)); break;
          case 1: voice.SetVoice(u"m", u"h", 1, 40000, round % 2 ? 2 : 4); break;
          default: voice.SetPitch(round % 5); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  ExpectClean(c);
  EXPECT_GT(converted.load(), 0);
  EXPECT_GT(fake_conv::ProcessCalls(), 0);
}

TEST(VoiceRealtime, VstServiceVoiceProcess) {
  fake_vst::Reset();
  fake_vst::SetLogging(false);
  auto queue = eu_make<CallbackMsgQueue>();
  VstServiceVoice voice;
  ASSERT_EQ(voice.Init(queue), 0u);
  ASSERT_EQ(voice.Start(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return voice.IsRunning(); }));
  voice.SetActive(true);

  auto light = eu_make<VoiceRecord>();
  light->entries.resize(1);
  auto heavy = eu_make<VoiceRecord>();
  heavy->entries.resize(1);
  qm::platform::CopyToFixed(heavy->entries[0].file, u"AutoTuneEvo.dll");

  std::atomic<int> processed{0};
  int round = 0;
  const MixerCounts c = RunMixer(
      3000,
      [&](const float* in, float* out) {
        voice.Process(in, out);
        if (out[0] == 0.25f) processed.fetch_add(1);
      },
      [&] {
        // Voice switches (silence, flush), cleared buffers, a slow
        // exchange now and then (repeats, then input).
        switch (round++ % 4) {
          case 0: voice.SetVoice(round % 8 ? light : heavy, true); break;
          case 1: voice.ClearBuffers(); break;
          case 2: fake_vst::SetDelay("ProcAudioBuffer", round % 3 ? 0 : 30); break;
          default: voice.SetVoiceChangeActive(round % 2 == 0); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  ExpectClean(c);
  EXPECT_GT(processed.load(), 0);
  float* none = nullptr;
  std::vector<float> in = Block(0.5f);
  g_allocations = 0;
  t_mixer = true;
  const EngineResultCode failed = voice.Process(in.data(), none);  // the failure note too
  t_mixer = false;
  EXPECT_NE(failed, 0u);
  if (QM_COUNT_ALLOCATIONS) {
    EXPECT_EQ(g_allocations.load(), 0);
  }
}

// Two mixer threads on one voice: a call that finds the other inside fails
// at once and leaves its block alone; nothing else is shared unsafely (the
// thread sanitizer build checks that).
TEST(VoiceRealtime, SecondCallerFailsWithoutWaiting) {
  fake_conv::Reset();
  fake_conv::SetLogging(false);
  fake_vst::Reset();
  fake_vst::SetLogging(false);
  auto queue = eu_make<CallbackMsgQueue>();
  VvcVoice ai;
  ASSERT_EQ(ai.Init(960, 9, queue), 0u);
  ASSERT_EQ(ai.SetVoice(u"m", u"h", 1, 40000, 4), 0u);
  ASSERT_EQ(ai.Start(u"param", u""), 0u);
  VstServiceVoice vst;
  ASSERT_EQ(vst.Init(queue), 0u);
  ASSERT_EQ(vst.Start(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return ai.IsRunning() && vst.IsRunning(); }));
  vst.SetActive(true);

  std::atomic<int> refused{0}, wrong{0};
  auto mixer = [&] {
    std::vector<float> in = Block(0.5f), out(kBlock);
    for (int i = 0; i < 3000; ++i) {
      for (int which = 0; which < 2; ++which) {
        std::fill(out.begin(), out.end(), -1.0f);
        const EngineResultCode r = which ? vst.Process(in.data(), out.data()) : ai.Process(in.data(), out.data());
        if (r == 0) continue;
        refused.fetch_add(1);
        if (ResultKind(r) != EngineResultKind::FAIL || !AllEqual(out, -1.0f)) wrong.fetch_add(1);
      }
    }
  };
  std::thread a(mixer), b(mixer);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  std::printf("calls refused while the other mixer was inside: %d of 12000\n", refused.load());
}

TEST(VoiceRealtime, PlayerInputPath) {
  // The player's input block with noise reduction, the AI voice and its
  // gate, and the VST route, while control threads switch voice change,
  // noise reduction and the route.
  fake_conv::Reset();
  fake_vst::Reset();
  qm::testkit::ScratchDir scratch;
  qmtest::UseTestBackend(scratch, {"output = Speakers (Test)", "speed = fast"});
  ::setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", scratch.path().c_str(), 1);
  ::setenv("QUILLMERE_DESK_MATERIALS_DIR", scratch.path().c_str(), 1);
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("tone.wav"), qmtest::Sine(440, 0.3, 48000, 0.5), 48000, 1));
  auto queue = eu_make<CallbackMsgQueue>();
  auto service = eu_make<VstServiceVoice>();
  ASSERT_EQ(service->Init(queue), 0u);
  sound_test::TestPlayer player;
  ASSERT_EQ(player.Init(), 0u);
  ASSERT_EQ(player.CreateSound(qm::platform::WideFromUtf8(scratch.File("tone.wav"))), 0u);
  player.DetachInput();
  player.SetVstService(service);
  ASSERT_EQ(player.StartVstService(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return service->IsRunning(); }));
  auto voice = eu_make<VoiceRecord>();
  VCVST entry;
  entry.type = 40;
  voice->entries.push_back(entry);
  ASSERT_EQ(player.SetVoice(voice), 0u);
  ASSERT_TRUE(player.IsVstRouteActive());
  VvcVoice& ai = player.AiVoice();
  ASSERT_EQ(ai.Init(960, 9, queue), 0u);
  ASSERT_EQ(ai.SetVoice(u"m", u"h", 1, 40000, 4), 0u);
  ASSERT_EQ(ai.Start(u"param", u""), 0u);
  ASSERT_TRUE(WaitUntil([&] { return ai.IsRunning(); }));

  int step = 0;
  const MixerCounts c = RunMixer(
      2000,
      [&](const float* in, float* out) { player.DspMicphoneInput(1, in, out, 960); },
      [&] {
        ++step;
        player.SetAiMode(step % 4 < 2);
        ai.SetVoiceSelected(step % 3 != 0);
        player.SetEnableVoiceChange(step % 5 != 0, true);
        player.SetNoiseReduction(step % 5);
        player.RefreshVstServiceRoute();
        player.WriteInputNotes();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
  ExpectClean(c);
  player.StopVstService();
  ai.Release();
}

}  // namespace
