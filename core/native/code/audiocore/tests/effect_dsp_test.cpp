// Built-in effects wrapped as DSP units: the parameter contract by index, the
// reset that keeps parameter values, and two effects heard in a chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>

#include "TestSupport.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

// Fixture with a fresh system per test on the fast test backend. ParamIndex finds a parameter by
// name, and ToneThrough plays a tone through a unit and returns what the master puts out, so a
// test can set a value and then measure its effect.
class EffectDspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestBackend(scratch_, {"output = Speakers", "speed = fast"});
    sys_ = MakeSystem();
    ASSERT_NE(sys_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then there may be no system.
    if (sys_) sys_->release();
  }
  // Compares names exactly and returns -1 when none matches, so callers check for >= 0 before
  // using the index.
  int ParamIndex(DSP* d, const char* name) {
    int n = 0;
    d->getNumParameters(&n);
    for (int i = 0; i < n; ++i) {
      ParameterDesc* desc = nullptr;
      if (d->getParameterInfo(i, &desc) == Result::Ok && std::strcmp(desc->name, name) == 0) return i;
    }
    return -1;
  }
  // Plays a looping tone with `fx` on its own channel and records the first output channel after
  // 20 settling blocks. A null `fx` gives the plain tone as a reference. The unit is taken out
  // again and stays the caller's, so it can go through a second time.
  std::vector<float> ToneThrough(DSP* fx, double freq) {
    const std::string f = scratch_.File("tone" + std::to_string(freq) + ".wav");
    // Whole cycles fit into the two seconds (800 at 400 Hz, 10000 at 5000 Hz), so the loop point
    // makes no click that would disturb the measures.
    EXPECT_TRUE(WriteWav(f, Sine(freq, 0.5, 48000, 2.0), 48000, 1, true));
    Sound* s = nullptr;
    EXPECT_EQ(sys_->createSound(f.c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
    Channel* ch = nullptr;
    EXPECT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
    if (fx) {
      EXPECT_EQ(ch->addDSP(DspTail, fx), Result::Ok);
    }
    // 32768 frames at 48 kHz give FFT bins about 1.5 Hz apart, fine enough for the 6 Hz tolerance
    // on the shifted pitch.
    auto out = Listen(sys_, 32768, 0, 20);
    if (fx) {
      EXPECT_EQ(ch->removeDSP(fx), Result::Ok);
    }
    // Releasing the sound ends its looping channel; otherwise this tone would still be in the mix
    // when the next one is measured.
    s->release();
    return out;
  }
  ScratchDir scratch_;
  System* sys_ = nullptr;
};

TEST_F(EffectDspTest, EveryTypeKeepsItsParameterContract) {
  DSP* d = nullptr;
  // The valid types run from 1 to 36, so 37 is the first one refused.
  EXPECT_EQ(sys_->createDSPByType(37, &d), Result::ErrInvalidParam);
  for (int type = 1; type <= 36; ++type) {
    SCOPED_TRACE(type);
    ASSERT_EQ(sys_->createDSPByType(type, &d), Result::Ok);
    int t = 0, n = 0;
    ASSERT_EQ(d->getType(&t), Result::Ok);
    EXPECT_EQ(t, type);
    ASSERT_EQ(d->getNumParameters(&n), Result::Ok);
    for (int i = 0; i < n; ++i) {
      ParameterDesc* desc = nullptr;
      ASSERT_EQ(d->getParameterInfo(i, &desc), Result::Ok);
      EXPECT_GT(std::strlen(desc->name), 0u);
      if (desc->type == ParameterType::Float) {
        float v = -1;
        ASSERT_EQ(d->getParameterFloat(i, &v), Result::Ok);
        // Read before the setters below write to the unit, so this is the value a new unit starts
        // with.
        EXPECT_FLOAT_EQ(v, desc->defaultValue);
      }
      // Setters answer by the parameter's kind.
      EXPECT_EQ(d->setParameterInt(i, int(desc->defaultValue)) == Result::Ok, desc->type == ParameterType::Int);
      // Comparing success with the kind checks both directions: an Int parameter must take the int
      // setter and refuse this one, and a Float parameter must refuse both.
      EXPECT_EQ(d->setParameterBool(i, desc->defaultValue != 0.0f) == Result::Ok,
                desc->type == ParameterType::Bool);
    }
    ParameterDesc* none = nullptr;
    // Indices run from 0 to n - 1, so n itself is the first invalid one.
    EXPECT_EQ(d->getParameterInfo(n, &none), Result::ErrInvalidParam);
    ASSERT_EQ(d->release(), Result::Ok);
  }
}

TEST_F(EffectDspTest, ResetClearsTheTailAndKeepsParameters) {
  // Real time here: the echo tail must still be there when it is measured.
  sys_->release();
  // The same backend without the fast setting. The new system replaces the old one in sys_, so
  // TearDown releases it.
  UseTestBackend(scratch_, {"output = Speakers"});
  sys_ = MakeSystem();
  ASSERT_NE(sys_, nullptr);
  DSP* echo = nullptr;
  ASSERT_EQ(sys_->createDSPByType(6, &echo), Result::Ok);
  const int delay = ParamIndex(echo, "Delay"), feedback = ParamIndex(echo, "Feedback"), dry = ParamIndex(echo, "Dry level");
  ASSERT_GE(delay, 0);
  ASSERT_GE(feedback, 0);
  ASSERT_GE(dry, 0);
  ASSERT_EQ(echo->setParameterFloat(delay, 100.0f), Result::Ok);
  ASSERT_EQ(echo->setParameterFloat(feedback, 90.0f), Result::Ok);
  ASSERT_EQ(echo->setParameterFloat(dry, -80.0f), Result::Ok);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys_->getMasterChannelGroup(&master), Result::Ok);
  // The echo sits on the master chain because the channel ends with the burst, while the echo has
  // to go on being processed after it.
  ASSERT_EQ(master->addDSP(DspTail, echo), Result::Ok);
  const std::string f = scratch_.File("burst.wav");
  ASSERT_TRUE(WriteWav(f, Sine(800.0, 0.5, 48000, 0.2), 48000, 1, true));
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(f.c_str(), ModeLoopOff, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
  bool playing = true;
  while (ch->isPlaying(&playing) == Result::Ok && playing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ten settling blocks of 20 ms are skipped and the next 100 ms measured, so this level comes
  // from 200 to 300 ms after listening began.
  EXPECT_GT(RmsDb(Listen(sys_, 4800, 0, 10)), -40.0);   // echoes go on after the burst
  ASSERT_EQ(echo->reset(), Result::Ok);
  // Two blocks, 40 ms, are left for the reset to reach the mixer before measuring.
  EXPECT_LT(RmsDb(Listen(sys_, 4800, 0, 2)), -100.0);   // the delay line is empty
  float v = 0;
  ASSERT_EQ(echo->getParameterFloat(delay, &v), Result::Ok);
  EXPECT_FLOAT_EQ(v, 100.0f);
  ASSERT_EQ(echo->getParameterFloat(feedback, &v), Result::Ok);
  EXPECT_FLOAT_EQ(v, 90.0f);
}

TEST_F(EffectDspTest, ParameterChangesMadeWhileResetsRunAreKept) {
  // An echo in the mix (its reset clears a 5 s line per channel: a wide
  // window), reset over and over from one thread while another sets values.
  DSP* echo = nullptr;
  ASSERT_EQ(sys_->createDSPByType(6, &echo), Result::Ok);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys_->getMasterChannelGroup(&master), Result::Ok);
  ASSERT_EQ(master->addDSP(DspTail, echo), Result::Ok);
  const int delay = ParamIndex(echo, "Delay");
  ASSERT_GE(delay, 0);
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop.load()) {
      echo->reset();
      std::this_thread::yield();
    }
  });
  int lost = 0;
  for (int i = 0; i < 400; ++i) {
    // The values run from 10 to 409 and differ each round, so falling back to the previous round's
    // value shows up as a mismatch. Whole numbers of this size are exact in a float, which allows
    // the plain comparison below.
    const float v = 10.0f + float(i);
    ASSERT_EQ(echo->setParameterFloat(delay, v), Result::Ok);
    // Read back for a while: the mixer applies resets in between.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
      float got = 0;
      ASSERT_EQ(echo->getParameterFloat(delay, &got), Result::Ok);
      if (got != v) {
        // Counted once per round: the break ends the read-back, so `lost` is the number of changes
        // that went missing, not of bad reads.
        ++lost;
        break;
      }
    }
  }
  stop.store(true);
  // The thread uses `stop` and `echo` by reference, so it has to end before they go out of scope.
  resetter.join();
  EXPECT_EQ(lost, 0);
}

TEST_F(EffectDspTest, PitchShifterAndLowpassAreHeardInTheChain) {
  DSP* pitch = nullptr;
  ASSERT_EQ(sys_->createDSPByType(13, &pitch), Result::Ok);
  const int p = ParamIndex(pitch, "Pitch");
  ASSERT_GE(p, 0);
  ASSERT_EQ(pitch->setParameterFloat(p, 1.5f), Result::Ok);
  // 400 Hz shifted by a factor of 1.5 gives 600 Hz.
  EXPECT_NEAR(PeakFrequency(ToneThrough(pitch, 400.0), 48000), 600.0, 6.0);

  DSP* lp = nullptr;
  ASSERT_EQ(sys_->createDSPByType(3, &lp), Result::Ok);
  const int cutoff = ParamIndex(lp, "Cutoff");
  ASSERT_GE(cutoff, 0);
  ASSERT_EQ(lp->setParameterFloat(cutoff, 500.0f), Result::Ok);
  // The reference takes the same path without the filter, so the differences below come from the
  // unit alone.
  const double dry = RmsDb(ToneThrough(nullptr, 5000.0));
  const double wet = RmsDb(ToneThrough(lp, 5000.0));
  // The tone lies at ten times the cutoff; a drop of 20 dB means less than a tenth of the
  // amplitude is left.
  EXPECT_LT(wet - dry, -20.0);
  // Bypassed, the same unit passes the tone unchanged.
  ASSERT_EQ(lp->setBypass(true), Result::Ok);
  EXPECT_NEAR(RmsDb(ToneThrough(lp, 5000.0)) - dry, 0.0, 0.01);
}

}  // namespace
