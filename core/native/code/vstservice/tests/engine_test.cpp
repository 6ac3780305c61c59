// The audio engine: the block exchange with the mixer, the tap and the
// shifter across voice changes, the read callbacks. Most tests mix by hand
// (each block runs when the test says); the last one runs in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "audiocore/AudioCore.h"
#include "testkit/AllocationHook.h"
#include "testkit/Signals.h"
#include "vstservice/FmodVstService.h"
#include "vstservice/VstServiceLog.h"

using qmaudio::DSP;
using qmaudio::Result;
using namespace servicetest;

namespace {

// Drives the service's audio path one block at a time and checks what comes back. ProcessBlock
// puts an input block on one queue and fetches from the other, while Mix() makes the mixer read
// the first queue, run the voice's effects and let the tap fill the second. A processed block can
// therefore come back only after a Mix() between two ProcessBlock calls. Some tests skip the mixer
// and call the two read callbacks directly on the same queues.
constexpr int kBlock = PcmBlockQueue::kBlock;

// The samples rise by 1e-4 each, so an exact compare catches a shifted, repeated or missing
// sample. A whole block climbs by only about 0.1, so blocks started at 0, 1, 2 ... share no values
// and show which one came back.
std::vector<float> Ramp(float start) {
  std::vector<float> b(kBlock);
  for (int i = 0; i < kBlock; ++i) b[i] = start + float(i) * 1e-4f;
  return b;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(svc.Init(), 0u); }
  Result Mix(int blocks = 1) { return svc.AudioSystem()->mixBlocks(blocks); }
  // Gives null both for a type the cache does not hold and for an entry that is empty.
  DSP* Cached(std::uint32_t type) {
    auto it = svc.DspCache().find(type);
    return it == svc.DspCache().end() || !it->second ? nullptr : it->second->dsp;
  }
  // The signal runs from the channel's tail to its head. The head is the fader, so its input 0 is
  // the last unit to handle the sound before it.
  DSP* FaderInput() {
    DSP* fader = nullptr;
    DSP* in = nullptr;
    svc.AudioChannel()->getDSP(qmaudio::DspHead, &fader);
    fader->getInput(0, &in);
    return in;
  }
  DSP* TapInput() {
    DSP* in = nullptr;
    svc.OutputDsp()->getInput(0, &in);
    return in;
  }
  DSP* Tail() {
    DSP* d = nullptr;
    svc.AudioChannel()->getDSP(qmaudio::DspTail, &d);
    return d;
  }

  // Declared before the service, so it is set up first and is destroyed only after the service has
  // gone.
  Folders folders;
  // With this option set, blocks are mixed when a test calls Mix(). The real-time test at the end
  // uses the default options instead.
  FmodVstService svc{FmodVstService::Options{true}};
};

TEST_F(Engine, TheFirstBlockComesBackAsItWent) {
  const std::vector<float> in = Ramp(0.1f);
  std::vector<float> out(kBlock, 9.0f);
  // Nothing has been mixed yet, so the call reports FAIL but still writes the input to the output.
  // The 9.0 fill proves that the copy was really made.
  EXPECT_EQ(ResultKind(svc.ProcessBlock(in.data(), out.data())), EngineResultKind::FAIL);
  EXPECT_EQ(out, in);
}

TEST_F(Engine, WithFourBlocksWaitingTheOutputIsLeftToTheCaller) {
  std::vector<float> out(kBlock);
  // No Mix() runs between these calls, so each one leaves its block on the input queue until all
  // four places are taken.
  for (int k = 0; k < 4; ++k) svc.ProcessBlock(Ramp(float(k)).data(), out.data());
  EXPECT_EQ(svc.InputQueue().Count(), 4u);
  std::vector<float> untouched(kBlock, 9.0f);
  // The fifth block is refused. Unlike the first-block case, FAIL here comes with an untouched
  // output, so the caller has to fill it.
  EXPECT_EQ(ResultKind(svc.ProcessBlock(Ramp(5.0f).data(), untouched.data())), EngineResultKind::FAIL);
  EXPECT_EQ(untouched, std::vector<float>(kBlock, 9.0f));
  // The mixer takes them in order (no voice yet: the tap hears the input).
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(Mix(), Result::Ok);
    std::vector<float> got(kBlock);
    ASSERT_TRUE(svc.OutputQueue().TryPop(got.data(), kBlock));
    EXPECT_EQ(got, Ramp(float(k)));
  }
}

TEST_F(Engine, ALateBlockIsAnsweredWithTheLastProcessedOne) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile)})), 0u);
  std::vector<float> out(kBlock);
  svc.ProcessBlock(Ramp(0.1f).data(), out.data());
  ASSERT_EQ(Mix(), Result::Ok);
  // This call queues the 0.2 ramp and fetches the 0.1 ramp mixed just before. With the gain at 2,
  // sample 0 went in as 0.1 and comes out as 0.2.
  ASSERT_EQ(svc.ProcessBlock(Ramp(0.2f).data(), out.data()), 0u);
  const std::vector<float> processed = out;
  for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(processed[i], 2.0f * Ramp(0.1f)[i]);
  // Nothing mixed since: the same block again, with success.
  std::fill(out.begin(), out.end(), 0.0f);
  EXPECT_EQ(svc.ProcessBlock(Ramp(0.3f).data(), out.data()), 0u);
  EXPECT_EQ(out, processed);
  // Cleared buffers forget it: the input passes again.
  svc.ClearBuffers();
  EXPECT_NE(svc.ProcessBlock(Ramp(0.4f).data(), out.data()), 0u);
  EXPECT_EQ(out, Ramp(0.4f));
}

// For the first voice the signal runs input unit, shifter, polarity, gain, tap, fader: the first
// entry sits nearest the tap. Moving polarity to the head puts it after the gain but still before
// the tap, because a plain move to the head would leave the tap hearing the sound without that
// effect.
TEST_F(Engine, TheTapStaysBeforeTheFaderAndTheShifterAtTheTail) {
  constexpr std::uint32_t kShifter = 13;
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile), Entry(kShifter), Entry(kPolarity, kPolarityFile)})), 0u);
  EXPECT_EQ(FaderInput(), svc.OutputDsp());
  EXPECT_EQ(Tail(), Cached(kShifter));
  EXPECT_EQ(TapInput(), Cached(kGain));
  for (std::uint32_t head : {kPolarity, kShifter, kGain}) {
    ASSERT_EQ(svc.AdjustDspToHeadWithTapFix(head), 0u) << head;
    EXPECT_EQ(FaderInput(), svc.OutputDsp()) << head;
    EXPECT_EQ(Tail(), Cached(kShifter)) << head;
    // Asking for the shifter at the head succeeds but leaves it at the tail, so the tap's input is
    // not compared with it.
    if (head != kShifter) {
      EXPECT_EQ(TapInput(), Cached(head)) << head;
    }
    DSP* tailInput = nullptr;
    Cached(kShifter)->getInput(0, &tailInput);
    EXPECT_EQ(tailInput, svc.InputDsp());
  }
  // A new voice: the same again.
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kShifter), Entry(kDelay, kDelayFile)})), 0u);
  EXPECT_EQ(FaderInput(), svc.OutputDsp());
  EXPECT_EQ(TapInput(), Cached(kDelay));
  EXPECT_EQ(Tail(), Cached(kShifter));
}

TEST_F(Engine, StereoIntoTheTapPassesAndQueuesTheMean) {
  // The callback is static and is handed only this state, so the test can call it without running
  // the mixer.
  qmaudio::DspState state{svc.OutputDsp(), nullptr};
  std::vector<float> in(2 * kBlock), out(2 * kBlock, 0.0f);
  for (int f = 0; f < kBlock; ++f) {
    // The samples are interleaved: left stays at 0.5 and right climbs by 0.001 a frame. The mean
    // at frame 99 is 0.5 * (0.5 + 0.099) = 0.2995, which neither channel alone would give at that
    // frame.
    in[2 * f] = 0.5f;
    in[2 * f + 1] = float(f) * 1e-3f;
  }
  int outChannels = 0;
  ASSERT_EQ(FmodVstService::OutputTcpDspRead(&state, in.data(), out.data(), kBlock, 2, &outChannels), Result::Ok);
  EXPECT_EQ(outChannels, 2);
  EXPECT_EQ(out, in);
  std::vector<float> queued(kBlock);
  ASSERT_TRUE(svc.OutputQueue().TryPop(queued.data(), kBlock));
  for (int f = 0; f < kBlock; ++f) ASSERT_FLOAT_EQ(queued[f], 0.5f * (0.5f + float(f) * 1e-3f));

  // A short read still queues a whole block, zero-padded.
  ASSERT_EQ(FmodVstService::OutputTcpDspRead(&state, in.data(), out.data(), 100, 2, &outChannels), Result::Ok);
  ASSERT_TRUE(svc.OutputQueue().TryPop(queued.data(), kBlock));
  // Frame 99 is the last of the 100 frames read, and the padding starts at index 100.
  EXPECT_FLOAT_EQ(queued[99], 0.5f * (0.5f + 99e-3f));
  EXPECT_EQ(queued[100], 0.0f);
  EXPECT_EQ(queued[kBlock - 1], 0.0f);
}

TEST_F(Engine, TheInputUnitRepeatsItsLastBlockOrPlaysSilence) {
  qmaudio::DspState state{svc.InputDsp(), nullptr};
  std::vector<float> out(kBlock, 9.0f);
  int outChannels = 0;
  FmodVstService::InputTcpDspRead(&state, nullptr, out.data(), kBlock, 1, &outChannels);
  EXPECT_EQ(outChannels, 1);
  EXPECT_EQ(out, std::vector<float>(kBlock, 0.0f));   // nothing yet
  ASSERT_TRUE(svc.InputQueue().Push(Ramp(0.3f).data()));
  FmodVstService::InputTcpDspRead(&state, nullptr, out.data(), kBlock, 1, &outChannels);
  EXPECT_EQ(out, Ramp(0.3f));
  for (int k = 0; k < 3; ++k) {
    std::fill(out.begin(), out.end(), 9.0f);
    // The queue is empty in these rounds, so the ramp can only come from the block the unit kept.
    // Refilling with 9.0 shows that it is written again each time.
    FmodVstService::InputTcpDspRead(&state, nullptr, out.data(), kBlock, 1, &outChannels);
    EXPECT_EQ(out, Ramp(0.3f));
  }
  // A short read: the start of the last block, the rest silent.
  std::vector<float> longer(1024, 9.0f);
  // 1024 samples are more than one block, so the kept block covers only the front and the samples
  // from kBlock on must be zeroed.
  FmodVstService::InputTcpDspRead(&state, nullptr, longer.data(), 1024, 1, &outChannels);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + kBlock), Ramp(0.3f));
  EXPECT_EQ(longer[kBlock], 0.0f);
  EXPECT_EQ(longer[1023], 0.0f);
}

TEST_F(Engine, TheReadCallbacksAllocateNothingAndTakeNoWaitingLock) {
  qmaudio::DspState in{svc.InputDsp(), nullptr}, out{svc.OutputDsp(), nullptr};
  std::vector<float> a(kBlock), b(kBlock);
  // Ramp() allocates, so the block is built and queued before the counting starts.
  svc.InputQueue().Push(Ramp(0.1f).data());
  int ch = 0;
  qm::testkit::ResetCounts();
  {
    qm::testkit::CountingScope scope;
    // Ten blocks go into a queue of four, so the tap has to discard six without waiting. The final
    // count of 4 confirms it.
    for (int k = 0; k < 10; ++k) {   // the output queue fills and drops its oldest
      FmodVstService::InputTcpDspRead(&in, nullptr, a.data(), kBlock, 1, &ch);
      FmodVstService::OutputTcpDspRead(&out, a.data(), b.data(), kBlock, 1, &ch);
    }
  }
  const auto c = qm::testkit::Counts();
  EXPECT_EQ(c.news + c.mallocs, 0);
  EXPECT_EQ(c.locks, 0);
  EXPECT_EQ(svc.OutputQueue().Count(), 4u);
}

TEST_F(Engine, AnEmptyVoicePassesTheInputThroughAtOnce) {
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile)})), 0u);
  std::vector<float> out(kBlock);
  // Each round fetches what the previous one mixed and mixes another, so a doubled block is still
  // queued when the voice changes.
  for (int k = 0; k < 3; ++k) {
    svc.ProcessBlock(Ramp(float(k)).data(), out.data());
    ASSERT_EQ(Mix(), Result::Ok);
  }
  ASSERT_GT(svc.OutputQueue().Count(), 0u);
  ASSERT_EQ(svc.SetVoice(Voice({})), 0u);
  EXPECT_FALSE(svc.TapAttached());
  // The queue is emptied with the change, otherwise the old voice's last block would come out in
  // place of the input.
  EXPECT_EQ(svc.OutputQueue().Count(), 0u);
  for (int k = 0; k < 3; ++k) {
    const std::vector<float> in = Ramp(10.0f + float(k));
    // Success with the same block and no lag: the output no longer depends on the mixer, though
    // Mix() keeps running.
    EXPECT_EQ(svc.ProcessBlock(in.data(), out.data()), 0u);
    EXPECT_EQ(out, in);
    ASSERT_EQ(Mix(), Result::Ok);
  }
  // Effects again, by a voice or by one added alone: the tap comes back.
  ASSERT_EQ(svc.AddDsp(Entry(kGain, kGainFile)), 0u);
  EXPECT_TRUE(svc.TapAttached());
  EXPECT_EQ(FaderInput(), svc.OutputDsp());
  EXPECT_EQ(TapInput(), Cached(kGain));
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kPolarity, kPolarityFile)})), 0u);
  EXPECT_TRUE(svc.TapAttached());
  svc.ProcessBlock(Ramp(0.5f).data(), out.data());
  ASSERT_EQ(Mix(), Result::Ok);
  // Sample 0 goes in as 0.5 and must return as -0.5, so no block from the pass-through rounds may
  // still be queued ahead of it.
  ASSERT_EQ(svc.ProcessBlock(Ramp(0.6f).data(), out.data()), 0u);
  for (int i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(out[i], -Ramp(0.5f)[i]);
}

TEST_F(Engine, EachBlockComesBackProcessedOneBlockLater) {
  // One block of lag, exactly: block k comes back with block k + 1.
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile, {{0, 0.75f}})})), 0u);   // x3
  std::vector<float> out(kBlock);
  std::vector<float> prev;
  for (int k = 0; k < 20; ++k) {
    const std::vector<float> in = qm::testkit::Tone(kBlock, 440.0, 0.2, qm::dsp::kSampleRate);
    std::vector<float> shifted(kBlock);
    // The tone is the same each round, so the level marks the block: round 10 is 1.10 times the
    // tone. Neighbouring blocks differ by up to 0.2 * 0.01 * 3 = 0.006 after the gain, far above
    // the 1e-6 tolerance, so a lag of two blocks would fail.
    for (int i = 0; i < kBlock; ++i) shifted[i] = in[i] * (1.0f + 0.01f * float(k));
    const EngineResultCode rc = svc.ProcessBlock(shifted.data(), out.data());
    if (!prev.empty()) {
      ASSERT_EQ(rc, 0u);
      for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[i], 3.0f * prev[i], 1e-6f) << k << " " << i;
    }
    prev = shifted;
    ASSERT_EQ(Mix(), Result::Ok);
  }
}

// In real time: the no-sound output drives the mixer on its own clock.
TEST(EngineRealTime, TheGainPluginScalesTheSignalWithinAFewBlocks) {
  Folders folders;
  FmodVstService svc;
  ASSERT_EQ(svc.Init(), 0u);
  ASSERT_EQ(svc.SetVoice(Voice({Entry(kGain, kGainFile)})), 0u);
  const int blocks = 150;   // 3 s
  // Noise rather than a tone, because a periodic signal would match itself at many lags and leave
  // the delay measured below ambiguous.
  const std::vector<float> noise = qm::testkit::WhiteNoise(std::size_t(kBlock) * blocks, 0.1, 7);
  std::vector<float> got(noise.size());
  auto next = std::chrono::steady_clock::now();
  for (int k = 0; k < blocks; ++k) {
    const float* in = noise.data() + std::size_t(k) * kBlock;
    float* out = got.data() + std::size_t(k) * kBlock;
    // As the server does: a refused block passes through.
    if (svc.ProcessBlock(in, out) != 0) std::copy(in, in + kBlock, out);
    // The deadline advances by a fixed step instead of counting from now, so a late wake-up does
    // not add up over the run.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  // After the first 10 blocks nearly every block is processed (twice the
  // level; stalls of a loaded machine may pass a few through) ...
  int doubled = 0;
  for (int k = 10; k < blocks; ++k) {
    const double level = qm::testkit::Rms(got.data() + std::size_t(k) * kBlock, kBlock);
    // The noise level is 0.1, so a doubled block reads about 0.2 and one passed through about 0.1,
    // outside the window.
    if (level > 0.18 && level < 0.22) ++doubled;
  }
  // 140 blocks are counted and 126 of them must be doubled.
  EXPECT_GE(doubled, (blocks - 10) * 9 / 10);
  // ... and comes back a few blocks late at most.
  const std::size_t from = std::size_t(kBlock) * 10;
  const std::vector<float> tail(got.begin() + long(from), got.end());
  const std::vector<float> ref(noise.begin() + long(from), noise.end());
  // The search reaches 8 blocks, beyond the 5 allowed, so a delay that is too long can show up as
  // such.
  const long lag = qm::testkit::CrossCorrelationLag(ref, tail, 8 * kBlock);
  EXPECT_GE(lag, 0);
  EXPECT_LE(lag, 5 * kBlock);
}

}  // namespace
