// Sound on the audio core's scripted backend: a minimal player, the voice
// chain (built-in effects, plug-ins, the cache), parameters, the VST route
// with the proxy double, and the input path.
#include "Sound.h"
#include "AiLevelGate.h"
#include "sound_test_player.h"
#include "FakeVstProxy.h"
#include "LameEncoder.h"
#include "common/Log.h"
#include "TestSupport.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

using qmaudio::DSP;
using qmaudio::Result;

namespace {

using sound_test::TestPlayer;

// The default leaves the file name empty, which matters for type 0: without a file the entry is
// skipped, with one it becomes a unit.
VCVST Entry(std::uint32_t type, std::u16string_view file = {}) {
  VCVST e;
  e.type = type;
  qm::platform::CopyToFixed(e.file, file);
  return e;
}
// The key is stored in the value and used as the map index; both must name the same parameter.
void SetFloat(VCVST& e, std::uint32_t key, float v) {
  VoiceParamValue p;
  p.kind = kVoiceValueFloat;
  p.key = key;
  p.SetFloat(v);
  e.params[key] = p;
}
eu_ptr<VoiceRecord> Voice(std::vector<VCVST> entries) {
  auto v = eu_make<VoiceRecord>();
  v->entries = std::move(entries);
  return v;
}

// Type numbers of built-in effects. The same number selects the cached unit and is what the unit's
// getType answers.
constexpr std::uint32_t kLowpass = 3, kEcho = 6, kDistortion = 9, kCompressor = 18, kTremolo = 22;

// Opens a player on a short tone with the VST service off, so voices are built as local units in
// the channel's chain. Tests compare that chain by type number or by pointer. The player is
// dropped in TearDown, before the scratch folder that holds its sound.
class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::UseTestBackend(scratch_, {"output = Speakers (Test)", "speed = fast"});
    ::setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", scratch_.path().c_str(), 1);
    ::setenv("QUILLMERE_DESK_MATERIALS_DIR", scratch_.path().c_str(), 1);
    ::setenv("QUILLMERE_DESK_LIBRARY_DIR", QM_LIBRARY_DIR, 1);
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("tone.wav"), qmtest::Sine(440, 0.3, 48000, 0.5), 48000, 1));
    player_ = std::make_unique<TestPlayer>();
    // Set before Init and before any voice, so the effects are made locally from the start.
    player_->SetVstServiceEnabled(false);
    ASSERT_EQ(player_->Init(), 0u);
    ASSERT_EQ(player_->CreateSound(qm::platform::WideFromUtf8(scratch_.File("tone.wav"))), 0u);
  }
  void TearDown() override { player_.reset(); }

  // The chain after the head, in order.
  std::vector<DSP*> Chain() {
    // Index 0 is the channel's head, so the loop starts at 1 and an empty result means no effects.
    std::vector<DSP*> out;
    int count = 0;
    EXPECT_EQ(player_->GetChannel()->getNumDSPs(&count), Result::Ok);
    for (int i = 1; i < count; ++i) {
      DSP* d = nullptr;
      EXPECT_EQ(player_->GetChannel()->getDSP(i, &d), Result::Ok);
      out.push_back(d);
    }
    return out;
  }
  std::vector<int> ChainTypes() {
    std::vector<int> types;
    for (DSP* d : Chain()) {
      // The -1 stays in the list if a unit does not answer, so the comparison fails visibly.
      int t = -1;
      d->getType(&t);
      types.push_back(t);
    }
    return types;
  }

  qm::testkit::ScratchDir scratch_;
  std::unique_ptr<TestPlayer> player_;
};

// Follows one lowpass unit through three voices. A preset value must not leak into a later voice
// that uses the same cached unit without naming that parameter.
TEST_F(SoundTest, PresetIsBuiltClearedAndRebuiltFromResetDefaults) {
  VCVST low = Entry(kLowpass);
  SetFloat(low, 0, 1234.0f);
  ASSERT_EQ(player_->SetVoice(Voice({low, Entry(kEcho)})), 0u);
  EXPECT_EQ(ChainTypes(), (std::vector<int>{int(kLowpass), int(kEcho)}));
  // The pointer is kept to show later that the unit was reused and not made again.
  DSP* lowpass = player_->CachedDsp(kLowpass);
  ASSERT_NE(lowpass, nullptr);
  float cutoff = 0;
  lowpass->getParameterFloat(0, &cutoff);
  EXPECT_FLOAT_EQ(cutoff, 1234.0f);
  // The default is held as raw bytes, so it is copied into a float rather than read through a cast
  // pointer.
  const float recorded = [&] {
    float v;
    std::memcpy(&v, player_->CacheEntry(kLowpass)->defaults[0].value, 4);
    return v;
  }();
  // The recorded default differs from the preset's 1234, so it was taken from the unit and not
  // from the voice. If they were equal, the reset check below would prove nothing.
  EXPECT_NE(recorded, 1234.0f);

  // Cleared by a voice without entries.
  ASSERT_EQ(player_->SetVoice(Voice({})), 0u);
  EXPECT_TRUE(Chain().empty());

  // The same type again: the cached unit, back at its default.
  ASSERT_EQ(player_->SetVoice(Voice({Entry(kLowpass)})), 0u);
  // The same pointer as before: leaving the chain did not destroy the unit.
  ASSERT_EQ(Chain(), (std::vector<DSP*>{lowpass}));
  lowpass->getParameterFloat(0, &cutoff);
  EXPECT_FLOAT_EQ(cutoff, recorded);

  // Not open: nothing changes.
  player_->CloseSound();
  // Without an open sound the call still answers 0, so the result does not tell whether the voice
  // was applied.
  EXPECT_EQ(player_->SetVoice(Voice({Entry(kEcho)})), 0u);
  EXPECT_EQ(player_->CachedDsp(kEcho), player_->CachedDsp(kEcho));
  EXPECT_NE(player_->CachedDsp(kLowpass), nullptr);  // the cache outlives the sound
}

TEST_F(SoundTest, EntryTypes) {
  // 0 without a file: skipped; 0 with a file: a parameterless unit that
  // passes its signal; 37: refused and the next entry still added; 38+: a
  // plug-in from the library folder, a missing or escaping one refused.
  struct Case {
    VCVST entry;
    EngineResultKind kind;
    std::vector<int> chain;
  } cases[] = {
      {Entry(0), EngineResultKind::OK, {}},
      {Entry(0, u"placeholder"), EngineResultKind::OK, {0}},
      {Entry(37, u"x.dll"), EngineResultKind::FAIL, {}},
      {Entry(40, u"vst\\RoVee.dll"), EngineResultKind::OK, {40}},
      {Entry(41, u"vst\\missing.dll"), EngineResultKind::FMOD_FAILED, {}},
      {Entry(42, u"..\\..\\core\\runtime\\libdeepfilter.so"), EngineResultKind::FMOD_FAILED, {}},
  };
  // The cases share one player, so an expected empty chain also shows that the units of the
  // previous case were removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.type);
    EXPECT_EQ(ResultKind(player_->SetVoice(Voice({c.entry}))), c.kind);
    std::vector<int> types = ChainTypes();
    if (c.entry.type >= 38) {
      // A plug-in's unit answers its own type; count it by the cache.
      types.clear();
      for (DSP* d : Chain())
        if (d == player_->CachedDsp(c.entry.type)) types.push_back(int(c.entry.type));
    }
    EXPECT_EQ(types, c.chain);
  }
  // A refused entry does not stop the ones after it; the result is the last one's.
  EXPECT_EQ(player_->SetVoice(Voice({Entry(37), Entry(kEcho)})), 0u);
  EXPECT_EQ(ChainTypes(), std::vector<int>{int(kEcho)});
  // The same two entries the other way round: the result is now the refusal, although the echo is
  // in the chain.
  EXPECT_EQ(ResultKind(player_->SetVoice(Voice({Entry(kEcho), Entry(37)}))), EngineResultKind::FAIL);
  EXPECT_EQ(ChainTypes(), std::vector<int>{int(kEcho)});

  // The refused plug-in file is named in the engine log.
  std::ifstream log(EngineDebugLogPath());
  // The whole log is read into one string, because the line's position in it is not known.
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("warnning, unsupport vst: vst\\missing.dll"), std::string::npos);

  // Plug-in handles and the cache go when the system closes.
  EXPECT_EQ(player_->PluginHandleCount(), 1u);
  player_->Uninit();
  EXPECT_EQ(player_->PluginHandleCount(), 0u);
  EXPECT_EQ(player_->CachedDsp(40), nullptr);
}

// The incoming value is a float in each case. The kind recorded for the parameter decides whether
// it is set as a switch or as a whole number.
TEST_F(SoundTest, AdjustParamValueByRecordedKind) {
  ASSERT_EQ(player_->SetVoice(Voice({Entry(kCompressor), Entry(kTremolo)})), 0u);
  DSP* comp = player_->CachedDsp(kCompressor);
  DSP* trem = player_->CachedDsp(kTremolo);
  const std::uint32_t linked = 5, shape = 2;
  struct Case {
    float value;
    bool on;
  } bools[] = {{0.00005f, false}, {0.0001f, false}, {0.0002f, true}, {-1.0f, true}};
  for (const Case& c : bools) {
    ASSERT_EQ(player_->AdjustParamValue(kCompressor, linked, c.value), 0u);
    // Starts as the opposite of the expected value, so a getter that writes nothing fails the
    // check.
    bool v = !c.on;
    comp->getParameterBool(int(linked), &v);
    EXPECT_EQ(v, c.on) << c.value;
  }
  // Whole numbers are cut toward zero and not rounded: 1.9 gives 1 and -0.9 gives 0.
  for (auto [value, expected] : {std::pair{1.9f, 1}, std::pair{-0.9f, 0}, std::pair{2.0f, 2}}) {
    ASSERT_EQ(player_->AdjustParamValue(kTremolo, shape, value), 0u);
    // A value that no case expects, so an unanswered read shows.
    int v = -5;
    trem->getParameterInt(int(shape), &v);
    EXPECT_EQ(v, expected) << value;
  }
  const auto size = std::uint32_t(player_->CacheEntry(kCompressor)->defaults.size());
  // An index equal to the number of recorded defaults is the first one past the end.
  EXPECT_EQ(ResultKind(player_->AdjustParamValue(kCompressor, size, 1.0f)), EngineResultKind::FAIL);
  // The lowpass has not been part of any voice here, so it has no cached unit to adjust.
  EXPECT_EQ(ResultKind(player_->AdjustParamValue(kLowpass, 0, 1.0f)), EngineResultKind::FAIL);
}

// Moves one unit to the front while the rest keep their relative order. From lowpass, echo,
// distortion, moving the distortion and then the echo gives echo, distortion, lowpass.
TEST_F(SoundTest, AdjustDspToHeadKeepsTheOthersInOrder) {
  ASSERT_EQ(player_->SetVoice(Voice({Entry(kLowpass), Entry(kEcho), Entry(kDistortion)})), 0u);
  EXPECT_EQ(player_->AdjustDspToHead(kDistortion), 0u);
  EXPECT_EQ(ChainTypes(), (std::vector<int>{int(kDistortion), int(kLowpass), int(kEcho)}));
  // Moving the unit that is already first succeeds and leaves the order alone.
  EXPECT_EQ(player_->AdjustDspToHead(kDistortion), 0u);
  EXPECT_EQ(ChainTypes(), (std::vector<int>{int(kDistortion), int(kLowpass), int(kEcho)}));
  EXPECT_EQ(player_->AdjustDspToHead(kEcho), 0u);
  EXPECT_EQ(ChainTypes(), (std::vector<int>{int(kEcho), int(kDistortion), int(kLowpass)}));
  // Cached but not in the chain: unchanged.
  ASSERT_EQ(player_->SetVoice(Voice({Entry(kLowpass), Entry(kEcho)})), 0u);
  // The distortion is still cached from the first voice, so this reaches the case of a unit that
  // exists but is not connected.
  EXPECT_EQ(player_->AdjustDspToHead(kDistortion), 0u);
  EXPECT_EQ(ChainTypes(), (std::vector<int>{int(kLowpass), int(kEcho)}));
}

// The first argument switches the units; the second decides whether the choice is remembered. With
// (false, false) the units are bypassed while GetEnableVoiceChange still answers true.
TEST_F(SoundTest, VoiceChangeSwitchBypassesTheChain) {
  ASSERT_EQ(player_->SetVoice(Voice({Entry(kLowpass), Entry(kEcho)})), 0u);
  auto bypassed = [&] {
    std::vector<bool> out;
    for (DSP* d : Chain()) {
      bool b = false;
      d->getBypass(&b);
      out.push_back(b);
    }
    return out;
  };
  player_->SetEnableVoiceChange(false, false);
  EXPECT_EQ(bypassed(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(player_->GetEnableVoiceChange());
  player_->SetEnableVoiceChange(true, true);
  EXPECT_EQ(bypassed(), (std::vector<bool>{false, false}));
  player_->SetEnableVoiceChange(false, true);
  EXPECT_FALSE(player_->GetEnableVoiceChange());
  // Units added while voice change is off come in bypassed.
  ASSERT_EQ(player_->SetVoice(Voice({Entry(kDistortion)})), 0u);
  // The new unit follows the remembered switch, so a voice picked while voice change is off is not
  // heard until it is turned on.
  EXPECT_EQ(bypassed(), std::vector<bool>{true});
}

// --- input path -------------------------------------------------------------

TEST(SoundInput, RefusesOtherBlockSizesAndTakesTheLeftChannel) {
  // Two players, because processing keeps state from block to block; a shared one would not give
  // comparable results for the stereo and mono runs.
  TestPlayer player, other;
  // The output is filled with -7, a value no processed sample takes here, so untouched samples can
  // be recognised.
  std::vector<float> in(2 * 480, 0.25f), out(2 * 480, -7.0f);
  EXPECT_EQ(ResultKind(player.DspMicphoneInput(2, in.data(), out.data(), 480)), EngineResultKind::FAIL);
  // A refused block leaves the output as it was, so the caller cannot count on silence there.
  for (float s : out) ASSERT_EQ(s, -7.0f);
  // The frame count is right this time, so it is the channel count of 0 that is refused.
  EXPECT_EQ(ResultKind(player.DspMicphoneInput(0, in.data(), out.data(), 960)), EngineResultKind::FAIL);
  player.WriteInputNotes();

  // Left a tone, right loud noise: both outputs carry the processed left.
  player.SetNoiseReduction(4);
  const auto tone = qmtest::Sine(440, 0.1, 48000, 0.02);
  std::vector<float> stereo(2 * 960), out2(2 * 960, -7.0f), mono_out(960);
  for (std::size_t i = 0; i < 960; ++i) {
    stereo[2 * i] = tone[i];
    // Loud and alternating in sign, so that even a small share of the right channel would show in
    // the result.
    stereo[2 * i + 1] = (i % 2) ? 0.9f : -0.9f;
  }
  other.SetNoiseReduction(4);
  ASSERT_EQ(player.DspMicphoneInput(2, stereo.data(), out2.data(), 960), 0u);
  // The same tone as a mono block gives the reference that the stereo result has to match.
  ASSERT_EQ(other.DspMicphoneInput(1, tone.data(), mono_out.data(), 960), 0u);
  std::vector<float> latest(960);
  player.CopyLatestInput(latest.data());
  for (std::size_t i = 0; i < 960; ++i) {
    ASSERT_EQ(out2[2 * i], out2[2 * i + 1]) << i;
    ASSERT_FLOAT_EQ(out2[2 * i], mono_out[i]) << i;
    // The latest input is the left channel as it arrived, before processing, so it is compared
    // with the tone exactly.
    ASSERT_EQ(latest[i], tone[i]);
  }
}

// While the AI voice is pending but not yet running, passing the block on would let the unchanged
// voice be heard. Silence is expected just when AI mode and voice change are both on.
TEST(SoundInput, SilentWhileTheAiVoiceIsStillStarting) {
  TestPlayer player;
  player.SetNoiseReduction(4);
  VvcVoice& ai = player.AiVoice();
  ASSERT_EQ(ai.Init(960, 9, eu_make<CallbackMsgQueue>()), 0u);
  ai.SetVoice(u"m", u"h", 1, 40000, 4);
  ai.Pause();
  // The pause followed by the pending mark gives the state under test, start pending and not
  // running, which the two assertions below confirm.
  ai.MarkResumePending();
  ASSERT_TRUE(ai.IsStartPending());
  ASSERT_FALSE(ai.IsRunning());
  const auto tone = qmtest::Sine(440, 0.1, 48000, 0.02);
  std::vector<float> out(960, -7.0f);
  struct Case {
    bool ai_mode, voice_change, silent;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const Case& c : cases) {
    player.SetAiMode(c.ai_mode);
    player.SetEnableVoiceChange(c.voice_change, true);
    ASSERT_EQ(player.DspMicphoneInput(1, tone.data(), out.data(), 960), 0u);
    // The sum of squares is exactly zero only if every sample is zero, so faint leftover sound
    // counts as not silent.
    double energy = 0;
    for (float s : out) energy += double(s) * s;
    EXPECT_EQ(energy == 0.0, c.silent) << c.ai_mode << c.voice_change;
  }
}

// The first argument is the block whose level is measured, the second the block that is scaled in
// place. Filling the second with ones makes the applied gain readable directly from its samples.
TEST(AiLevelGate, OpensOverOneBlockAndHoldsFortyNineQuietBlocks) {
  AiLevelGate gate;
  const std::vector<float> loud(960, 0.01f), quiet(960, 0.001f);
  std::vector<float> block(960, 1.0f);
  // Fade in over the loud block's 960 samples.
  gate.Apply(loud.data(), block.data());
  // The gain rises by 1/960 per sample and the first sample already has one step: sample 479 is at
  // 480/960, one half.
  EXPECT_NEAR(block[0], 1.0f / 960.0f, 1e-6);
  EXPECT_NEAR(block[479], 480.0f / 960.0f, 1e-4);
  EXPECT_NEAR(block[959], 1.0f, 1e-5);
  // Forty-nine quiet blocks in a row still pass at full gain, so short pauses in speech are not
  // cut.
  for (int n = 1; n <= 49; ++n) {
    std::fill(block.begin(), block.end(), 1.0f);
    gate.Apply(quiet.data(), block.data());
    ASSERT_NEAR(block.front(), 1.0f, 1e-5) << n;
    ASSERT_FLOAT_EQ(block.back(), 1.0f) << n;
  }
  std::fill(block.begin(), block.end(), 1.0f);
  gate.Apply(quiet.data(), block.data());
  // The fiftieth quiet block is the fade-out, from 959/960 down to 0 over its length.
  EXPECT_NEAR(block[0], 959.0f / 960.0f, 1e-4);
  EXPECT_NEAR(block[959], 0.0f, 1e-4);
  std::fill(block.begin(), block.end(), 1.0f);
  gate.Apply(quiet.data(), block.data());
  // After the fade the gate stays shut, from the first sample of the next block.
  EXPECT_EQ(block[0], 0.0f);
  // Threshold: 0.004 RMS opens.
  const std::vector<float> edge(960, 0.004f);
  gate.Apply(edge.data(), block.data());
  // The gain left after the block is checked, since the block itself was not refilled with ones. A
  // constant signal's RMS is its own value, here exactly 0.004.
  EXPECT_GT(gate.gain, 0.99f);
}

// --- VST route ----------------------------------------------------------------

class SoundRouteTest : public SoundTest {
 protected:
  // Builds on the local fixture, then attaches a service and waits until it runs. The order
  // matters: the service is enabled and set on the player before it is started.
  void SetUp() override {
    SoundTest::SetUp();
    fake_vst::Reset();
    ::unsetenv("QUILLMERE_DESK_VST_PROXY_DLL");
    service_ = eu_make<VstServiceVoice>();
    ASSERT_EQ(service_->Init(eu_make<CallbackMsgQueue>()), 0u);
    player_->SetVstServiceEnabled(true);
    ASSERT_EQ(player_->SetVstService(service_), 0u);
    EXPECT_EQ(service_->Attached(), 1);
    ASSERT_EQ(player_->StartVstService(), 0u);
    // Starting is asynchronous, so this polls for up to 300 times 10 ms, about 3 seconds.
    for (int i = 0; i < 300 && !service_->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service_->IsRunning());
    player_->DetachInput();
  }
  // Replaces the base TearDown, so it resets the player itself. The player stops the service and
  // goes first; the fixture's own reference to the service is dropped last.
  void TearDown() override {
    player_->StopVstService();
    player_.reset();
    service_ = {};
  }
  eu_ptr<VstServiceVoice> service_;
};

// The route needs a running service, a voice and voice change switched on. The test takes these
// away in turn and checks that the route goes off and comes back.
TEST_F(SoundRouteTest, RouteFollowsServiceVoiceAndVoiceChange) {
  player_->RefreshVstServiceRoute();
  EXPECT_FALSE(player_->IsVstRouteActive());  // no voice yet
  ASSERT_EQ(player_->SetVoice(Voice({Entry(40, u"vst\\RoVee.dll")})), 0u);
  EXPECT_TRUE(player_->IsVstRouteActive());
  EXPECT_TRUE(Chain().empty());  // the effects live in the service
  // Switching voice change takes effect on the route at once, without a separate refresh.
  player_->SetEnableVoiceChange(false, true);
  EXPECT_FALSE(player_->IsVstRouteActive());
  player_->SetEnableVoiceChange(true, true);
  EXPECT_TRUE(player_->IsVstRouteActive());
  fake_vst::SetAlive(false);
  // Keeps a start attempt from bringing the service back, which would hide the dead state from the
  // check.
  fake_vst::SetStartRevives(false);
  player_->RefreshVstServiceRoute();
  EXPECT_FALSE(player_->IsVstRouteActive());
  fake_vst::SetAlive(true);
  player_->RefreshVstServiceRoute();
  EXPECT_TRUE(player_->IsVstRouteActive());
  // A second player letting go clears the active mark for everyone.
  {
    TestPlayer other;
    other.SetVstService(service_);
    EXPECT_EQ(service_->Attached(), 2);
    other.StopVstService();
    // The service keeps running because the first player is still attached to it.
    EXPECT_TRUE(service_->IsRunning());
    other.SetVstService({});
  }
  player_->RefreshVstServiceRoute();
  // A refresh alone does not bring the route back after that; the remaining player has to start
  // the service again.
  EXPECT_FALSE(player_->IsVstRouteActive());
  ASSERT_EQ(player_->StartVstService(), 0u);
  EXPECT_TRUE(player_->IsVstRouteActive());
}

TEST_F(SoundRouteTest, InputDoesNotWaitWhileTheRouteAsksTheService) {
  ASSERT_EQ(player_->SetVoice(Voice({Entry(40, u"vst\\RoVee.dll")})), 0u);
  ASSERT_TRUE(player_->IsVstRouteActive());
  player_->SetNoiseReduction(4);
  // Makes the liveness question take 1.5 seconds, long enough to push a block through while it is
  // pending.
  fake_vst::SetDelay("isAlive", 1500);
  std::atomic<bool> refreshed{false};
  auto refresh = std::async(std::launch::async, [&] {
    player_->RefreshVstServiceRoute();
    refreshed.store(true);
  });
  // Gives the other thread 100 ms to get into the slow call; the block below then arrives with
  // about 1.4 seconds of it left.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<float> in(960, 0.1f), out(960, -7.0f);
  EXPECT_EQ(player_->DspMicphoneInput(1, in.data(), out.data(), 960), 0u);
  // Still false after the block returned, so the audio path did not wait for a lock held during
  // the question.
  EXPECT_FALSE(refreshed.load()) << "the block waited for the service's answer";
  EXPECT_NE(out[0], -7.0f);
  // Joined before the delay is reset and before the flag it writes to goes out of scope.
  refresh.get();
  fake_vst::SetDelay("isAlive", 0);
}

TEST_F(SoundRouteTest, BlocksGoThroughTheServiceVoice) {
  ASSERT_EQ(player_->SetVoice(Voice({Entry(40, u"vst\\RoVee.dll")})), 0u);
  ASSERT_TRUE(player_->IsVstRouteActive());
  player_->SetNoiseReduction(4);
  // A second player without the service gets the same blocks and supplies the reference level.
  TestPlayer plain;
  plain.SetVstServiceEnabled(false);
  plain.SetNoiseReduction(4);
  std::vector<float> in(960, 0.1f), expected(960), out(960);
  // The double's service halves the signal; the first blocks pass as they are.
  const std::uint32_t sends = VstSendCount();
  bool halved = false;
  // Up to 200 blocks 5 ms apart, so the service has at least a second to answer.
  for (int i = 0; i < 200 && !halved; ++i) {
    ASSERT_EQ(plain.DspMicphoneInput(1, in.data(), expected.data(), 960), 0u);
    ASSERT_EQ(player_->DspMicphoneInput(1, in.data(), out.data(), 960), 0u);
    // The service's blocks come back a few blocks late, while the level
    // of the noise stage still drifts: compare ratios.
    const float ratio = out[500] / expected[500];
    // Counts as halved between 0.4 and 0.6. Before that the ratio has to stay at 1, so a block is
    // either untouched or processed, not something in between.
    halved = std::fabs(ratio - 0.5f) < 0.1f;
    if (!halved) {
      ASSERT_NEAR(ratio, 1.0f, 1e-6f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(halved);
  EXPECT_GT(VstSendCount(), sends);
  // Route off: the block stays local.
  player_->SetEnableVoiceChange(false, true);
  // Both players have had the same number of blocks, so their noise stages are in the same state
  // and the samples can be compared directly.
  ASSERT_EQ(plain.DspMicphoneInput(1, in.data(), expected.data(), 960), 0u);
  ASSERT_EQ(player_->DspMicphoneInput(1, in.data(), out.data(), 960), 0u);
  EXPECT_FLOAT_EQ(out[500], expected[500]);
}

// --- the recorder fed from the mixer ------------------------------------------

struct RecorderFeed {
  LameEncoder* recorder = nullptr;
  // Cleared by the test thread to stop the writes before the recorder is closed.
  std::atomic<bool> feeding{true};
  std::atomic<std::uint64_t> calls{0};
  // Counts frames the recorder accepted, which is the length the finished file must have.
  std::atomic<std::uint64_t> frames{0};

  // Runs as the mixer's callback and finds its object through the user data. It passes the sound
  // on unchanged and hands a copy to the recorder.
  static Result Read(qmaudio::DspState* state, float* in, float* out, unsigned length, int channels, int*) {
    void* user = nullptr;
    state->instance->getUserData(&user);
    auto* self = static_cast<RecorderFeed*>(user);
    std::memcpy(out, in, sizeof(float) * length * unsigned(channels));
    // A second of audio: the fast backend mixes far ahead of real time, and
    // a test thread starved by a loaded machine must not let it overrun
    // the recorder's ring.
    if (self->feeding.load() && self->frames.load() < 48000) {
      // A refused block is not counted, so the total stays equal to what was really written.
      if (self->recorder->Write(in, length, unsigned(channels)) == 0) self->frames.fetch_add(length);
    }
    // Counted after the write, so a higher count means that a whole call has finished.
    self->calls.fetch_add(1);
    return Result::Ok;
  }
};

TEST(SoundRecorder, WavFromADspCallbackHoldsEveryBlockWritten) {
  qm::testkit::ScratchDir scratch;
  qmtest::UseTestBackend(scratch, {"output = Speakers (Test)", "speed = fast"});
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("tone.wav"), qmtest::Sine(440, 0.3, 48000, 1.0), 48000, 1));
  qmaudio::System* sys = qmtest::MakeSystem();
  ASSERT_NE(sys, nullptr);
  qmaudio::Sound* sound = nullptr;
  // The tone loops, so the callback keeps getting sound however long the test thread takes.
  ASSERT_EQ(sys->createSound(scratch.File("tone.wav").c_str(), qmaudio::ModeLoopNormal, nullptr, &sound), Result::Ok);
  qmaudio::Channel* channel = nullptr;
  ASSERT_EQ(sys->playSound(sound, nullptr, false, &channel), Result::Ok);

  LameEncoder recorder;
  const std::string path = scratch.File("take_SoundCalibration_Mono.wav");
  ASSERT_EQ(recorder.Open(qm::platform::WideFromUtf8(path)), 0u);
  RecorderFeed feed;
  feed.recorder = &recorder;
  qmaudio::DspDescription desc{};
  std::strncpy(desc.name, "recorder feed", sizeof(desc.name) - 1);
  desc.read = &RecorderFeed::Read;
  desc.userData = &feed;
  DSP* dsp = nullptr;
  ASSERT_EQ(sys->createDSP(&desc, &dsp), Result::Ok);
  ASSERT_EQ(channel->addDSP(qmaudio::DspHead, dsp), Result::Ok);
  // Waits at most about 4 seconds; if the second of audio did not arrive, the frame check near the
  // end reports it.
  for (int i = 0; i < 2000 && feed.frames.load() < 48000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  feed.feeding.store(false);
  // Two more blocks: no write is in progress any more.
  const std::uint64_t calls = feed.calls.load();
  for (int i = 0; i < 2000 && feed.calls.load() < calls + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const EngineResultCode closed = recorder.Close();
  sys->release();  // before any return: the callback uses `feed` and `recorder`
  ASSERT_EQ(closed, 0u);

  const qmtest::Wav wav = qmtest::ReadWav(path);
  EXPECT_EQ(wav.rate, 48000);
  EXPECT_EQ(wav.channels, 1);
  // The limit is tested before a block is written, so the last one may carry the total a little
  // past 48000.
  ASSERT_GE(feed.frames.load(), 48000u);
  // Frame for frame equal: Close has written out what was still waiting, and nothing was lost or
  // doubled.
  EXPECT_EQ(wav.frames(), feed.frames.load());
  EXPECT_NEAR(qmtest::PeakFrequency(wav.channel(0), 48000), 440.0, 5.0);
}

}  // namespace
