// The file changer on the test backend's silent output: exports of a
// generated file through a preset voice to WAV and MP3, progress, cancel,
// close and a second export.
#include "FileChanger.h"
#include "FilePlayer.h"
#include "media_probe.h"
#include "players_test_support.h"

#include "platform/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using rudadazo_tests::ProbeSeconds;

constexpr std::uint32_t kLowpass = 3;

// 300 Hz under a stronger 4 kHz: the low-pass voice leaves the 300 Hz peak.
std::vector<float> TwoTones(double seconds) {
  // The amplitudes add up to at most 0.45, well below clipping. The 4 kHz tone is twice as strong,
  // so an export that skipped the voice would peak at 4000 Hz and fail the 300 Hz checks.
  std::vector<float> low = qmtest::Sine(300, 0.15, 48000, seconds);
  const std::vector<float> high = qmtest::Sine(4000, 0.3, 48000, seconds);
  for (std::size_t i = 0; i < low.size(); ++i) low[i] += high[i];
  return low;
}

// One entry whose parameter 0 is 800, between the two tones. Each call makes a new record, so no
// two users share one.
eu_ptr<VoiceRecord> LowpassVoice() {
  VCVST e;
  e.type = kLowpass;
  VoiceParamValue p;
  p.kind = kVoiceValueFloat;
  p.key = 0;
  p.SetFloat(800.0f);
  e.params[0] = p;
  auto v = eu_make<VoiceRecord>();
  v->entries = {e};
  return v;
}

// stat follows symbolic links, and any failure, not just a missing file, reads as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class FileChanger : public ::testing::Test {
 protected:
  void SetUp() override {
    players_test::UseEngineFolders(scratch_);
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("in3.wav"), TwoTones(3.0), 48000, 1));
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("in1.wav"), TwoTones(1.0), 48000, 1));
    changer_ = eu_make<CFileChanger>();
    ASSERT_TRUE(changer_.valid());
    // Switched off before Init, so the tests do not depend on a VST service.
    changer_->SetVstServiceEnabled(false);
    ASSERT_EQ(changer_->Init(), 0u);
    changer_->SetNoiseReduction(4);
  }
  void TearDown() override { changer_.release(); }

  // The voice is set after the sound is created. A failed ASSERT returns from this helper only;
  // the test body goes on.
  void Open(const char* file) {
    ASSERT_EQ(changer_->CreateSound(qm::platform::WideFromUtf8(scratch_.File(file))), 0u);
    ASSERT_EQ(changer_->SetVoice(LowpassVoice()), 0u);
  }
  // Returns once the export is accepted or refused. A 0 says nothing about its outcome, which
  // comes from GetExportProgress after WaitExportEnd.
  EngineResultCode Export(const std::string& target) {
    return changer_->Export(qm::platform::WideFromUtf8(target));
  }
  // Runs an export to its end; the progress seen on the way.
  std::vector<float> RunExport(const std::string& target) {
    // Gets one reading for each 50 ms wait that times out, so an export that ends within the first
    // wait leaves it empty.
    std::vector<float> seen;
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_EQ(Export(target), 0u);
    while (!changer_->WaitExportEnd(50ms)) seen.push_back(changer_->GetExportProgress().progress);
    return seen;
  }
  void ExpectFinished() {
    const ExportProgress p = changer_->GetExportProgress();
    // A finished export has a non-zero code, so its kind is compared instead of testing for 0.
    EXPECT_EQ(ResultKind(p.code), EngineResultKind::EXPORT_FINISHED);
    EXPECT_FLOAT_EQ(p.progress, 1.0f);
    EXPECT_TRUE(p.finished);
  }

  qm::testkit::ScratchDir scratch_;
  eu_ptr<CFileChanger> changer_;
};

TEST_F(FileChanger, ExportsThroughThePresetVoiceToWavAndMp3) {
  Open("in3.wav");
  const ExportProgress before = changer_->GetExportProgress();
  EXPECT_EQ(before.code, 0u);
  EXPECT_EQ(before.progress, 0.0f);
  EXPECT_FALSE(before.finished);

  const std::string wav = scratch_.File("out_SoundCalibration_Mono.wav");
  std::vector<float> seen = RunExport(wav);
  ExpectFinished();
  // seen.back() below is undefined on an empty vector, so the test stops here.
  ASSERT_FALSE(seen.empty());
  // Equal neighbours are fine, as two polls can fall into the same step of progress.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  // The last reading is taken before the end is seen, so it need not be near 1.
  EXPECT_GT(seen.back(), 0.3f);
  const qmtest::Wav out = qmtest::ReadWav(wav);
  ASSERT_EQ(out.rate, 48000);
  EXPECT_NEAR(double(out.frames()) / 48000.0, 3.0, 0.1);
  // Skips 24000 frames (0.5 s) and takes 96000 (2 s), which ends at 2.5 s of 3 and keeps both
  // edges of the file out of the measurement.
  const std::vector<float> middle(out.samples.begin() + 24000, out.samples.begin() + 24000 + 96000);
  EXPECT_NEAR(qmtest::PeakFrequency(middle, 48000), 300.0, 5.0);

  // Again, to MP3: a fresh system, and the voice applied to it again.
  const std::string mp3 = scratch_.File("out.mp3");
  // Neither CreateSound nor SetVoice is repeated: a second export has to work from the sound and
  // voice already set.
  RunExport(mp3);
  ExpectFinished();
  // Wider than for WAV, since MP3 encoding pads the audio to whole frames.
  EXPECT_NEAR(ProbeSeconds(mp3), 3.0, 0.15);
  const std::string decoded = scratch_.File("decoded.wav");
  // Needs ffmpeg on the path. Decoding to one channel makes a sample index equal a frame index in
  // the slice below.
  ASSERT_EQ(qmtest::Run({"ffmpeg", "-v", "error", "-y", "-i", mp3, "-ac", "1", decoded}), 0);
  const qmtest::Wav back = qmtest::ReadWav(decoded);
  // The slice ends at 24000 + 96000 = 120000, so shorter audio would be read past its end.
  ASSERT_GT(back.frames(), 120000u);
  const std::vector<float> part(back.samples.begin() + 24000, back.samples.begin() + 24000 + 96000);
  EXPECT_NEAR(qmtest::PeakFrequency(part, back.rate), 300.0, 5.0);
}

TEST_F(FileChanger, CancelAnswersKind7AndProgress0UntilTheNextExport) {
  Open("in3.wav");
  ASSERT_EQ(Export(scratch_.File("cancel.mp3")), 0u);
  // The cancel has to land while the export runs: late enough for some output, early enough that
  // the 3 s source is not done.
  std::this_thread::sleep_for(300ms);
  changer_->Cancel();
  ASSERT_TRUE(changer_->WaitExportEnd(2s));
  const ExportProgress p = changer_->GetExportProgress();
  EXPECT_EQ(ResultKind(p.code), EngineResultKind::EXPORT_CANCELLED);
  EXPECT_EQ(ResultLine(p.code), CFileChanger::kLineCancelled);
  EXPECT_EQ(p.progress, 0.0f);
  EXPECT_FALSE(p.finished);
  // Under 2 of the 3 seconds shows that writing really stopped early.
  EXPECT_LT(ProbeSeconds(scratch_.File("cancel.mp3")), 2.0);

  // A new export clears the mark.
  Open("in1.wav");
  RunExport(scratch_.File("after.mp3"));
  ExpectFinished();
}

TEST_F(FileChanger, CloseMidExportIsNotFinished) {
  Open("in3.wav");
  ASSERT_EQ(Export(scratch_.File("closed.mp3")), 0u);
  std::this_thread::sleep_for(300ms);
  changer_->CloseSound();
  ASSERT_TRUE(changer_->WaitExportEnd(2s));
  const ExportProgress p = changer_->GetExportProgress();
  EXPECT_EQ(ResultKind(p.code), EngineResultKind::FAIL);
  // Closing keeps the partial progress, where a cancel resets it to 0.
  EXPECT_LT(p.progress, 1.0f);
  EXPECT_FALSE(p.finished);
  EXPECT_TRUE(Exists(scratch_.File("closed.mp3")));  // what was written so far
}

TEST_F(FileChanger, SecondExportWhileOneRunsIsRefused) {
  Open("in1.wav");
  ASSERT_EQ(Export(scratch_.File("first.mp3")), 0u);
  // Sent with no wait, while the first export is still busy with its 1 s source. The refusal comes
  // as the return value, not later through the progress.
  const EngineResultCode second = Export(scratch_.File("second.mp3"));
  EXPECT_EQ(ResultKind(second), EngineResultKind::FAIL);
  ASSERT_TRUE(changer_->WaitExportEnd(5s));
  ExpectFinished();
  // The refusal must come before the target is created; the check below shows the first export
  // still wrote its full length.
  EXPECT_FALSE(Exists(scratch_.File("second.mp3")));
  EXPECT_NEAR(ProbeSeconds(scratch_.File("first.mp3")), 1.0, 0.15);
}

// The target would be truncated while the export still reads it: refused,
// also through another name of the same file, and the source stays whole.
TEST_F(FileChanger, ExportOntoItsOwnSourceIsRefused) {
  const std::string source = scratch_.File("in_SoundCalibration_Mono.wav");
  ASSERT_TRUE(qmtest::WriteWav(source, TwoTones(3.0), 48000, 1));
  const std::vector<float> original = qmtest::ReadWav(source).samples;
  const std::string link = scratch_.File("link_SoundCalibration_Mono.wav");
  // The link has another path text but leads to the same file, so comparing path strings alone
  // would not catch it.
  ASSERT_EQ(::symlink(source.c_str(), link.c_str()), 0);
  ASSERT_EQ(changer_->CreateSound(qm::platform::WideFromUtf8(source)), 0u);
  for (const std::string& target : {source, link}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ResultKind(Export(target)), EngineResultKind::FAIL);
    // Nothing was started, and the wait must still report an end rather than time out.
    ASSERT_TRUE(changer_->WaitExportEnd(5s));
    // EXPECT_TRUE on the comparison keeps gtest from printing the vectors, 144000 samples each,
    // when they differ.
    EXPECT_TRUE(qmtest::ReadWav(source).samples == original);
  }
  // Another file is exported as usual.
  RunExport(scratch_.File("copy.mp3"));
  ExpectFinished();
}

TEST_F(FileChanger, NothingOpenGivesProgress0AndRefusesTheExport) {
  const ExportProgress p = changer_->GetExportProgress();
  EXPECT_EQ(p.code, 0u);
  EXPECT_EQ(p.progress, 0.0f);  // not 0 / 0
  EXPECT_FALSE(p.finished);
  EXPECT_EQ(ResultKind(Export(scratch_.File("none.mp3"))), EngineResultKind::FAIL);
  // A target that cannot be opened ends the export at once.
  Open("in1.wav");
  // Accepted with 0: the failure to open the target only shows in the progress code once the
  // export has ended.
  ASSERT_EQ(Export(scratch_.File("missing/dir/x.mp3")), 0u);
  ASSERT_TRUE(changer_->WaitExportEnd(2s));
  EXPECT_EQ(ResultKind(changer_->GetExportProgress().code), EngineResultKind::FAIL);
}

// File requests arrive on several RPC threads at once, beside the event
// stream's progress reads.
TEST(FilePlayer, RequestsFromSeveralThreadsAtOnce) {
  qm::testkit::ScratchDir scratch;
  players_test::UseEngineFolders(scratch);
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("a.wav"), TwoTones(1.0), 48000, 1));
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("b.wav"), TwoTones(2.0), 48000, 1));
  auto player = eu_make<CFilePlay>();
  player->SetVstServiceEnabled(false);
  ASSERT_EQ(player->Init(), 0u);
  std::atomic<bool> done{false};
  std::thread progress([&] {
    while (!done.load()) (void)player->GetProgress();
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest may go by
    // reference, as all threads are joined before those objects go away.
    callers.emplace_back([&, t] {
      // In the same round, neighbouring threads open different files: at i = 0 thread 0 takes
      // b.wav and thread 1 a.wav. Seeks reach 390 ms, inside both. Codes are ignored, since the
      // interleaving decides them.
      for (int i = 0; i < 40; ++i) {
        (void)player->CreateSound(qm::platform::WideFromUtf8(scratch.File((i + t) % 2 ? "a.wav" : "b.wav")));
        (void)player->SetPaused(false);
        (void)player->Seek(std::uint32_t(i * 10));
        (void)player->SetVoice(LowpassVoice());
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // Set only after the callers have joined, so progress reads overlap the whole run.
  done.store(true);
  progress.join();
  // After the contention the player must still work: b.wav lasts 2.0 s, hence 2000 ms.
  ASSERT_EQ(player->CreateSound(qm::platform::WideFromUtf8(scratch.File("b.wav"))), 0u);
  EXPECT_EQ(player->Length(), 2000u);
  EXPECT_EQ(player->Seek(500), 0u);
}

}  // namespace
