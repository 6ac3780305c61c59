// The real-time chain on the audio core's scripted backend (a WAV file as the
// microphone, the speaker captured to WAV, the MicClient double as the
// virtual microphone), and without any sound server.
#include "RealtimeChanger.h"

#include "FakeConvBridge.h"
#include "FakeMicClient.h"
#include "TestSupport.h"
#include "platform/Text.h"
#include "realtime_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

using qmaudio::Result;
using namespace realtime_test;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlockSamples = 2 * 960;
// The voice an octave up: 220 Hz in, 440 Hz out, give or take the drift
// control's 2 % on the capture channel (the fast backend keeps it busy).
constexpr double kVoiceHz = 440.0, kVoiceTolerance = 12.0;
// The engine's input path levels a steady tone (its gain control); "the
// voice is there" means well above digital silence.
constexpr double kHeardDb = -60.0;

// How many samples differ between the speaker and the feed from the first
// sound of each on, and how many were compared.
std::pair<std::size_t, std::size_t> Difference(const std::vector<float>& speaker, const std::vector<float>& feed) {
  const std::size_t s0 = qmtest::FirstNonSilent(speaker), f0 = qmtest::FirstNonSilent(feed);
  std::size_t differ = 0, n = 0;
  for (; f0 + n < feed.size() && s0 + n < speaker.size(); ++n)
    differ += std::fabs(speaker[s0 + n] - feed[f0 + n]) > 1e-6f;
  return {differ, n};
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_mic::Reset();
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("voice.wav"), qmtest::Sine(220, 0.3, kRate, 2.0), kRate, 1));
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("scene.wav"), qmtest::Sine(1000, 0.3, kRate, 1.0), kRate, 1));
    UseEngineFolders(scratch_, QM_LIBRARY_DIR);
  }
  void UseBackend(const std::string& speed, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines = {"output = Speakers (Test)",
                                      "output = Headphones (Test)",
                                      "output = NoSound Driver",
                                      "output = NoSound Driver 2",
                                      "input = Mic (Test) | wav \"" + scratch_.File("voice.wav") + "\" loop",
                                      "input = Monitor of Speakers [loopback] | silence",
                                      "input = Microphone (QUILLMERE VIRTUAL DEVICE) | silence",
                                      "capture = " + scratch_.path(),
                                      "speed = " + speed};
    lines.insert(lines.end(), extra.begin(), extra.end());
    qmtest::UseTestBackend(scratch_, lines);
  }
  // Blocks the virtual microphone received so far.
  static long Blocks() { return fake_mic::Writes(); }
  static bool WaitBlocks(long n) { return WaitUntil([&] { return Blocks() >= n; }); }

  qm::testkit::ScratchDir scratch_;
};

std::uint64_t TestId(const std::string& name) {
  const qm::platform::Guid g = qm::platform::GuidFromKey("test:" + name);
  return qm::platform::Crc64Guid(&g);
}

TEST_F(ChainTest, DeviceListsAndTheStoredChoice) {
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  const auto speakers = chain->Speakers();
  const auto mics = chain->Micphones();
  // Entry 0 first in both; "NoSound Driver" itself and loopback sources left
  // out; a name that merely contains "NoSound Driver" stays; the virtual
  // device (in capitals) kept apart.
  ASSERT_EQ(speakers.size(), 4u);
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(speakers[0].get(), mics[0].get());
  EXPECT_EQ(speakers[0]->id, 0u);
  EXPECT_EQ(speakers[0]->driver_index, -1);
  struct Want {
    eu_ptr<AudioDeviceInfo> got;
    std::string name;
    int index;
  } wants[] = {{speakers[1], "Speakers (Test)", 0},
               {speakers[2], "Headphones (Test)", 1},
               {speakers[3], "NoSound Driver 2", 3},
               {mics[1], "Mic (Test)", 0},
               {chain->VirtualMicphone(), "Microphone (QUILLMERE VIRTUAL DEVICE)", 2}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(w.got);
    EXPECT_EQ(qm::platform::WideToUtf8(qm::platform::FixedView(w.got->name)), w.name);
    EXPECT_EQ(w.got->id, TestId(w.name));
    EXPECT_EQ(w.got->driver_index, w.index);
  }
  EXPECT_EQ(mics[1]->system_rate, kRate);
  EXPECT_EQ(mics[1]->channels, 1);
  // Nothing stored: the first real devices are chosen and written.
  EXPECT_EQ(chain->MicphoneId(), TestId("Mic (Test)"));
  EXPECT_EQ(chain->SpeakerId(), TestId("Speakers (Test)"));
  EXPECT_EQ(chain->Settings()->GetMicphone(), TestId("Mic (Test)"));
  EXPECT_EQ(chain->Settings()->GetSpeaker(), TestId("Speakers (Test)"));
  EXPECT_TRUE(chain->IsOpen());
  EXPECT_TRUE(chain->RecordThreadRunning());
  EXPECT_EQ(fake_mic::FormatChannels(), 2);
  EXPECT_EQ(fake_mic::FormatRate(), kRate);

  // Choosing entry 0 closes the chain and stores 0; a stored device that is
  // no longer listed opens nothing and stays stored.
  ASSERT_EQ(chain->SetMicphone(mics[0]), 0u);
  EXPECT_FALSE(chain->IsOpen());
  EXPECT_FALSE(chain->RecordThreadRunning());
  EXPECT_EQ(chain->Settings()->GetMicphone(), 0u);
  chain->Settings()->SetSpeaker(12345);
  chain->Settings()->SetMicphone(TestId("Mic (Test)"));
  chain->Reopen();
  EXPECT_EQ(chain->SpeakerId(), 0u);
  EXPECT_FALSE(chain->IsOpen());
  EXPECT_EQ(chain->Settings()->GetSpeaker(), 12345u);
}

TEST_F(ChainTest, HearSelfDecidesWhatTheSpeakerGetsAndTheFeedStartsWithTheFirstVoice) {
  UseBackend("fast");
  // Serial 1: hear-self on; serial 2: off.
  for (bool hear : {true, false}) {
    SCOPED_TRACE(hear ? "hear-self on" : "hear-self off");
    fake_mic::Reset();
    auto chain = MakeChain();
    chain->SetHearSelf(hear);
    ASSERT_EQ(chain->Init(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return chain->DriftState().cycles > 20; }));
    EXPECT_EQ(Blocks(), 0);  // no voice yet: the feed is off
    ASSERT_EQ(chain->SetVoice(OctaveUpVoice(100.0f)), 0u);
    ASSERT_EQ(chain->SetVoiceVolume(100.0f), 0u);
    EXPECT_TRUE(chain->CustomDspsEnabled());
    ASSERT_TRUE(WaitBlocks(250));
    EXPECT_EQ(fake_mic::FirstCount(), int(kBlockSamples));
    EXPECT_EQ(fake_mic::LastCount(), int(kBlockSamples));
    // The feed carries the processed voice (an octave up) either way.
    const std::vector<float> feed = Left(fake_mic::Samples());
    chain->ReleaseChain();
    const std::vector<float> tail = Slice(feed, feed.size() - kRate / 2, kRate / 2);
    EXPECT_NEAR(qmtest::PeakFrequency(tail, kRate), kVoiceHz, kVoiceTolerance);
    EXPECT_GT(qmtest::RmsDb(tail), kHeardDb);
    // The speaker has it only with hear-self on: the same as the feed's
    // last half second before its own end (a release pauses the voice).
    const std::vector<float> speaker = CaptureLeft(scratch_.path(), "Speakers__Test_", hear ? 0 : 1);
    ASSERT_GT(speaker.size(), std::size_t(2 * kRate));
    if (hear) {
      std::size_t end = speaker.size();
      while (end > 0 && std::fabs(speaker[end - 1]) <= 1e-6f) --end;
      ASSERT_GT(end, std::size_t(kRate));
      const std::vector<float> heard = Slice(speaker, end - 3 * kRate / 4, kRate / 2);
      const std::vector<float> fed = Slice(feed, feed.size() - 3 * kRate / 4, kRate / 2);
      EXPECT_NEAR(qmtest::PeakFrequency(heard, kRate), kVoiceHz, kVoiceTolerance);
      EXPECT_NEAR(qmtest::RmsDb(heard), qmtest::RmsDb(fed), 1.5);
    } else {
      std::size_t sounding = 0;
      for (float v : speaker) sounding += std::fabs(v) > 1e-6f;
      EXPECT_EQ(sounding, 0u) << "of " << speaker.size();

    }
  }
}

TEST_F(ChainTest, MuteAndDisableSilenceBothOutputs) {
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice(100.0f)), 0u);
  ASSERT_EQ(chain->SetVoiceVolume(100.0f), 0u);
  ASSERT_TRUE(WaitBlocks(100));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "disabled" : "muted");
    ASSERT_EQ(round ? chain->SetEnableMicphone(false, true) : chain->SetMuteMicphone(true), 0u);
    const long from = Blocks() + 2;  // a block in flight may still carry voice
    ASSERT_TRUE(WaitBlocks(from + 100));
    const std::vector<float> feed = fake_mic::Samples();
    EXPECT_LT(qm::testkit::Peak(Slice(feed, std::size_t(from) * kBlockSamples, 100 * kBlockSamples)), 1e-6f);
    ASSERT_EQ(round ? chain->SetEnableMicphone(true, true) : chain->SetMuteMicphone(false), 0u);
    const long back = Blocks() + 50;  // the voice chain's delay passes
    ASSERT_TRUE(WaitBlocks(back + 50));
    EXPECT_GT(qmtest::RmsDb(Slice(fake_mic::Samples(), std::size_t(back) * kBlockSamples, 50 * kBlockSamples)),
              kHeardDb);
  }
  // The speaker (hear-self on) is the feed throughout, muted stretches too.
  chain->ReleaseChain();
  const auto [differ, compared] =
      Difference(CaptureLeft(scratch_.path(), "Speakers__Test_", 0), Left(fake_mic::Samples()));
  EXPECT_GT(compared, std::size_t(300 * 960));
  EXPECT_EQ(differ, 0u);
}

TEST_F(ChainTest, SceneVolumeAndVoiceChangeMute) {
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetScene(qm::platform::WideFromUtf8(scratch_.File("scene.wav"))), 0u);
  ASSERT_TRUE(chain->ScenePlaying());
  float volume = 0;
  ASSERT_EQ(chain->SceneChannel()->getVolume(&volume), Result::Ok);
  EXPECT_FLOAT_EQ(volume, 0.5f);
  ASSERT_EQ(chain->SetSceneVolume(60.0f), 0u);
  ASSERT_EQ(chain->SceneChannel()->getVolume(&volume), Result::Ok);
  EXPECT_FLOAT_EQ(volume, 0.3f);
  bool mute = true;
  ASSERT_EQ(chain->SceneChannel()->getMute(&mute), Result::Ok);
  EXPECT_FALSE(mute);
  ASSERT_EQ(chain->SetEnableVoiceChange(false, true), 0u);
  ASSERT_EQ(chain->SceneChannel()->getMute(&mute), Result::Ok);
  EXPECT_TRUE(mute);
  ASSERT_EQ(chain->SetEnableVoiceChange(true, true), 0u);

  // Hear-self off: the scene reaches the virtual microphone, not the
  // speaker (it lives in "voice-control").
  chain->SetHearSelf(false);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice(100.0f)), 0u);  // voice volume 0: only the scene
  ASSERT_TRUE(WaitBlocks(60));
  const std::vector<float> feed = Left(fake_mic::Samples());
  const std::vector<float> tail = Slice(feed, feed.size() - kRate / 2, kRate / 2);
  EXPECT_NEAR(qmtest::PeakFrequency(tail, kRate), 1000.0, 8.0);
  EXPECT_NEAR(qmtest::RmsDb(tail), qm::testkit::AmplitudeDb(0.3 * 0.3 / std::sqrt(2.0)), 1.0);

  // A scene that cannot be made is not left marked as playing; an empty
  // path removes the scene.
  EXPECT_EQ(ResultKind(chain->SetScene(u"/nonexistent/scene.wav")), EngineResultKind::FMOD_FAILED);
  EXPECT_FALSE(chain->ScenePlaying());
  EXPECT_EQ(chain->SceneChannel(), nullptr);
  ASSERT_EQ(chain->SetScene(qm::platform::WideFromUtf8(scratch_.File("scene.wav"))), 0u);
  ASSERT_EQ(chain->SetScene(u""), 0u);
  EXPECT_FALSE(chain->ScenePlaying());
}

TEST_F(ChainTest, TheFeedIsLimitedTheSpeakerIsNot) {
  // A full-scale scene at 400 %: peaks of 2.0 in the mix.
  ASSERT_TRUE(qmtest::WriteWav(scratch_.File("loud.wav"), qmtest::Sine(1000, 1.0, kRate, 1.0), kRate, 1));
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice()), 0u);  // the feed on; the voice at volume 0
  ASSERT_EQ(chain->SetScene(qm::platform::WideFromUtf8(scratch_.File("loud.wav"))), 0u);
  ASSERT_EQ(chain->SetSceneVolume(400.0f), 0u);
  const long from = Blocks() + 5;
  ASSERT_TRUE(WaitBlocks(from + 100));
  const std::vector<float> feed = Slice(fake_mic::Samples(), std::size_t(from) * kBlockSamples, 100 * kBlockSamples);
  EXPECT_LE(qm::testkit::Peak(feed), 0.891 + 1e-6);
  EXPECT_GT(qm::testkit::Peak(feed), 0.85);
  // 0.891 / 2.0 at each peak, a little recovery between them.
  EXPECT_NEAR(chain->LimiterGain(), 0.4455, 0.01);
  chain->ReleaseChain();
  const std::vector<float> speaker = CaptureLeft(scratch_.path(), "Speakers__Test_", 0);
  EXPECT_NEAR(qm::testkit::Peak(speaker), 2.0, 0.01);
}

// The voice-mute group, found by name under "voice-control".
qmaudio::ChannelGroup* MuteGroup(RealtimeChanger& chain) {
  qmaudio::ChannelGroup* master = nullptr;
  chain.GetSystem()->getMasterChannelGroup(&master);
  int n = 0;
  master->getNumGroups(&n);
  for (int i = 0; i < n; ++i) {
    qmaudio::ChannelGroup* g = nullptr;
    master->getGroup(i, &g);
    char name[64] = {};
    g->getName(name, sizeof name);
    if (std::string(name) != RealtimeChanger::kVoiceGroupName) continue;
    qmaudio::ChannelGroup* inner = nullptr;
    g->getGroup(0, &inner);
    return inner;
  }
  return nullptr;
}

TEST_F(ChainTest, ModesSetTheMicrophoneHearSelfAndVoiceChange) {
  UseBackend("fast");
  auto chain = MakeChain();
  chain->SetHearSelf(false);
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice(100.0f)), 0u);
  qmaudio::DSP* rovee = chain->CachedDsp(40);
  ASSERT_NE(rovee, nullptr);
  qmaudio::ChannelGroup* group = MuteGroup(*chain);
  ASSERT_NE(group, nullptr);
  struct Case {
    std::uint32_t mode;
    bool group_muted, hear_active, effects_bypassed;
  } cases[] = {
      {1, true, false, true},    // file playback: the microphone group muted, voice change off
      {0, false, false, false},  // back: the stored switches
      {2, false, false, true},
      {4, false, true, true},
      {0, false, false, false},
      {3, false, true, false},
      {6, false, true, false},   // stored, nothing else changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    chain->SetMode(c.mode);
    EXPECT_EQ(chain->Mode(), c.mode);
    bool muted = !c.group_muted, bypass = !c.effects_bypassed;
    ASSERT_EQ(group->getMute(&muted), Result::Ok);
    ASSERT_EQ(rovee->getBypass(&bypass), Result::Ok);
    EXPECT_EQ(muted, c.group_muted);
    EXPECT_EQ(bypass, c.effects_bypassed);
    EXPECT_EQ(chain->HearSelfActive(), c.hear_active);
    EXPECT_TRUE(chain->GetEnableVoiceChange());  // modes never store it
  }
}

TEST_F(ChainTest, DriftControlHoldsFiftyMilliseconds) {
  // Real-time pacing, a microphone at 48 and at 44.1 kHz.
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    UseBackend("realtime", {"input = Mic 44 | sine 300 0.3 rate=44100"});
    auto chain = MakeChain();
    if (rate == 44100) chain->Settings()->SetMicphone(TestId("Mic 44"));
    ASSERT_EQ(chain->Init(), 0u);
    const std::int32_t target = rate * 50 / 1000, tol = rate / 1000;
    // Settled once the estimate stays in the dead band with the channel
    // back at its own rate for half a second.
    int inside = 0;
    const bool settled = WaitUntil(
        [&] {
          const RealtimeChanger::Drift d = chain->DriftState();
          const bool in = std::abs(d.estimate - target) <= tol && d.frequency == float(rate);
          inside = in ? inside + 1 : 0;
          return inside >= 50;
        },
        std::chrono::seconds(15));
    const RealtimeChanger::Drift d = chain->DriftState();
    EXPECT_TRUE(settled) << "estimate " << d.estimate << ", frequency " << d.frequency;
    EXPECT_EQ(d.target, target);
    EXPECT_NEAR(d.estimate, target, tol);
  }
}

TEST_F(ChainTest, DeviceSwitchKeepsTheFeedAndTheVoice) {
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice(100.0f)), 0u);
  ASSERT_EQ(chain->SetVoiceVolume(100.0f), 0u);
  ASSERT_TRUE(WaitBlocks(50));
  ASSERT_EQ(chain->SetSpeaker(Named(chain->Speakers(), u"Headphones (Test)")), 0u);
  EXPECT_EQ(chain->Settings()->GetSpeaker(), TestId("Headphones (Test)"));
  EXPECT_TRUE(chain->CustomDspsEnabled());
  const long from = Blocks();
  ASSERT_TRUE(WaitBlocks(from + 150));
  const std::vector<float> feed = Left(fake_mic::Samples());
  const std::vector<float> tail = Slice(feed, feed.size() - kRate, kRate);
  EXPECT_NEAR(qmtest::PeakFrequency(tail, kRate), kVoiceHz, kVoiceTolerance);   // still the voice, an octave up
  chain->Reopen();
  ASSERT_TRUE(WaitBlocks(Blocks() + 50));
  chain->ReleaseChain();
  const std::vector<float> headphones = CaptureLeft(scratch_.path(), "Headphones__Test_", 0);
  ASSERT_GT(headphones.size(), std::size_t(kRate));
  const std::size_t h0 = qmtest::FirstNonSilent(headphones);
  EXPECT_NEAR(qmtest::PeakFrequency(Slice(headphones, h0 + kRate / 2, kRate / 2), kRate), kVoiceHz, kVoiceTolerance);
}

// The chain as MakeChain sets it up, with the effects on its voice channel
// in their order and that channel's volume.
class ChainWithEffects : public RealtimeChanger {
 public:
  ChainWithEffects() : RealtimeChanger({}, eu_make<CallbackMsgQueue>()) {
    SetVstServiceEnabled(false);
    RefreshVstServiceRoute();
    SetNoiseReduction(4);
  }
  // The mixer calls through the virtual slot: the chain closes before this
  // part goes.
  ~ChainWithEffects() { ReleaseChain(); }
  std::vector<qmaudio::DSP*> Effects() {
    std::vector<qmaudio::DSP*> out;
    int count = 0;
    if (!channel_ || channel_->getNumDSPs(&count) != Result::Ok) return out;
    for (int i = 1; i < count; ++i) {
      qmaudio::DSP* dsp = nullptr;
      if (channel_->getDSP(i, &dsp) == Result::Ok) out.push_back(dsp);
    }
    return out;
  }
  float VoiceChannelVolume() {
    float volume = -1.0f;
    if (channel_) channel_->getVolume(&volume);
    return volume;
  }
};

// Studio moves and parameters on one thread while another re-opens the
// chain and sets the voice again: the voice's two effects stay, each once.
TEST_F(ChainTest, StudioCallsWhileAnotherThreadReopensTheChain) {
  UseBackend("fast");
  ChainWithEffects chain;
  ASSERT_EQ(chain.Init(), 0u);
  ASSERT_EQ(chain.SetVoice(OctaveUpVoice(100.0f)), 0u);
  std::atomic<bool> done{false};
  std::thread studio([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::uint32_t type = i % 2 ? 40 : 41;
      (void)chain.AdjustParamValue(type, 0, 0.5f);
      (void)chain.AdjustDspToHead(type);
    }
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(chain.Reopen(), 0u);
    EXPECT_EQ(chain.SetVoice(OctaveUpVoice(100.0f)), 0u);
  }
  done.store(true);
  studio.join();
  const std::vector<qmaudio::DSP*> effects = chain.Effects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_NE(effects[0], effects[1]);
  for (std::uint32_t type : {40u, 41u})
    EXPECT_NE(std::find(effects.begin(), effects.end(), chain.CachedDsp(type)), effects.end()) << type;
}

// A volume that is not a number is refused and not kept: the scene and the
// next voice still get their volumes from the last good ones.
TEST_F(ChainTest, NonFiniteVolumesAreRefusedAndTheLastGoodOnesKept) {
  UseBackend("fast");
  ChainWithEffects chain;
  ASSERT_EQ(chain.Init(), 0u);
  ASSERT_EQ(chain.SetSceneVolume(60.0f), 0u);
  ASSERT_EQ(chain.SetVoiceVolume(50.0f), 0u);
  for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    EXPECT_NE(chain.SetSceneVolume(bad), 0u) << bad;
    EXPECT_NE(chain.SetVoiceVolume(bad), 0u) << bad;
  }
  ASSERT_EQ(chain.SetScene(qm::platform::WideFromUtf8(scratch_.File("scene.wav"))), 0u);
  float volume = 0;
  ASSERT_EQ(chain.SceneChannel()->getVolume(&volume), Result::Ok);
  EXPECT_FLOAT_EQ(volume, 0.3f);
  EXPECT_NE(chain.SetSceneVolume(std::nanf("")), 0u);  // on a playing scene too
  ASSERT_EQ(chain.SceneChannel()->getVolume(&volume), Result::Ok);
  EXPECT_FLOAT_EQ(volume, 0.3f);
  ASSERT_EQ(chain.SetVoice(OctaveUpVoice(100.0f)), 0u);
  EXPECT_FLOAT_EQ(chain.VoiceChannelVolume(), 0.5f);
  // A voice's own volume out of the numbers counts as none: half.
  ASSERT_EQ(chain.SetVoice(OctaveUpVoice(INFINITY)), 0u);
  EXPECT_FLOAT_EQ(chain.VoiceChannelVolume(), 0.25f);
  ASSERT_EQ(chain.SetVoiceVolume(100.0f), 0u);
  EXPECT_FLOAT_EQ(chain.VoiceChannelVolume(), 0.5f);
  ASSERT_EQ(chain.SetVoice(OctaveUpVoice(100.0f)), 0u);
  EXPECT_FLOAT_EQ(chain.VoiceChannelVolume(), 1.0f);
  AiVoiceRecord ai;
  ai.volume = INFINITY;
  (void)chain.AiSetVoice(ai);
  EXPECT_FLOAT_EQ(chain.VoiceChannelVolume(), 0.5f);
}

// An integer parameter takes the value toward zero, a value past the int
// range as the nearest end of it; one that is not a number is refused.
TEST_F(ChainTest, IntegerParametersOutOfTheIntRange) {
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  constexpr std::uint32_t kChannelMix = 33;  // key 0: its mode, 0 to 2
  ASSERT_EQ(chain->SetEnableDsp(kChannelMix, true, u""), 0u);
  qmaudio::DSP* mix = chain->CachedDsp(kChannelMix);
  ASSERT_NE(mix, nullptr);
  struct Case {
    float value;
    int mode;
  } cases[] = {{1.9f, 1}, {3e9f, 2}, {-3e9f, 0}, {1e38f, 2}, {INFINITY, 2}, {-INFINITY, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(chain->AdjustParamValue(kChannelMix, 0, c.value), 0u) << c.value;
    int mode = -1;
    ASSERT_EQ(mix->getParameterInt(0, &mode, nullptr, 0), Result::Ok);
    EXPECT_EQ(mode, c.mode) << c.value;
  }
  EXPECT_NE(chain->AdjustParamValue(kChannelMix, 0, std::nanf("")), 0u);
  int mode = -1;
  ASSERT_EQ(mix->getParameterInt(0, &mode, nullptr, 0), Result::Ok);
  EXPECT_EQ(mode, 0);
}

TEST_F(ChainTest, SetVoiceReturnsTheChainsFailureAfterItsOtherSteps) {
  UseBackend("fast");
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  auto voice = OctaveUpVoice(80.0f);
  VCVST refused;
  refused.type = 37;
  voice->entries.push_back(refused);
  EXPECT_EQ(ResultKind(chain->SetVoice(voice)), EngineResultKind::FAIL);
  EXPECT_TRUE(chain->CustomDspsEnabled());
  ASSERT_EQ(chain->SetVoiceVolume(50.0f), 0u);
  float volume = 0;
  ASSERT_EQ(chain->GetChannel()->getVolume(&volume), Result::Ok);
  EXPECT_FLOAT_EQ(volume, 0.8f * 0.5f);
  EXPECT_NE(chain->CachedDsp(40), nullptr);
}

TEST_F(ChainTest, VoiceVolumeBeforeTheChainOpensIsRefused) {
  UseBackend("fast");
  auto chain = MakeChain();
  EXPECT_EQ(ResultKind(chain->SetVoiceVolume(100.0f)), EngineResultKind::FAIL);
  ASSERT_EQ(chain->Init(), 0u);
  float volume = 1;
  ASSERT_EQ(chain->GetChannel()->getVolume(&volume), Result::Ok);
  EXPECT_EQ(volume, 0.0f);
}

TEST_F(ChainTest, ErrorListKeepsTheLast65) {
  UseBackend("fast");
  auto chain = MakeChain();
  for (int i = 0; i < 70; ++i) chain->RecordFmodError(("call " + std::to_string(i)).c_str(), Result::ErrMemory);
  std::vector<std::u16string> errors;
  chain->GetFmodErrors(&errors);
  ASSERT_EQ(errors.size(), 65u);
  EXPECT_EQ(errors.front(), u"call 5: " + qm::platform::WideFromUtf8(qmaudio::resultString(Result::ErrMemory)));
  EXPECT_EQ(errors.back().substr(0, 8), u"call 69:");
  chain->GetFmodErrors(&errors);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ChainTest, MicClientIsHeldOnceAndLetGo) {
  UseBackend("fast");
  {
    auto chain = MakeChain();
    EXPECT_EQ(fake_mic::LiveObjects(), 1);
    EXPECT_EQ(fake_mic::References(), 1);
    ASSERT_EQ(chain->Init(), 0u);
  }
  EXPECT_EQ(fake_mic::LiveObjects(), 0);
  EXPECT_EQ(fake_mic::ResetFormatCalls(), 1);
  // No object: no virtual-microphone output, the chain still opens.
  fake_mic::SetFactoryMode(1);
  auto chain = MakeChain();
  EXPECT_EQ(chain->MicClient(), nullptr);
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice()), 0u);
  EXPECT_TRUE(chain->IsOpen());
}

TEST_F(ChainTest, FailingOutputFallsBackToNoSound) {
  UseBackend("fast", {"fail-init = init"});
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  EXPECT_EQ(chain->Speakers().size(), 1u);
  EXPECT_FALSE(chain->IsOpen());
  std::vector<std::u16string> errors;
  chain->GetFmodErrors(&errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], u"system_->init: " + qm::platform::WideFromUtf8(qmaudio::resultString(Result::ErrOutputInit)));
}

TEST_F(ChainTest, AiVoiceTakesTheModelOfItsTypeAndPausesWithVoiceChange) {
  UseBackend("fast");
  fake_conv::Reset();
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_EQ(chain->SetVoice(OctaveUpVoice()), 0u);
  AiVoiceRecord record;
  qm::platform::CopyToFixed(record.model, u"v.onnx");
  qm::platform::CopyToFixed(record.model_qrtvc, u"q.onnx");
  qm::platform::CopyToFixed(record.model_b2, u"b.onnx");
  qm::platform::CopyToFixed(record.model_idx, u"idx.onnx");
  record.version = 1;
  record.sample_rate = 40000;
  record.pitch = 3.7f;
  record.model_type = 3;
  ASSERT_EQ(chain->AiSetVoice(record), 0u);
  const std::vector<std::string> calls = fake_conv::Calls();
  auto called = [&](const std::string& prefix) {
    for (const auto& c : fake_conv::Calls())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(called("SetModel(q.onnx,idx.onnx,1,40000,")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(chain->AiVoice().IsVoiceSelected());
  bool bypass = false;
  ASSERT_EQ(chain->CachedDsp(40)->getBypass(&bypass), Result::Ok);
  EXPECT_TRUE(bypass);  // AI voice: the preset's effects stand aside
  EXPECT_FALSE(chain->IsVoiceChangeActive());

  // Another type: an empty model path, which the AI voice refuses.
  fake_conv::ClearCalls();
  record.model_type = 7;
  EXPECT_NE(chain->AiSetVoice(record), 0u);
  EXPECT_FALSE(called("SetModel("));

  // Voice change off twice: the backend goes once; a mode switch while
  // paused waits for the resume.
  record.model_type = 2;
  ASSERT_EQ(chain->AiSetVoice(record), 0u);
  fake_conv::ClearCalls();
  ASSERT_EQ(chain->SetEnableVoiceChange(false, true), 0u);
  ASSERT_EQ(chain->SetEnableVoiceChange(false, true), 0u);
  const std::vector<std::string> after = fake_conv::Calls();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& c) { return c.rfind("Stop(", 0) == 0; }), 1);
  EXPECT_TRUE(chain->AiVoice().IsPaused());
  EXPECT_EQ(chain->AiSwitchMode(1), 0u);
}

TEST(FeedLimiter, InstantAttackTenthOfASecondReleaseAndNonFiniteFrames) {
  FeedLimiter limiter;
  std::vector<float> block(2 * 960, 0.5f);
  block[0] = 2.0f;  // frame 0, left
  limiter.Process(block.data(), 960, 2, 48000);
  EXPECT_NEAR(block[0], 0.891f, 1e-6f);
  EXPECT_NEAR(block[1], 0.5f * 0.891f / 2.0f, 1e-6f);  // the whole frame takes the gain
  // After the frame the gain recovers toward 1 with a 0.1 s time constant.
  const double d = 1.0 - std::exp(-1.0 / (48000 * 0.1));
  const double expected = 1.0 - (1.0 - 0.4455) * std::pow(1.0 - d, 959);
  EXPECT_NEAR(limiter.Gain(), expected, 1e-4);
  for (int i = 0; i < 5 * 5; ++i) {  // half a second (5 time constants)
    std::vector<float> quiet(2 * 960, 0.1f);
    limiter.Process(quiet.data(), 960, 2, 48000);
  }
  EXPECT_GT(limiter.Gain(), 0.996f);
  // A frame with a NaN or an infinity is zeroed and leaves the gain alone.
  std::vector<float> bad = {std::nanf(""), 0.3f, 0.4f, INFINITY};
  const float before = limiter.Gain();
  FeedLimiter copy;
  copy.Process(bad.data(), 2, 2, 48000);
  EXPECT_EQ(bad, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(copy.Gain(), 1.0f);
  EXPECT_EQ(limiter.Gain(), before);
}

TEST(ConvertChannels, MonoStereoAndWiderLayouts) {
  const float mono[] = {1, 2};
  const float stereo[] = {1, 2, 3, 4};
  const float quad[] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const float* src;
    std::uint32_t b, a;
    std::vector<float> want;
  } cases[] = {
      {mono, 1, 2, {1, 1, 2, 2}},
      {stereo, 2, 2, {1, 2, 3, 4}},
      {quad, 4, 2, {1, 2, 5, 6}},
      {stereo, 2, 3, {1, 2, 2, 3, 4, 4}},
  };
  for (const Case& c : cases) {
    std::vector<float> dst(c.want.size(), -1.0f);
    ConvertChannels(dst.data(), c.a, 2, c.src, c.b);
    EXPECT_EQ(dst, c.want) << c.b << " -> " << c.a;
  }
  std::vector<float> untouched(4, -1.0f);
  ConvertChannels(untouched.data(), 2, 0, stereo, 2);
  ConvertChannels(untouched.data(), 2, 2, nullptr, 2);
  EXPECT_EQ(untouched, std::vector<float>(4, -1.0f));
}

TEST(ChainNoServer, OpensOnNoSoundAndKeepsTheFailure) {
  qm::testkit::ScratchDir scratch;
  UseEngineFolders(scratch, QM_LIBRARY_DIR);
  ::unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  ::setenv("PULSE_SERVER", ("unix:" + scratch.File("no-server")).c_str(), 1);
  auto chain = MakeChain();
  ASSERT_EQ(chain->Init(), 0u);
  ASSERT_NE(chain->GetSystem(), nullptr);
  qmaudio::OutputType output = qmaudio::OutputType::Unknown;
  ASSERT_EQ(chain->GetSystem()->getOutput(&output), Result::Ok);
  EXPECT_EQ(output, qmaudio::OutputType::NoSound);
  EXPECT_EQ(chain->Speakers().size(), 1u);
  EXPECT_EQ(chain->Micphones().size(), 1u);
  EXPECT_FALSE(chain->IsOpen());
  EXPECT_FALSE(chain->RecordThreadRunning());
  std::vector<std::u16string> errors;
  chain->GetFmodErrors(&errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind(u"system_->init: ", 0), 0u);
  // Operations that need the open chain refuse; the rest work.
  EXPECT_EQ(ResultKind(chain->SetVoiceVolume(50.0f)), EngineResultKind::FAIL);
  EXPECT_EQ(chain->SetVoice(OctaveUpVoice()), 0u);
  chain->Reopen();
  EXPECT_FALSE(chain->IsOpen());
}

}  // namespace
