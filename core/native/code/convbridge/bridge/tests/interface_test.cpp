// The bridge's interface through CreateConvBridge, loaded with dlopen as
// the engine loads it: defaults, setters and their printed lines, the text
// getters' capacity rule, Stop.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"

namespace qm::bridge_test {
namespace {

// Each test gets its own bridge object, so a value set in one test can't reach the next. Members
// are destroyed in reverse order, so the bridge goes before the scratch object it was created
// under.
class BridgeInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use bridge_
    // without checking it.
    ASSERT_TRUE(BuildLibrary().ok()) << BuildLibrary().error();
    bridge_.reset(BuildLibrary().Create());
    ASSERT_NE(bridge_, nullptr);
  }
  BridgeScratch scratch_;
  BridgePtr bridge_;
};

TEST_F(BridgeInterface, FreshObjectReportsTheDefaults) {
  char model[16], hubert[16];
  // The lengths go in as buffer capacities and come back as text lengths. The text has no
  // terminator, so strings are built from buffer and length together.
  std::uint32_t model_len = 16, hubert_len = 16;
  // Pitch starts at -1 because the expected default is 0; a getter that wrote nothing would
  // otherwise pass.
  std::int32_t version = 0, rate = 0, pitch = -1;
  float extra = 0;
  ASSERT_EQ(bridge_->GetModelInfo(model, &model_len, hubert, &hubert_len, &version, &rate), 0);
  EXPECT_EQ(model_len, 0u);
  EXPECT_EQ(hubert_len, 0u);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(rate, 400000);
  EXPECT_EQ(bridge_->GetPitch(&pitch), 0);
  EXPECT_EQ(pitch, 0);
  EXPECT_EQ(bridge_->GetExtraTime(&extra), 0);
  EXPECT_FLOAT_EQ(extra, 0.45f);
  char f0[8];
  std::uint32_t f0_len = 8;
  ASSERT_EQ(bridge_->GetF0Method(f0, &f0_len), 0);
  EXPECT_EQ(std::string(f0, f0_len), "rmvpe");
  EXPECT_TRUE(bridge_->IsAvailable());
  // Reserved slots answer 0 and change nothing.
  EXPECT_EQ(bridge_->Reserved1() | bridge_->Reserved2() | bridge_->Reserved3() | bridge_->Reserved4() |
                bridge_->Reserved5(),
            0);
  EXPECT_EQ(bridge_->GetPitch(&pitch), 0);
  EXPECT_EQ(pitch, 0);
}

TEST_F(BridgeInterface, SettersPrintTheirLines) {
  // `printed` is the whole expected standard output of the call, compared exactly; an empty text
  // means the setter must print nothing.
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    const char* printed;
  };
  IConvBridge64& b = *bridge_;
  // The printed sizes are seconds times 48000: 0.2 gives 9600, 0.1 gives 4800, 0.01 gives 480 and
  // 3.0 gives 144000.
  const Case cases[] = {
      {"block", [&] { return b.SetBlockTime(0.2f); }, "\n\nSet block time = 0.200000 input pcm = 9600\n\n"},
      {"crossfade", [&] { return b.SetCrossFadeTime(0.1f); },
       "\n\nSet crossfade time = 0.100000 crossfade size = 4800\n\n"},
      {"search", [&] { return b.SetSolaSearchTime(0.01f); }, "\n\nSet sola search size 480\n\n"},
      {"extra", [&] { return b.SetExtraTime(3.0f); }, "\n\nSet extra time = 3.000000, extra size = 144000\n\n"},
      {"noise scale", [&] { return b.SetNoiseScale(0.5f); }, "\n\nSet noise scale 0.500000\n\n"},
      {"enhancement", [&] { return b.SetInputEnhancement(1.5f); }, "\n\nSet input enhancement 1.500000\n\n"},
      {"noise reduce", [&] { return b.SetNoiseReduce(40); }, "\n\nSet noise reduce 40\n\n"},
      {"gpu", [&] { return b.SetGpuNo(1); }, "\n\nSet gpu_no = 1\n\n"},
      {"pitch", [&] { return b.SetPitch(-3); }, "\n\n Set pitch = -3\n\n"},
      {"delay", [&] { return b.SetDelayTime(0.5f); }, ""},
      {"spare level", [&] { return b.SetSpareLevel(7); }, ""},
      {"window", [&] { return b.SetCrossFadeWindow(1); }, ""},
      {"volume", [&] { return b.EnableVolume(1); }, ""},
      {"f0 method", [&] { return b.SetF0Method("harvest"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No setter is expected to answer -99, so a call that never ran can't pass for a success.
    std::int32_t result = -99;
    EXPECT_EQ(CaptureStdout([&] { result = c.call(); }), c.printed);
    EXPECT_EQ(result, 0);
  }
  // Reading the pitch back shows that the setter stored the value as well as printing it, and that
  // the setters called after it left it alone.
  std::int32_t pitch = 0;
  b.GetPitch(&pitch);
  EXPECT_EQ(pitch, -3);
}

TEST_F(BridgeInterface, ExtraTimeAcceptsOnlyUpToThreeSeconds) {
  // Zero and 3.01 lie just outside the accepted range. NaN compares false with everything, so a
  // check that only rejects values below or above the bounds would let it through.
  for (const float bad : {0.0f, -1.0f, 3.01f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(bridge_->SetExtraTime(bad), -1); }), "");
    float extra = 0;
    bridge_->GetExtraTime(&extra);
    // A refused value leaves the earlier one in place, here still the default.
    EXPECT_FLOAT_EQ(extra, 0.45f);
  }
  // The upper bound itself is accepted.
  EXPECT_EQ(bridge_->SetExtraTime(3.0f), 0);
  float extra = 0;
  bridge_->GetExtraTime(&extra);
  EXPECT_FLOAT_EQ(extra, 3.0f);
}

TEST_F(BridgeInterface, TextGettersCopyExactlyWhatFits) {
  ASSERT_EQ(bridge_->SetModel("/m/voice.onnx", "/h/hubert.onnx", 2, 40000, 0), 0);
  const std::string model = "/m/voice.onnx", hubert = "/h/hubert.onnx";
  char mbuf[32], hbuf[32];
  // The fill makes untouched bytes visible: an 'x' past the text proves that no terminator was
  // written, and an 'x' at index 0 that nothing was copied.
  std::memset(mbuf, 'x', sizeof mbuf);
  std::memset(hbuf, 'x', sizeof hbuf);
  // The capacities are exactly the text lengths, 13 and 14, so this also proves that no room for a
  // terminator is asked for.
  auto mlen = static_cast<std::uint32_t>(model.size()), hlen = static_cast<std::uint32_t>(hubert.size());
  ASSERT_EQ(bridge_->GetModelPaths(mbuf, &mlen, hbuf, &hlen), 0);
  EXPECT_EQ(std::string(mbuf, mlen), model);
  EXPECT_EQ(std::string(hbuf, hlen), hubert);
  EXPECT_EQ(mbuf[model.size()], 'x');  // no terminator
  EXPECT_EQ(hbuf[hubert.size()], 'x');

  std::int32_t version = 0, rate = 0;
  mlen = 32;
  hlen = 32;
  ASSERT_EQ(bridge_->GetModelInfo(mbuf, &mlen, hbuf, &hlen, &version, &rate), 0);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(rate, 40000);

  // One byte short, or a null buffer: -1 and nothing written.
  mlen = static_cast<std::uint32_t>(model.size() - 1);
  hlen = 32;
  std::memset(mbuf, 'x', sizeof mbuf);
  EXPECT_EQ(bridge_->GetModelPaths(mbuf, &mlen, hbuf, &hlen), -1);
  EXPECT_EQ(mbuf[0], 'x');
  EXPECT_EQ(bridge_->GetModelPaths(nullptr, &hlen, hbuf, &hlen), -1);
  std::uint32_t f0_len = 4;
  EXPECT_EQ(bridge_->GetF0Method(mbuf, &f0_len), -1);  // "rmvpe" needs 5
  EXPECT_EQ(bridge_->GetF0Method(nullptr, &f0_len), -1);
  // The spare text is empty here, and a text of length 0 fits a capacity of 0, so the call
  // succeeds.
  std::uint32_t spare_len = 0;
  EXPECT_EQ(bridge_->GetSpareText(mbuf, &spare_len), 0);
  EXPECT_EQ(spare_len, 0u);
  EXPECT_EQ(bridge_->SetF0Method(nullptr), -1);
  EXPECT_EQ(bridge_->SetModel(nullptr, "h", 1, 40000, 0), -1);
  EXPECT_EQ(bridge_->SetModel("m", nullptr, 1, 40000, 0), -1);
}

TEST_F(BridgeInterface, StartDerivesTheSizesAndTheDelayStays) {
  // Half a second would be 24000 samples at 48000 Hz, yet the line printed by Start must still
  // show delay_size = 480. The other sizes come from the defaults, for example 0.45 s for
  // extra_size = 21600.
  bridge_->SetDelayTime(0.5f);
  const std::string printed = CaptureStdout([&] { EXPECT_EQ(bridge_->Start(), 0); });
  // A substring search is used so that Start may print other lines around this block.
  EXPECT_NE(printed.find("CVarnelVoiceChanger::init\nsamplerate = 48000 input_pcm = 9600 cross_fade_size = 4800\n"
                         "sola_search_size = 480 delay_size = 480 extra_size = 21600\n"),
            std::string::npos)
      << printed;
  // A second Start has nothing to do.
  EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(bridge_->Start(), 0); }), "");
}

TEST_F(BridgeInterface, NullBuffersAreRefused) {
  // One pointer is null at a time, so each of the two is shown to be refused by itself.
  float block[4] = {};
  EXPECT_EQ(bridge_->ProcAudioBuffer(1, 4, nullptr, block), -1);
  EXPECT_EQ(bridge_->ProcAudioBuffer(1, 4, block, nullptr), -1);
}

// This test holds a raw pointer instead of using the fixture, because it calls Release itself and
// must capture what that prints. The pointer is dead afterwards.
TEST(BridgeFactory, ReleasePrintsTheCoreGoing) {
  ASSERT_TRUE(BuildLibrary().ok()) << BuildLibrary().error();
  IConvBridge64* b = BuildLibrary().Create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CaptureStdout([&] { b->Release(); }), "CVarnelVoiceChanger Destroy Complete\n");
}

}  // namespace
}  // namespace qm::bridge_test
