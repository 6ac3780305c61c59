// Sounds, streams and channels on the test backend: file formats, lengths,
// positions, loop points and counts, end callbacks, variable-rate playback,
// and recording into a looping user buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <sys/resource.h>

#include "TestSupport.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

constexpr double kRampScale = 1048576.0;   // 2^20: ramp values are exact floats

// A mono float WAV at 48 kHz whose sample i holds (i + 1) / 2^20, so that an
// output sample tells which frame of the sound was played.
std::string WriteRamp(const ScratchDir& s, const std::string& name, std::size_t frames) {
  std::vector<float> v(frames);
  // The + 1 keeps frame 0 apart from silence: it holds 1 / 2^20, not 0. A float has 24 significant
  // bits, so indices stay exact up to 2^24, well above the 600000 frames of the longest ramp here.
  for (std::size_t i = 0; i < frames; ++i) v[i] = float(double(i + 1) / kRampScale);
  std::string path = s.File(name);
  EXPECT_TRUE(WriteWav(path, v, 48000, 1, true));
  return path;
}

// Frame indices played, -1 for silence.
std::vector<long> Frames(const std::vector<float>& out) {
  std::vector<long> idx(out.size());
  // Undoes WriteRamp: a sample of 0 gives 0 - 1 = -1, and 1 / 2^20 gives 1 - 1 = 0. This only
  // works while the output carries the ramp at unity gain and unresampled.
  for (std::size_t i = 0; i < out.size(); ++i) idx[i] = std::lround(double(out[i]) * kRampScale) - 1;
  return idx;
}

class SoundTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the recording test adds its own input
  // lines and the configuration has to be written before the system is made.
  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cfg = {"output = Speakers (Test)", "speed = fast"};
    cfg.insert(cfg.end(), extra.begin(), extra.end());
    UseTestBackend(scratch_, cfg);
    sys_ = MakeSystem();
    ASSERT_NE(sys_, nullptr);
  }
  void TearDown() override {
    if (sys_) sys_->release();
  }
  ScratchDir scratch_;
  System* sys_ = nullptr;
};

struct FormatCase {
  const char* name;
  const char* ext;
  SoundType type;
  double levelTolDb;
  bool stream;
};

// Lets gtest print a parameter by its name instead of dumping the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FileFormatTest : public SoundTest, public ::testing::WithParamInterface<FormatCase> {};

// Runs once per container and again for two of them as streams. The source tone is always the same
// WAV; the other formats are encoded from it by command-line tools, which must be installed for
// the test to pass.
TEST_P(FileFormatTest, LengthDefaultsAndPitchAtTheMixerRate) {
  const FormatCase& fc = GetParam();
  Start();
  // 1 s of a 1 kHz tone at 44.1 kHz: playing it at 48 kHz must keep its pitch.
  const std::string wav = scratch_.File("tone.wav");
  ASSERT_TRUE(WriteWav(wav, Sine(1000.0, 0.5, 44100, 1.0), 44100, 1));
  std::string file = wav;
  if (std::string(fc.ext) == "mp3") {
    file = scratch_.File("tone.mp3");
    ASSERT_EQ(qmtest::Run({"lame", "--quiet", "-b", "192", wav, file}), 0);
  } else if (std::string(fc.ext) != "wav") {
    file = scratch_.File(std::string("tone.") + fc.ext);
    // sox picks the encoder from the file extension, so the case's ext decides the format.
    ASSERT_EQ(qmtest::Run({"sox", wav, file}), 0);
  }
  Sound* s = nullptr;
  const unsigned mode = ModeLoopNormal | ModeAccurateTime;
  ASSERT_EQ(fc.stream ? sys_->createStream(file.c_str(), mode, nullptr, &s)
                      : sys_->createSound(file.c_str(), mode, nullptr, &s),
            Result::Ok);
  unsigned pcm = 0, ms = 0;
  ASSERT_EQ(s->getLength(&pcm, TimeUnit::Pcm), Result::Ok);
  ASSERT_EQ(s->getLength(&ms, TimeUnit::Ms), Result::Ok);
  // One second at 44.1 kHz, in the file's own frames and not in mixer frames. For MP3 this is a
  // strict check: its frames hold 1152 samples and 44100 is no multiple of that, so encoder
  // padding must not be counted.
  EXPECT_EQ(pcm, 44100u);
  EXPECT_EQ(ms, 1000u);
  float freq = 0;
  ASSERT_EQ(s->getDefaults(&freq, nullptr), Result::Ok);
  EXPECT_EQ(freq, 44100.0f);
  SoundType type{};
  int channels = 0;
  ASSERT_EQ(s->getFormat(&type, nullptr, &channels, nullptr), Result::Ok);
  EXPECT_EQ(type, fc.type);
  EXPECT_EQ(channels, 1);

  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch), Result::Ok);
  auto out = Listen(sys_, 32768);
  // Without rate conversion the tone would come out at 1000 * 48000 / 44100 = 1088 Hz, far outside
  // the 2 Hz tolerance. One second holds exactly 1000 cycles, so a loop wrap keeps the phase.
  EXPECT_NEAR(PeakFrequency(out, 48000), 1000.0, 2.0);
  // The RMS of a sine is its amplitude divided by the square root of 2: 0.5 gives about -9.03 dB.
  // The lossy formats are allowed 0.5 dB, the lossless ones 0.2 dB.
  EXPECT_NEAR(RmsDb(out), 20.0 * std::log10(0.5 / std::sqrt(2.0)), fc.levelTolDb);
}

// The name becomes part of the gtest test name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Formats, FileFormatTest,
                         ::testing::Values(FormatCase{"Wav", "wav", SoundType::Wav, 0.2, false},
                                           FormatCase{"Flac", "flac", SoundType::Flac, 0.2, false},
                                           FormatCase{"Ogg", "ogg", SoundType::OggVorbis, 0.5, false},
                                           FormatCase{"Mp3", "mp3", SoundType::Mp3, 0.5, false},
                                           FormatCase{"WavStream", "wav", SoundType::Wav, 0.2, true},
                                           FormatCase{"Mp3Stream", "mp3", SoundType::Mp3, 0.5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoundTest, PositionIsExactAndReadsBack) {
  Start();
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(WriteRamp(scratch_, "ramp.wav", 96000).c_str(), ModeLoopOff, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  // Started paused, so that the positions can be set and read back before any frame is played.
  ASSERT_EQ(sys_->playSound(s, nullptr, true, &ch), Result::Ok);
  ASSERT_EQ(ch->setPosition(12345, TimeUnit::Pcm), Result::Ok);
  unsigned pos = 0;
  ASSERT_EQ(ch->getPosition(&pos, TimeUnit::Pcm), Result::Ok);
  EXPECT_EQ(pos, 12345u);
  // 500 ms at 48 kHz is frame 24000, the frame the playback below must begin with.
  ASSERT_EQ(ch->setPosition(500, TimeUnit::Ms), Result::Ok);
  ASSERT_EQ(ch->getPosition(&pos, TimeUnit::Ms), Result::Ok);
  EXPECT_EQ(pos, 500u);
  // The valid frames are 0 to 95999. The refused seek must leave the earlier position alone, which
  // the playback from frame 24000 confirms.
  EXPECT_EQ(ch->setPosition(96000, TimeUnit::Pcm), Result::ErrInvalidParam);   // past the end
  // The channel is let go from within Listen, so that the capture contains its first frame.
  auto idx = Frames(Listen(sys_, 9600, 0, 0, [&] { ch->setPaused(false); }));
  // The silence before the start varies, so the comparison begins at the first frame that is not
  // silent.
  std::size_t i = 0;
  while (i < idx.size() && idx[i] < 0) ++i;
  ASSERT_LT(i + 4800, idx.size());
  for (std::size_t k = 0; k < 4800; ++k) ASSERT_EQ(idx[i + k], long(24000 + k));
}

TEST_F(SoundTest, LoopPointsWrapAndLoopCountRunsOut) {
  Start();
  const std::size_t n = 12000;
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(WriteRamp(scratch_, "ramp.wav", n).c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, true, &ch), Result::Ok);
  int count = 0;
  ASSERT_EQ(ch->getLoopCount(&count), Result::Ok);
  EXPECT_EQ(count, -1);   // a looping sound loops for ever by default
  // The end point is inclusive: 1000 to 1999 is a loop of 1000 frames.
  ASSERT_EQ(ch->setLoopPoints(1000, TimeUnit::Pcm, 1999, TimeUnit::Pcm), Result::Ok);
  unsigned ls = 0, le = 0;
  ASSERT_EQ(ch->getLoopPoints(&ls, TimeUnit::Pcm, &le, TimeUnit::Pcm), Result::Ok);
  EXPECT_EQ(ls, 1000u);
  EXPECT_EQ(le, 1999u);
  // A start behind the end is refused, and the points set before stay in force, as the playback
  // below shows.
  EXPECT_EQ(ch->setLoopPoints(2000, TimeUnit::Pcm, 1000, TimeUnit::Pcm), Result::ErrInvalidParam);
  // The count is the number of jumps back, so the region is passed three times in all when
  // playback starts inside it: once to its end and twice more from its start.
  ASSERT_EQ(ch->setLoopCount(2), Result::Ok);
  ASSERT_EQ(ch->setPosition(1500, TimeUnit::Pcm), Result::Ok);
  auto idx = Frames(Listen(sys_, 24000, 0, 0, [&] { ch->setPaused(false); }));
  // Starting at 1500 gives 500 frames to the loop end, 2 * 1000 frames of looping and 10000 frames
  // from 2000 to the end of the file: 12500 frames with no gap and no repeat at the seams.
  std::vector<long> expect;
  for (long k = 1500; k <= 1999; ++k) expect.push_back(k);
  for (int loop = 0; loop < 2; ++loop)
    for (long k = 1000; k <= 1999; ++k) expect.push_back(k);
  for (long k = 2000; k < long(n); ++k) expect.push_back(k);
  std::size_t i = 0;
  while (i < idx.size() && idx[i] < 0) ++i;
  // Makes sure the capture is long enough for the whole sequence plus the 960 frames of silence
  // that are checked after it.
  ASSERT_LE(i + expect.size() + 960, idx.size());
  for (std::size_t k = 0; k < expect.size(); ++k) ASSERT_EQ(idx[i + k], expect[k]) << k;
  for (std::size_t k = i + expect.size(); k < i + expect.size() + 960; ++k) ASSERT_EQ(idx[k], -1);   // ended
  // Starts as true to show that isPlaying writes false even though it returns an error: the handle
  // became invalid when the channel ended.
  bool playing = true;
  EXPECT_EQ(ch->isPlaying(&playing), Result::ErrInvalidHandle);
  EXPECT_FALSE(playing);
}

TEST_F(SoundTest, EndCallbackComesOnceFromUpdateWithoutTheLock) {
  Start();
  struct Seen {
    std::atomic<int> calls{0};
    std::thread::id thread;
    void* userData = nullptr;
    System* sys = nullptr;
    // Starts as an error, so a callback that never ran cannot pass for a successful re-entry.
    Result reentry = Result::ErrInternal;
  };
  // The callback is a plain function pointer, so the lambda cannot capture; a static is reachable
  // without a capture.
  static Seen seen;
  seen.sys = sys_;
  auto cb = [](ChannelControl* c, ChannelControlType type, ChannelCallbackType cbType, void*, void*) -> Result {
    // Other callback types may arrive through the same function and must not be counted.
    if (type != ChannelControlType::Channel || cbType != ChannelCallbackType::End) return Result::Ok;
    seen.calls.fetch_add(1);
    seen.thread = std::this_thread::get_id();
    c->getUserData(&seen.userData);
    // Calls back into the core: would deadlock if the core's lock were held.
    ChannelGroup* g = nullptr;
    seen.reentry = seen.sys->createChannelGroup("from-callback", &g);
    return Result::Ok;
  };
  const std::string file = scratch_.File("short.wav");
  ASSERT_TRUE(WriteWav(file, Sine(500.0, 0.5, 48000, 0.1), 48000, 1));
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(file.c_str(), ModeLoopOff, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  int tag = 0;
  // Paused until the callback and the user data are set, because the sound lasts only 0.1 s and
  // could end first.
  ASSERT_EQ(sys_->playSound(s, nullptr, true, &ch), Result::Ok);
  ASSERT_EQ(ch->setCallback(cb), Result::Ok);
  ASSERT_EQ(ch->setUserData(&tag), Result::Ok);
  ASSERT_EQ(ch->setPaused(false), Result::Ok);

  bool playing = true;
  // Polls without calling update(), so the end is seen while its callback is still due. An error
  // from isPlaying counts as ended, since the handle goes invalid; the loop gives up after 2000
  // tries.
  for (int i = 0; i < 2000 && playing; ++i) {
    if (ch->isPlaying(&playing) != Result::Ok) playing = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(playing);
  // Leaves time for a callback wrongly made from another thread to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen.calls.load(), 0);   // not before update()
  ASSERT_EQ(sys_->update(), Result::Ok);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.userData, &tag);
  EXPECT_EQ(seen.reentry, Result::Ok);
  // A second update() must not deliver the same end again.
  ASSERT_EQ(sys_->update(), Result::Ok);
  EXPECT_EQ(seen.calls.load(), 1);

  // stop() reports the end the same way: once, from update().
  Channel* ch2 = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &ch2), Result::Ok);
  ASSERT_EQ(ch2->setCallback(cb), Result::Ok);
  ASSERT_EQ(ch2->stop(), Result::Ok);
  // stop() itself must not call back; the count stays at 1 until update() runs.
  EXPECT_EQ(seen.calls.load(), 1);
  ASSERT_EQ(sys_->update(), Result::Ok);
  ASSERT_EQ(sys_->update(), Result::Ok);
  EXPECT_EQ(seen.calls.load(), 2);
}

// The frequency is set as the file's own rate times a ratio, so the tone must move by that ratio
// whatever the native rate. For example, 44100 * 1.02 = 44982 Hz must turn 1000 Hz into 1020 Hz at
// the 48 kHz output.
TEST_F(SoundTest, FrequencyShiftsPitchByTheRatio) {
  Start();
  const std::string f48 = scratch_.File("t48.wav"), f44 = scratch_.File("t44.wav");
  ASSERT_TRUE(WriteWav(f48, Sine(1000.0, 0.5, 48000, 2.0), 48000, 1, true));
  ASSERT_TRUE(WriteWav(f44, Sine(1000.0, 0.5, 44100, 2.0), 44100, 1, true));
  struct { const std::string* file; float rate; double ratio; } cases[] = {
      {&f48, 48000, 1.02}, {&f48, 48000, 0.98}, {&f48, 48000, 1.5}, {&f48, 48000, 0.5},
      {&f44, 44100, 1.02}, {&f44, 44100, 0.98},
  };
  for (auto& c : cases) {
    Sound* s = nullptr;
    ASSERT_EQ(sys_->createSound(c.file->c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
    Channel* ch = nullptr;
    ASSERT_EQ(sys_->playSound(s, nullptr, true, &ch), Result::Ok);
    ASSERT_EQ(ch->setFrequency(float(c.rate * c.ratio)), Result::Ok);
    ASSERT_EQ(ch->setPaused(false), Result::Ok);
    auto out = Listen(sys_, 65536);
    // The tolerance is 0.1 % of the expected pitch, 1.02 Hz at 1020 Hz, so a ratio that is
    // slightly off, or a ratio applied to the wrong base rate, fails.
    EXPECT_NEAR(PeakFrequency(out, 48000), 1000.0 * c.ratio, 1000.0 * c.ratio * 0.001) << c.rate << " x" << c.ratio;
    // Released while its channel is still looping; the next case must be heard alone, or its peak
    // would be mixed with this one.
    ASSERT_EQ(s->release(), Result::Ok);
  }
}

TEST_F(SoundTest, FrequencyChangesDoNotClick) {
  Start();
  const std::string f = scratch_.File("t.wav");
  ASSERT_TRUE(WriteWav(f, Sine(1000.0, 0.5, 48000, 2.0), 48000, 1, true));
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createSound(f.c_str(), ModeLoopNormal, nullptr, &s), Result::Ok);
  // The drift control's nudges (+2 %, -2 %, back) every 7 blocks, made from a
  // DSP at the master head so that they land at known points of the output.
  struct Nudger {
    Channel* ch = nullptr;
    std::atomic<int> block{0};
    std::vector<float> out;
    static Result Read(DspState* st, float* in, float* o, unsigned len, int chs, int*) {
      void* ud = nullptr;
      st->instance->getUserData(&ud);
      auto* n = static_cast<Nudger*>(ud);
      std::copy(in, in + len * unsigned(chs), o);
      // Recording stops at the reserved capacity, so that push_back does not allocate on the mixer
      // thread. At 960 frames a block, 300 blocks fill it.
      if (n->out.size() < n->out.capacity())
        for (unsigned i = 0; i < len; ++i) n->out.push_back(in[i * unsigned(chs)]);
      // The mixer rate times 1.02, 0.98 and 1. With b / 7 as the index the order begins at the
      // second entry: block 7 sets 47040, block 14 sets 48000, block 21 sets 48960, block 28 sets
      // 47040 again.
      const float rates[] = {48960.0f, 47040.0f, 48000.0f};
      const int b = ++n->block;
      if (b % 7 == 0) n->ch->setFrequency(rates[(b / 7) % 3]);
      return Result::Ok;
    }
  } nudger;
  nudger.out.reserve(960 * 300);
  // Played before the DSP is added, because Read uses nudger.ch from its seventh block on.
  ASSERT_EQ(sys_->playSound(s, nullptr, false, &nudger.ch), Result::Ok);
  DspDescription d;
  d.read = &Nudger::Read;
  d.userData = &nudger;
  DSP* dsp = nullptr;
  ASSERT_EQ(sys_->createDSP(&d, &dsp), Result::Ok);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys_->getMasterChannelGroup(&master), Result::Ok);
  ASSERT_EQ(master->addDSP(DspHead, dsp), Result::Ok);
  // 320 blocks is past the 300 that fill the buffer. The wait is limited to 5000 turns, so a
  // stopped mixer makes the size check fail instead of hanging the test.
  for (int i = 0; i < 5000 && nudger.block < 320; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The mixer writes nudger.out and nudger lives on this stack, so the DSP is removed and released
  // before the samples are read.
  ASSERT_EQ(master->removeDSP(dsp), Result::Ok);
  ASSERT_EQ(dsp->release(), Result::Ok);
  ASSERT_GE(nudger.out.size(), 960u * 250);
  // A 1 kHz sine of 0.5 changes by at most 0.0667 per sample at +2 %.
  double worst = 0;
  for (std::size_t i = 0; i + 1 < nudger.out.size(); ++i)
    worst = std::max(worst, double(std::fabs(nudger.out[i + 1] - nudger.out[i])));
  // The steepest step at 1020 Hz is about 0.5 * 2 * pi * 1020 / 48000 = 0.0668. A dropped frame
  // near a zero crossing would nearly double it. The lower bound shows that the tone was really
  // captured at full level.
  EXPECT_LT(worst, 0.068);
  EXPECT_GT(worst, 0.060);
  // The pitch did move: the +2 % stretch is at 1020 Hz.
  std::vector<float> fast(nudger.out.begin() + 960 * 22, nudger.out.begin() + 960 * 28);
  EXPECT_NEAR(PeakFrequency(fast, 48000), 1020.0, 4.0);
}

TEST_F(SoundTest, StreamPlaysEveryFrameInOrderAndSeeks) {
  Start();
  // The largest ramp value is 600000 / 2^20 = 0.57, still an exact float, so each frame can be
  // told apart.
  const std::size_t n = 600000;   // 12.5 s: many more pages than the cache holds
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createStream(WriteRamp(scratch_, "long.wav", n).c_str(), ModeLoopOff, nullptr, &s), Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, true, &ch), Result::Ok);
  ChannelGroup* master = nullptr;
  ASSERT_EQ(sys_->getMasterChannelGroup(&master), Result::Ok);
  // Room for one second more than the sound, to take up silence before its first frame.
  auto probe = std::make_unique<Probe>(n + 48000);
  ASSERT_EQ(probe->create(sys_), Result::Ok);
  ASSERT_EQ(master->addDSP(DspHead, probe->dsp()), Result::Ok);
  probe->armOnSignal();
  while (probe->calls() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // Let go only after the probe has been called at least once, so it is known to be in the graph
  // when frame 0 comes out.
  ASSERT_EQ(ch->setPaused(false), Result::Ok);
  ASSERT_TRUE(probe->waitFull(60));
  auto idx = Frames(probe->channel(0));
  std::size_t i = 0;
  while (i < idx.size() && idx[i] < 0) ++i;
  ASSERT_LE(i + n, idx.size());
  // Each frame is compared, so a page that is late, missing, repeated or out of order shows at the
  // exact frame where it happens.
  for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(idx[i + k], long(k)) << k;
  // The probe is destroyed at the end of this test, before TearDown releases the system, so its
  // DSP must leave the graph here.
  master->removeDSP(probe->dsp());
  probe->dsp()->release();

  // Seek far away, then loop across a page boundary.
  Channel* c2 = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, true, &c2), Result::Ok);
  // The second channel seeks to 8.33 s before it starts. The first audible frame must be 400000;
  // anything left from the start of the file would show as a lower index.
  ASSERT_EQ(c2->setPosition(400000, TimeUnit::Pcm), Result::Ok);
  idx = Frames(Listen(sys_, 30000, 0, 0, [&] { c2->setPaused(false); }));
  i = 0;
  while (i < idx.size() && idx[i] < 0) ++i;
  ASSERT_LT(i + 20000, idx.size());
  for (std::size_t k = 0; k < 20000; ++k) ASSERT_EQ(idx[i + k], long(400000 + k));
}

TEST_F(SoundTest, StreamLoopAcrossPages) {
  Start();
  Sound* s = nullptr;
  ASSERT_EQ(sys_->createStream(WriteRamp(scratch_, "ramp.wav", 200000).c_str(), ModeLoopNormal, nullptr, &s),
            Result::Ok);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(s, nullptr, true, &ch), Result::Ok);
  // The end is inclusive here too, so one pass is 50001 frames, which does not line up with any
  // power-of-two page size.
  ASSERT_EQ(ch->setLoopPoints(100000, TimeUnit::Pcm, 150000, TimeUnit::Pcm), Result::Ok);
  ASSERT_EQ(ch->setPosition(140000, TimeUnit::Pcm), Result::Ok);
  auto idx = Frames(Listen(sys_, 200000, 0, 0, [&] { ch->setPaused(false); }));
  std::size_t i = 0;
  while (i < idx.size() && idx[i] < 0) ++i;
  // The model steps through the loop next to the capture. Starting at 140000, the first wrap comes
  // after 10001 frames and the next ones every 50001. The loop count is left endless, so no
  // silence is accepted up to the end of the capture.
  long expect = 140000;
  std::size_t wraps = 0;
  for (std::size_t k = i; k < idx.size(); ++k) {
    ASSERT_EQ(idx[k], expect) << k;
    if (++expect > 150000) {
      expect = 100000;
      ++wraps;
    }
  }
  // The second wrap needs 60002 frames of the 200000 captured. This guards against a capture that
  // is mostly silence passing with too little checked.
  EXPECT_GE(wraps, 2u);
}

TEST_F(SoundTest, RecordsIntoALoopingUserBufferThatPlaysBack) {
  const std::string fileMic = scratch_.File("mic.wav");
  ASSERT_TRUE(WriteWav(fileMic, Sine(700.0, 0.3, 48000, 3.0), 48000, 1));
  // The file is written before Start, because the configuration names it as the source of the
  // third input.
  Start({"input = Test Microphone | sine 440 0.5 rate=48000 channels=1",
         "input = Slow Mic | sine 1000 0.5 rate=44100 channels=2",
         "input = File Mic | wav \"" + fileMic + "\" loop"});
  int n = 0, connected = 0;
  ASSERT_EQ(sys_->getRecordNumDrivers(&n, &connected), Result::Ok);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(connected, 3);
  struct { int driver; double freq; double amp; } cases[] = {{0, 440.0, 0.5}, {1, 1000.0, 0.5}, {2, 700.0, 0.3}};
  for (auto& c : cases) {
    char name[64];
    int rate = 0, channels = 0;
    ASSERT_EQ(sys_->getRecordDriverInfo(c.driver, name, sizeof name, nullptr, &rate, nullptr, &channels), Result::Ok);
    CreateSoundExInfo ex;
    // The length is in bytes, not frames: the 44.1 kHz stereo device needs 44100 * 2 * 2 = 176400.
    // getLength then has to give 44100 frames back.
    ex.length = unsigned(rate * channels * 2);   // one second of PCM16
    ex.numchannels = channels;
    ex.defaultfrequency = rate;
    ex.format = SoundFormat::Pcm16;
    Sound* buf = nullptr;
    ASSERT_EQ(sys_->createSound(nullptr, ModeOpenUser | ModeLoopNormal, &ex, &buf), Result::Ok);
    unsigned len = 0;
    ASSERT_EQ(buf->getLength(&len, TimeUnit::Pcm), Result::Ok);
    EXPECT_EQ(len, unsigned(rate));
    ASSERT_EQ(sys_->recordStart(c.driver, buf, true), Result::Ok);
    bool recording = false;
    ASSERT_EQ(sys_->isRecording(c.driver, &recording), Result::Ok);
    EXPECT_TRUE(recording);
    // The position moves and wraps inside the buffer.
    unsigned pos = 0, last = 0;
    bool wrapped = false, moved = false;
    // A position lower than the last one read means that recording has gone round the buffer.
    // Waiting for it also lets the buffer fill to its end before it is played.
    for (int i = 0; i < 5000 && !(wrapped && moved); ++i) {
      ASSERT_EQ(sys_->getRecordPosition(c.driver, &pos), Result::Ok);
      ASSERT_LT(pos, len);
      moved = moved || pos != 0;
      wrapped = wrapped || pos < last;
      last = pos;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(moved && wrapped) << name;
    Channel* ch = nullptr;
    ASSERT_EQ(sys_->playSound(buf, nullptr, false, &ch), Result::Ok);
    auto out = Listen(sys_, 32768);
    // Recording goes on while the buffer plays. The tones have a whole number of cycles per second
    // and the buffer is one second long, so each lap writes the same values again and neither the
    // loop seam nor the write position disturbs the tone.
    EXPECT_NEAR(PeakFrequency(out, 48000), c.freq, c.freq * 0.002) << name;
    // An amplitude of 0.5 gives -9.03 dB and 0.3 gives -13.47 dB, so the level must survive the
    // way through PCM16, and for the second device through the rate conversion as well.
    EXPECT_NEAR(RmsDb(out), 20.0 * std::log10(c.amp / std::sqrt(2.0)), 0.3) << name;
    ASSERT_EQ(sys_->recordStop(c.driver), Result::Ok);
    ASSERT_EQ(ch->stop(), Result::Ok);
  }
}

TEST_F(SoundTest, BadFilesAndBuffersAreRefused) {
  Start();
  const std::string text = scratch_.File("notes.txt");
  {
    FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("not audio at all, not even close\n", f);
    std::fclose(f);
  }
  Sound* s = nullptr;
  // A missing path has its own error; a file without audio and a directory both exist and must be
  // reported as bad files instead.
  EXPECT_EQ(sys_->createSound(scratch_.File("missing.wav").c_str(), 0, nullptr, &s), Result::ErrFileNotFound);
  EXPECT_EQ(sys_->createSound(text.c_str(), 0, nullptr, &s), Result::ErrFileBad);
  EXPECT_EQ(sys_->createSound(scratch_.path().c_str(), 0, nullptr, &s), Result::ErrFileBad);
  // The failed calls must leave the output pointer as it was.
  EXPECT_EQ(s, nullptr);
  // The first row is the valid baseline and the others each bring in one bad value. In the last, a
  // stereo PCM16 frame takes 4 bytes, so 3 bytes do not hold even one.
  struct { int channels, rate; SoundFormat format; unsigned length; Result expect; } cases[] = {
      {1, 48000, SoundFormat::Pcm16, 96000, Result::Ok},
      {0, 48000, SoundFormat::Pcm16, 96000, Result::ErrInvalidParam},
      {1, 0, SoundFormat::Pcm16, 96000, Result::ErrInvalidParam},
      {1, 48000, SoundFormat::Pcm24, 96000, Result::ErrFormat},
      {2, 48000, SoundFormat::Pcm16, 3, Result::ErrInvalidParam},
  };
  for (auto& c : cases) {
    CreateSoundExInfo ex;
    ex.numchannels = c.channels;
    ex.defaultfrequency = c.rate;
    ex.format = c.format;
    ex.length = c.length;
    EXPECT_EQ(sys_->createSound(nullptr, ModeOpenUser, &ex, &s), c.expect);
  }
}

// Files found by fuzzing the loader. Their headers promise far more than the
// data holds (or nothing usable): each must answer at once, as a sound and as
// a stream, with memory bounded by what really decodes.
TEST_F(SoundTest, DamagedFilesAnswerWithBoundedMemory) {
  Start();
  struct Case {
    const char* file;
    Result expect;
    unsigned frames;  // native length when loaded
  } cases[] = {
      {"ogg-unknown-length.ogg", Result::ErrFormat, 0},  // length reported as INT64_MAX, nothing decodes
      {"ogg-mono-unknown-length.ogg", Result::ErrFormat, 0},  // the same in mono: the size overflowed
      {"wav-1hz.wav", Result::ErrFormat, 0},             // 2000 frames at 1 Hz
      {"flac-overstated.flac", Result::Ok, 2400},        // header: 245 million frames
      {"flac-near-4g.flac", Result::Ok, 2400},           // header: 2^32 - 3 frames
  };
  // On Linux ru_maxrss is in kilobytes and is a high-water mark: it never falls, so a huge buffer
  // that is freed again before the call returns still shows.
  auto peakRssKb = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return long(u.ru_maxrss);
  };
  const long before = peakRssKb();
  for (const Case& c : cases) {
    // Both ways of loading are tried, since a stream could accept a header that a full decode
    // refuses, or the other way round.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (stream ? " as a stream" : " as a sound"));
      const std::string path = std::string(QM_LOAD_FIXTURES) + "/" + c.file;
      Sound* s = nullptr;
      const Result r = stream ? sys_->createStream(path.c_str(), ModeLoopOff, nullptr, &s)
                              : sys_->createSound(path.c_str(), ModeLoopOff, nullptr, &s);
      EXPECT_EQ(r, c.expect);
      if (r != Result::Ok) {
        EXPECT_EQ(s, nullptr);
        continue;
      }
      unsigned len = 0;
      EXPECT_EQ(s->getLength(&len, TimeUnit::Pcm), Result::Ok);
      // The length must be what decodes, 2400 frames, and not what the header claims.
      EXPECT_EQ(len, c.frames);
      EXPECT_EQ(s->release(), Result::Ok);
    }
  }
  // The 245 million frames of one header would take 980 MB even in mono at four bytes a sample, so
  // a buffer sized from the header goes far past this limit.
  EXPECT_LT(peakRssKb() - before, 64 * 1024) << "peak resident memory grew by more than 64 MB";
}

// Rates and channel counts a file may declare: 1 kHz to 384 kHz (a resampled
// length at most 48 times the native one), at most 32 channels.
TEST_F(SoundTest, FileRatesAndChannelsOutsideTheLimitsAreFormatErrors) {
  Start();
  // The rows sit in pairs on either side of each limit: 999 and 1000 Hz, 384000 and 384001 Hz, 32
  // and 33 channels.
  struct Case {
    int rate, channels;
    Result expect;
  } cases[] = {
      {999, 1, Result::ErrFormat},     {1000, 1, Result::Ok},  {384000, 2, Result::Ok},
      {384001, 2, Result::ErrFormat}, {48000, 32, Result::Ok}, {48000, 33, Result::ErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const std::string path = scratch_.File("limits.wav");
    // The values are interleaved, so 100 * channels of them make 100 frames at any channel count.
    // The same path is written again for each case, which is why a loaded sound is released before
    // the next one.
    ASSERT_TRUE(WriteWav(path, std::vector<float>(std::size_t(100 * c.channels), 0.25f), c.rate, c.channels));
    for (bool stream : {false, true}) {
      Sound* s = nullptr;
      EXPECT_EQ(stream ? sys_->createStream(path.c_str(), ModeLoopOff, nullptr, &s)
                       : sys_->createSound(path.c_str(), ModeLoopOff, nullptr, &s),
                c.expect)
          << (stream ? "stream" : "sound");
      if (s) {
        unsigned len = 0;
        EXPECT_EQ(s->getLength(&len, TimeUnit::Pcm), Result::Ok);
        // The length stays in native frames: at 1000 Hz these 100 frames last 0.1 s, which is 4800
        // frames at the 48 kHz mixer rate, and still 100 must be reported.
        EXPECT_EQ(len, 100u);
        EXPECT_EQ(s->release(), Result::Ok);
      }
    }
  }
}

}  // namespace
