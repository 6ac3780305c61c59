// The noise path on the audio thread: Process takes no lock and allocates
// and frees nothing, also while control threads rebuild the profile sets and
// turn DeepFilterNet on and off; replaced sets (and the DeepFilterNet state)
// are freed on control threads, never under a running Process.
#include "NoiseReductionManager.h"

#include "TestSupport.h"
#include "noise_test_support.h"
#include "signal_probe.h"
#include "testkit/AllocationHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <thread>

// The allocation and lock hooks (testkit_alloc) count on the thread under
// test; under the sanitizers, which bring their own, nothing is checked.
constexpr bool kHooks = qm::testkit::kCountsMalloc;

// DeepFilterNet, watched: which thread frees a state, and a gate that can
// hold a frame's processing (and so a running Process) until let go.
namespace {

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
// Resolved before main, so no lookup runs on the thread under test.
const auto g_df_free = Next<void (*)(DFState*)>("df_free");
const auto g_df_process_frame = Next<float (*)(DFState*, float*, float*)>("df_process_frame");

std::atomic<int> g_df_freed{0};
std::atomic<std::thread::id> g_df_freed_on{};
std::atomic<std::thread::id> g_audio_thread{};
std::atomic<int> g_df_freed_on_audio{0};
std::atomic<long> g_df_frames{0};

class Gate {
 public:
  void Hold() { armed_.store(true); }
  void Pass() {
    if (!armed_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(m_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !armed_.load(); });
  }
  bool WaitInside() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_; });
  }
  void LetGo() {
    std::lock_guard lock(m_);
    armed_.store(false);
    cv_.notify_all();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool inside_ = false;
};
Gate g_gate;

}  // namespace

extern "C" void df_free(DFState* st) {
  if (st) {
    g_df_freed.fetch_add(1);
    g_df_freed_on.store(std::this_thread::get_id());
    if (std::this_thread::get_id() == g_audio_thread.load()) g_df_freed_on_audio.fetch_add(1);
  }
  g_df_free(st);
}

extern "C" float df_process_frame(DFState* st, float* input, float* output) {
  g_df_frames.fetch_add(1, std::memory_order_relaxed);
  g_gate.Pass();
  return g_df_process_frame(st, input, output);
}

namespace {

using noise_test::CaptureStdout;
using noise_test::ScratchDir;
using qm::probe::NoisyTone;

constexpr uint32_t kCallback = qm::dsp::kBlockFrames;
constexpr int32_t kDeepFilterProfile = 2;

// One profile per engine: legacy suppressor (0, 4), voxclean module (1),
// DeepFilterNet (2), a copy with gain (3).
const char kConfig[] = R"({"webrtc": {
  "none":   {"webrtc_version": 1, "ns_level": 2},
  "normal": {"webrtc_version": 2, "ns_enable": true, "agc2_enable": true, "high_pass_filter_enable": true},
  "vvc":    {"webrtc_version": 10},
  "qrtvc":  {"webrtc_version": 3, "fixed_gain_pre": 2},
  "b2":     {"webrtc_version": 1, "ns_level": 0}}})";

class NoiseRealtime : public testing::Test {
 protected:
  void SetUp() override {
    noise_test::WriteText(config(), kConfig);
    g_df_freed.store(0);
    g_df_freed_on_audio.store(0);
    qm::testkit::ResetCounts();
    g_audio_thread.store({});
  }
  std::string config() const { return dir_.File("ai_config.json"); }
  static void Quietly(const std::function<void()>& fn) { CaptureStdout(fn); }

  ScratchDir dir_;
};

bool AllFinite(const std::vector<float>& x) {
  for (float v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

// Process on one thread, every profile in turn (and two outside 0..4), while
// this thread rebuilds the sets, toggles DeepFilterNet and moves the level
// holder. Under the sanitizers this is the race and use-after-free check.
TEST_F(NoiseRealtime, ProcessIsLockAndAllocationFreeWhileSetsAreReplaced) {
  NoiseReductionManager m(config());
  Quietly([&] {
    m.Build(qm::dsp::kEngineFormat);
    m.SetDeepFilterEnabled(true);
  });
  NoisyTone sig(qm::probe::kRate * 2);
  const int32_t profiles[] = {0, 1, 2, 3, 4, 5, -1};

  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  bool finite = true;
  bool hooks_live = false;
  std::thread audio([&] {
    g_audio_thread.store(std::this_thread::get_id());
    if (kHooks) {  // the hooks see this thread's calls
      std::mutex probe;
      qm::testkit::CountOnThisThread(true);
      probe.lock();
      probe.unlock();
      void* volatile block = std::malloc(16);  // volatile: the pair is not elided
      std::free(block);
      qm::testkit::CountOnThisThread(false);
      const qm::testkit::AllocationCounts seen = qm::testkit::Counts();
      qm::testkit::ResetCounts();
      hooks_live = seen.locks == 1 && seen.mallocs == 1 && seen.frees == 1;
    }
    std::vector<float> out(kCallback);
    size_t at = 0;
    while (!stop.load()) {
      for (int32_t profile : profiles) {
        qm::testkit::CountOnThisThread(true);
        m.Process(&sig.mix[at], out.data(), kCallback, profile);
        qm::testkit::CountOnThisThread(false);
        finite = finite && AllFinite(out);
        calls.fetch_add(1);
      }
      at = (at + kCallback) % (sig.mix.size() - kCallback);
    }
  });
  // Each set's modules and suppressors get their first blocks while the
  // control side goes on.
  for (int round = 0; round < 30; ++round) {
    const long before = calls.load();
    Quietly([&] {
      if (round % 3 == 0) m.Build(qm::dsp::kEngineFormat);
      m.SetDeepFilterEnabled(round % 2 == 0);
    });
    m.LevelHolder().SetLevel(round % 5);
    while (calls.load() < before + 14) std::this_thread::yield();
  }
  stop.store(true);
  audio.join();

  EXPECT_TRUE(finite);
  EXPECT_EQ(g_df_freed_on_audio.load(), 0);
  if (kHooks) {  // not counted under the sanitizers
    EXPECT_EQ(qm::testkit::Counts().mallocs, 0);
    EXPECT_EQ(qm::testkit::Counts().frees, 0);
    EXPECT_TRUE(hooks_live);
    EXPECT_EQ(qm::testkit::Counts().locks, 0);
  }
}

// Without a retirer, a set replaced while a Process still reads it lives on
// until a later control call sees no Process running.
TEST_F(NoiseRealtime, ReplacedSetOutlivesTheProcessReadingIt) {
  auto m = std::make_unique<NoiseReductionManager>(config());
  Quietly([&] {
    m->Build(qm::dsp::kEngineFormat);
    m->SetDeepFilterEnabled(true);
  });
  NoisyTone sig(kCallback);
  std::vector<float> out(kCallback);
  g_gate.Hold();
  std::thread audio([&] { m->Process(sig.mix.data(), out.data(), kCallback, kDeepFilterProfile); });
  ASSERT_TRUE(g_gate.WaitInside());

  m->SetDeepFilterEnabled(false);
  Quietly([&] { m->Build(qm::dsp::kEngineFormat); });
  EXPECT_EQ(g_df_freed.load(), 0);

  g_gate.LetGo();
  audio.join();
  m->SetDeepFilterEnabled(false);
  EXPECT_EQ(g_df_freed.load(), 1);
  EXPECT_EQ(g_df_freed_on.load(), std::this_thread::get_id());
  // The manager's own sets go with it.
  Quietly([&] { m->SetDeepFilterEnabled(true); });
  m.reset();
  EXPECT_EQ(g_df_freed.load(), 2);
}

// DeepFilterNet turned off while the audio system's mixer runs it: the state
// is freed on a control thread, with the system's retirement list and with
// the manager's own.
struct MixerCase {
  const char* name;
  bool system_retires;
};

class NoiseOnTheMixer : public NoiseRealtime, public testing::WithParamInterface<MixerCase> {
 protected:
  // A custom DSP that runs channel 0 through the manager's DeepFilterNet
  // profile and writes it to every channel.
  struct Unit {
    NoiseReductionManager* manager = nullptr;
    std::vector<float> mono = std::vector<float>(qm::dsp::kBlockFrames);
    std::atomic<long> blocks{0};
    static qmaudio::Result Read(qmaudio::DspState* state, float* in, float* out, unsigned length, int channels,
                                int*) {
      void* ud = nullptr;
      state->instance->getUserData(&ud);
      auto* u = static_cast<Unit*>(ud);
      g_audio_thread.store(std::this_thread::get_id());
      const unsigned frames = std::min<unsigned>(length, unsigned(u->mono.size()));
      for (unsigned f = 0; f < frames; ++f) u->mono[f] = in[f * unsigned(channels)];
      qm::testkit::CountOnThisThread(true);
      u->manager->Process(u->mono.data(), u->mono.data(), frames, kDeepFilterProfile);
      qm::testkit::CountOnThisThread(false);
      for (unsigned f = 0; f < length; ++f)
        for (int c = 0; c < channels; ++c) out[f * unsigned(channels) + unsigned(c)] = f < frames ? u->mono[f] : 0.0f;
      u->blocks.fetch_add(1);
      return qmaudio::Result::Ok;
    }
  };
};

TEST_P(NoiseOnTheMixer, DeepFilterTurnedOffIsFreedOffTheMixerThread) {
  qmtest::ScratchDir scratch;
  qmtest::UseTestBackend(scratch, {"output = Speakers (Test)"});
  qmaudio::System* sys = qmtest::MakeSystem();
  ASSERT_NE(sys, nullptr);
  NoiseReductionManager::Retirer retirer;
  if (GetParam().system_retires) retirer = [sys](std::shared_ptr<void> set) { sys->retire(std::move(set)); };
  auto m = std::make_unique<NoiseReductionManager>(config(), retirer);
  Quietly([&] {
    m->Build(qm::dsp::kEngineFormat);
    m->SetDeepFilterEnabled(true);
  });

  Unit unit;
  unit.manager = m.get();
  qmaudio::DspDescription d;
  d.read = &Unit::Read;
  d.userData = &unit;
  qmaudio::DSP* dsp = nullptr;
  qmaudio::ChannelGroup* master = nullptr;
  ASSERT_EQ(sys->getMasterChannelGroup(&master), qmaudio::Result::Ok);
  ASSERT_EQ(sys->createDSP(&d, &dsp), qmaudio::Result::Ok);
  ASSERT_EQ(master->addDSP(qmaudio::DspHead, dsp), qmaudio::Result::Ok);

  auto waitFor = [](const std::function<bool()>& done, const std::function<void()>& step = {}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (step) step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  const long frames = g_df_frames.load();
  ASSERT_TRUE(waitFor([&] { return g_df_frames.load() > frames + 8; }));  // the mixer runs it

  m->SetDeepFilterEnabled(false);
  // Freed by the system's update, or by the manager's next control call.
  ASSERT_TRUE(waitFor([&] { return g_df_freed.load() == 1; },
                      [&] { GetParam().system_retires ? (void)sys->update() : m->SetDeepFilterEnabled(false); }));
  EXPECT_EQ(g_df_freed_on.load(), std::this_thread::get_id());
  EXPECT_EQ(g_df_freed_on_audio.load(), 0);
  const long blocks = unit.blocks.load();
  ASSERT_TRUE(waitFor([&] { return unit.blocks.load() > blocks + 4; }));  // audio goes on, copied

  EXPECT_EQ(dsp->release(), qmaudio::Result::Ok);
  m.reset();
  sys->release();
  EXPECT_EQ(g_df_freed.load(), 1);
  if (kHooks) {  // not counted under the sanitizers
    EXPECT_EQ(qm::testkit::Counts().mallocs, 0);
    EXPECT_EQ(qm::testkit::Counts().frees, 0);
    EXPECT_EQ(qm::testkit::Counts().locks, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Retirers, NoiseOnTheMixer,
                         testing::Values(MixerCase{"SystemRetire", true}, MixerCase{"ManagerOwn", false}),
                         [](const testing::TestParamInfo<MixerCase>& info) { return info.param.name; });

}  // namespace
