// The chain on a private sound server: it lists the server's devices as the
// shell will see them, records "Test Microphone" and plays to "speaker", and
// the loop-through keeps running across a device switch and a re-open.
#include "RealtimeChanger.h"

#include "FakeMicClient.h"
#include "TestSupport.h"
#include "platform/Text.h"
#include "realtime_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace realtime_test;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
// The drift control plays the capture channel up to 2 % off its rate while
// it corrects.
constexpr double kPitchTolerance = 700.0 * 0.025;
// The input path's gain control levels the tone (about -22 dB here).
constexpr double kHeardDb = -40.0;

class ChainPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
    ASSERT_TRUE(server_.start());
    fake_mic::Reset();
    UseEngineFolders(scratch_, QM_LIBRARY_DIR);
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("tone.wav"), qmtest::Sine(700.0, 0.5, kRate, 3.0), kRate, 1));
  }
  void TearDown() override {
    chain_.reset();
    server_.stop();
  }

  // Plays the tone into "mic-feed" (which "Test Microphone" records) and
  // records "speaker"'s monitor meanwhile; the tone's middle second.
  std::vector<float> LoopThrough(const std::string& name) {
    const std::string captured = scratch_.File(name + ".wav");
    const int rec = qmtest::Spawn({"parecord", "--device=speaker.monitor", "--file-format=wav",
                                   "--format=float32le", "--rate=48000", "--channels=1", captured});
    EXPECT_GT(rec, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(qmtest::Run({"paplay", "--device=mic-feed", scratch_.File("tone.wav")}), 0);
    std::this_thread::sleep_for(400ms);
    qmtest::StopProcess(rec, SIGINT);
    const qmtest::Wav w = qmtest::ReadWav(captured);
    std::vector<float> left = w.channels ? w.channel(0) : std::vector<float>();
    const std::size_t start = qmtest::FirstNonSilent(left, 0.02f);
    return Slice(left, start + kRate / 2, kRate);
  }

  qmtest::SoundServer server_{QM_TEST_SOUND_SERVER_SCRIPT};
  qm::testkit::ScratchDir scratch_;
  std::unique_ptr<RealtimeChanger> chain_;
};

TEST_F(ChainPulse, ListsTheServersDevicesAndLoopsThroughAcrossASwitch) {
  chain_ = MakeChain();
  ASSERT_EQ(chain_->Init(), 0u);
  const auto speakers = chain_->Speakers();
  const auto mics = chain_->Micphones();
  // Sinks "speaker" and "mic-feed"; the one microphone, monitors left out.
  ASSERT_EQ(speakers.size(), 3u);
  ASSERT_EQ(mics.size(), 2u);
  auto speaker = Named(speakers, u"speaker");
  auto feed_sink = Named(speakers, u"mic-feed");
  auto mic = Named(mics, u"Test Microphone");
  ASSERT_TRUE(speaker && feed_sink && mic);
  const qm::platform::Guid g = qm::platform::DeviceGuidFromName("test_microphone");
  EXPECT_EQ(mic->id, qm::platform::Crc64Guid(&g));
  EXPECT_EQ(chain_->MicphoneId(), mic->id);
  ASSERT_EQ(chain_->SetSpeaker(speaker), 0u);
  ASSERT_TRUE(chain_->IsOpen());

  // No effects: the microphone as it is, at full volume.
  auto plain = eu_make<VoiceRecord>();
  plain->volume = 100.0f;
  ASSERT_EQ(chain_->SetVoice(plain), 0u);
  ASSERT_EQ(chain_->SetVoiceVolume(100.0f), 0u);
  std::vector<float> heard = LoopThrough("before");
  EXPECT_NEAR(qmtest::PeakFrequency(heard, kRate), 700.0, kPitchTolerance);
  EXPECT_GT(qmtest::RmsDb(heard), kHeardDb);

  // Away and back: a new system each time, the feed and the voice go on.
  ASSERT_EQ(chain_->SetSpeaker(feed_sink), 0u);
  ASSERT_EQ(chain_->SetSpeaker(speaker), 0u);
  const long writes = fake_mic::Writes();
  heard = LoopThrough("after-switch");
  EXPECT_NEAR(qmtest::PeakFrequency(heard, kRate), 700.0, kPitchTolerance);
  EXPECT_GT(qmtest::RmsDb(heard), kHeardDb);
  EXPECT_GT(fake_mic::Writes() - writes, 50);

  chain_->Reopen();
  ASSERT_TRUE(chain_->IsOpen());
  heard = LoopThrough("after-reopen");
  EXPECT_NEAR(qmtest::PeakFrequency(heard, kRate), 700.0, kPitchTolerance);
  std::vector<std::u16string> errors;
  chain_->GetFmodErrors(&errors);
  for (const auto& e : errors) ADD_FAILURE() << qm::platform::WideToUtf8(e);
}

}  // namespace
