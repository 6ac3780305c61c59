// End to end on a private sound server: the driver host publishes the
// virtual microphone, the chain (with the real libMicClient.so beside this
// test) records "Test Microphone" through a built-in voice, and a program
// recording "Microphone (Quillmere Virtual Device)" hears the processed voice.
#include "RealtimeChanger.h"

#include "TestSupport.h"
#include "IoControls.h"
#include "realtime_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace realtime_test;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr double kTone = 220.0;
// The drift control plays the capture channel up to 2 % off its rate.
constexpr double kTolerance = 2 * kTone * 0.03;

bool SourceListed(qmtest::SoundServer& server) {
  std::string out;
  server.pactl({"list", "sources", "short"}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(std::string("\t") + qm::vmic::kSourceName + "\t") != std::string::npos) return true;
  }
  return false;
}

class VirtualMicEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    // The host's device socket and the client's lookup share this folder;
    // short, for the socket's path limit.
    char runtime[] = "/tmp/qm-vmic-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    UseEngineFolders(scratch_, QM_LIBRARY_DIR);
    host_ = qmtest::Spawn({QM_VIRTUALMIC_EXE, "--sound-server"});
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(WaitUntil([&] { return SourceListed(server_); }, 15s)) << "the virtual microphone's source";
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("voice.wav"), qmtest::Sine(kTone, 0.3, kRate, 3.0), kRate, 1));
  }
  void TearDown() override {
    chain_.reset();
    if (host_ > 0) qmtest::StopProcess(host_, SIGTERM);
    server_.stop();
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }

  qmtest::SoundServer server_{QM_TEST_SOUND_SERVER_SCRIPT};
  qm::testkit::ScratchDir scratch_;
  std::string runtime_;
  int host_ = -1;
  std::unique_ptr<RealtimeChanger> chain_;
};

TEST_F(VirtualMicEndToEnd, TheProcessedVoiceComesOutOfTheVirtualMicrophone) {
  chain_ = MakeChain();
  ASSERT_EQ(chain_->Init(), 0u);
  // Its own source is the virtual microphone, not a microphone to choose.
  ASSERT_TRUE(chain_->VirtualMicphone());
  for (const auto& mic : chain_->Micphones()) {
    EXPECT_EQ(std::u16string(mic->name).find(u"Quillmere Virtual Device"), std::u16string::npos);
  }
  auto speaker = Named(chain_->Speakers(), u"speaker");
  auto test_mic = Named(chain_->Micphones(), u"Test Microphone");
  ASSERT_TRUE(speaker && test_mic);
  ASSERT_EQ(chain_->SetSpeaker(speaker), 0u);
  ASSERT_EQ(chain_->SetMicphone(test_mic), 0u);
  ASSERT_EQ(chain_->SetVoice(OctaveUpVoice(100.0f)), 0u);
  ASSERT_EQ(chain_->SetVoiceVolume(100.0f), 0u);

  // What the virtual microphone's recorder gets, and what hear-self plays.
  const auto record = [&](const std::string& device, const std::string& name) {
    return qmtest::Spawn({"parecord", "--device=" + device, "--file-format=wav", "--format=float32le",
                          "--rate=48000", "--channels=1", scratch_.File(name)});
  };
  const int mic_rec = record(qm::vmic::kSourceName, "virtual-mic.wav");
  const int speaker_rec = record("speaker.monitor", "speaker.wav");
  ASSERT_GT(mic_rec, 0);
  ASSERT_GT(speaker_rec, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(qmtest::Run({"paplay", "--device=mic-feed", scratch_.File("voice.wav")}), 0);
  std::this_thread::sleep_for(500ms);
  qmtest::StopProcess(mic_rec, SIGINT);
  qmtest::StopProcess(speaker_rec, SIGINT);

  // The voice's middle second of each.
  const auto middle = [&](const std::string& name) {
    const qmtest::Wav w = qmtest::ReadWav(scratch_.File(name));
    std::vector<float> left = w.channels ? w.channel(0) : std::vector<float>();
    const std::size_t start = qmtest::FirstNonSilent(left, 0.01f);
    EXPECT_LT(start + 2 * kRate, left.size()) << name << ": the voice arrived";
    return Slice(left, start + kRate / 2, kRate);
  };
  const std::vector<float> mic = middle("virtual-mic.wav");
  const std::vector<float> heard = middle("speaker.wav");
  ASSERT_EQ(mic.size(), std::size_t(kRate));
  EXPECT_NEAR(qmtest::PeakFrequency(mic, kRate), 2 * kTone, kTolerance) << "an octave up: processed";
  // The same voice as hear-self plays (a pure tone keeps little level
  // through the formant correction, far below the limiter's ceiling).
  EXPECT_GT(qmtest::RmsDb(mic), -60.0);
  EXPECT_NEAR(qmtest::RmsDb(mic), qmtest::RmsDb(heard), 1.0);
}

}  // namespace
