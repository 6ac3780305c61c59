// The bridge end to end: the engine's calls on the real proxy library, which
// starts the real service (x86/OrveVstSvc beside it), a gain voice sent with
// setVoice, and the audio coming back scaled; the service killed, the audio
// passing through until the proxy has restarted it, and scaled again once
// the voice is sent again (as the engine does when the service is back).
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "BridgeProcess.h"
#include "ServiceProcess.h"
#include "platform/NamedObjects.h"

using namespace servicetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 1920;  // one exchange: two 960-sample blocks
constexpr auto kPace = 40ms;

enum class Out { Scaled, PassedThrough, Other };

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chdir(env_.folders().Scratch().path().c_str()), 0);  // the proxy's boot file
    ASSERT_EQ(shell_.Lock(), qm::platform::WaitResult::Ok);
    setenv("QUILLMERE_DESK_VST_CTRL_PORT", std::to_string(FreePort()).c_str(), 1);
    setenv("QUILLMERE_DESK_VST_DATA_PORT", std::to_string(FreePort()).c_str(), 1);
    for (int i = 0; i < kSamples; ++i) in_[i] = 0.3f * std::sin(0.07f * float(i % 960));
    proxy_ = NewBridgeProxy(QM_PROXY_LIBRARY);
    ASSERT_NE(proxy_, nullptr);
  }
  void TearDown() override {
    if (!proxy_) return;
    proxy_->stop();
    proxy_->release();
  }

  Out Exchange(std::int32_t* result) {
    std::fill(std::begin(out_), std::end(out_), 9.0f);
    *result = proxy_->ProcAudioBuffer(1, kSamples, in_, out_);
    bool same = true, scaled = true;
    for (int i = 0; i < kSamples; ++i) {
      same = same && out_[i] == in_[i];
      scaled = scaled && std::fabs(out_[i] - gain_ * in_[i]) < 1e-5f;
    }
    return scaled ? Out::Scaled : same ? Out::PassedThrough : Out::Other;
  }
  // Exchanges at the engine's pace until one comes back scaled.
  bool ScaledWithin(std::chrono::milliseconds timeout) {
    auto next = Clock::now();
    for (const auto end = next + timeout; Clock::now() < end; std::this_thread::sleep_until(next)) {
      next += kPace;
      std::int32_t r;
      if (Exchange(&r) == Out::Scaled && r == 0) return true;
    }
    return false;
  }
  std::int32_t SendVoice() {
    const std::vector<char> bytes = VoiceBytesOf(*Voice({Entry(kGain, kGainFile, {{0, 0.125f}})}));
    return proxy_->setVoice(bytes.data(), static_cast<int>(bytes.size()));
  }

  ServiceEnvironment env_;
  qm::platform::NamedMutex shell_{"Global\\orvena_quillmere_desk"};
  IVstProxy* proxy_ = nullptr;
  const float gain_ = 0.5f;  // the gain plug-in at 0.125: 4 x 0.125
  float in_[kSamples];
  float out_[kSamples];
};

TEST_F(Bridge, AGainVoiceScalesTheAudioAndSurvivesAKilledService) {
  ASSERT_EQ(proxy_->start(), 0);
  ASSERT_TRUE(proxy_->isAlive());
  ASSERT_EQ(SendVoice(), 0);
  ASSERT_TRUE(ScaledWithin(3s));
  const std::vector<pid_t> before = ServicePids();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_EQ(kill(before[0], SIGKILL), 0);
  for (auto end = Clock::now() + 3s; Clock::now() < end && !ServicePids().empty();) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ServicePids().empty());
  // The very next block passes through, and so does every one until the
  // service is back.
  std::int32_t r = 0;
  EXPECT_EQ(Exchange(&r), Out::PassedThrough);
  EXPECT_NE(r, 0);
  bool back = false;
  auto next = Clock::now();
  for (const auto end = next + 15s; Clock::now() < end && !back; std::this_thread::sleep_until(next)) {
    next += kPace;
    const Out out = Exchange(&r);
    if (r == 0) {
      back = true;
    } else {
      ASSERT_EQ(out, Out::PassedThrough) << r;
    }
  }
  ASSERT_TRUE(back);
  const std::vector<pid_t> after = ServicePids();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  // The restarted service holds the empty voice until the engine sends its own.
  ASSERT_EQ(SendVoice(), 0);
  EXPECT_TRUE(ScaledWithin(3s));
}

}  // namespace
