// The voice-changer core through CreateConvBridge: what Process does in
// each state, backend selection, the outside library, and tones converted
// by the streaming engine (backend 1) and ConvRuntime (backend 2) with the
// synthetic models.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "testkit/Signals.h"

namespace qm::bridge_test {
namespace {

using qm::testkit::HarmonicTone;
using qm::testkit::Rms;

constexpr std::uint32_t kBlock = 9600;      // 0.2 s, the default block time
constexpr std::uint32_t kQrtvcBlock = 3840;  // chunk_num 4: 4 x 960 samples
constexpr float kSentinel = 0.25f;

class BridgeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BuildLibrary().ok()) << BuildLibrary().error();
    bridge_.reset(BuildLibrary().Create());
    ASSERT_NE(bridge_, nullptr);
  }

  // One block through ProcAudioBuffer, the output pre-filled with the
  // sentinel.
  std::vector<float> One(std::uint32_t n = kBlock, float value = 0.5f) {
    std::vector<float> in(n, value), out(n, kSentinel);
    EXPECT_EQ(bridge_->ProcAudioBuffer(1, n, in.data(), out.data()), 0);
    return out;
  }
  // The times as the engine sends them before it starts (the sizes derived
  // from them; the delay keeps its 0 until Start).
  void Times() {
    bridge_->SetBlockTime(0.2f);
    bridge_->SetCrossFadeTime(0.1f);
    bridge_->SetSolaSearchTime(0.01f);
    bridge_->SetExtraTime(0.45f);
  }
  static bool All(const std::vector<float>& x, float v) {
    for (float s : x)
      if (s != v) return false;
    return true;
  }

  BridgeScratch scratch_;
  BridgePtr bridge_;
};

TEST_F(BridgeCore, BeforeAnyModelTheOutputIsUntouched) {
  EXPECT_TRUE(All(One(), kSentinel));
  // Start without a model: the None backend, ready; its blocks leave the
  // output untouched too.
  ASSERT_EQ(bridge_->Start(), 0);
  EXPECT_TRUE(All(One(), kSentinel));
}

TEST_F(BridgeCore, NoneBackendForTypesZeroAndSeven) {
  // Before the block time is set a block has the wrong length: passed
  // through.
  EXPECT_EQ(bridge_->SetModel("voice.onnx", "hubert.onnx", 1, 40000, 0), 0);
  EXPECT_TRUE(All(One(), 0.5f));
  Times();
  for (const std::int32_t type : {0, 7}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(bridge_->SetModel("voice.onnx", "hubert.onnx", 1, 40000, type), 0);
    EXPECT_TRUE(All(One(), kSentinel));
  }
}

TEST_F(BridgeCore, OutsideBackendWithoutTheLibrarySaysSo) {
  std::string printed = CaptureStdout([&] { EXPECT_EQ(bridge_->SetModel("v.onnx", "h.onnx", 1, 40000, 3), 0); });
  EXPECT_EQ(Count(printed, "Load Beatrice Failed.\n"), 1) << printed;
  EXPECT_TRUE(All(One(), kSentinel));
  // Type 3 again: already selected, not looked for again.
  printed = CaptureStdout([&] { EXPECT_EQ(bridge_->SetModel("v.onnx", "h.onnx", 1, 40000, 3), 0); });
  EXPECT_EQ(Count(printed, "Load Beatrice Failed."), 0);
  // Another type and back: looked for again.
  bridge_->SetModel("v.onnx", "h.onnx", 1, 40000, 0);
  printed = CaptureStdout([&] { bridge_->SetModel("v.onnx", "h.onnx", 1, 40000, 3); });
  EXPECT_EQ(Count(printed, "Load Beatrice Failed."), 1);
  // A libb2.so on the loader's search path (LD_LIBRARY_PATH of this test)
  // was never loaded.
  EXPECT_EQ(dlopen(QM_DECOY_B2, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(BridgeCore, StopAnswersMinusTenAndConversionGoesOn) {
  Times();
  const std::vector<float> tone = HarmonicTone(200, 48000, 6 * kBlock);
  ASSERT_EQ(bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "hubert", 1, 40000, 2), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  EXPECT_EQ(bridge_->Stop(), -10);
  const std::vector<float> out = Convert(*bridge_, tone, kBlock, kSentinel);
  const std::vector<float> tail(out.begin() + 3 * kBlock, out.end());
  EXPECT_NEAR(PeakHz(tail, 48000), 200.0, 4.0);
}

TEST_F(BridgeCore, RuntimeBackendFollowsThePitch) {
  Times();
  const std::vector<float> tone = HarmonicTone(200, 48000, 8 * kBlock);
  ASSERT_EQ(bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "hubert", 1, 40000, 2), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  for (const std::int32_t pitch : {0, 5, -7}) {
    SCOPED_TRACE(pitch);
    ASSERT_EQ(bridge_->SetPitch(pitch), 0);
    const std::vector<float> out = Convert(*bridge_, tone, kBlock);
    // The window spans several blocks: measure the last three.
    const std::vector<float> tail(out.end() - 3 * kBlock, out.end());
    const double want = 200.0 * std::pow(2.0, pitch / 12.0);  // one semitone per step
    EXPECT_NEAR(PeakHz(tail, 48000), want, 0.02 * want);
    EXPECT_GT(Rms(tail), 0.03);
  }
  // A block of another length passes through with its line.
  std::string printed;
  std::vector<float> out;
  printed = CaptureStdout([&] { out = One(4800); });
  EXPECT_TRUE(All(out, 0.5f));
  EXPECT_NE(printed.find("\n\nsample_cnt = 4800, input_pcm = 9600!!!!\n\n"), std::string::npos) << printed;
}

TEST_F(BridgeCore, StreamingBackendFollowsTwiceThePitch) {
  // model_v5.onnx and content.onnx lie beside this test's executable.
  const std::vector<float> tone = HarmonicTone(200, 48000, 20 * kQrtvcBlock);
  ASSERT_EQ(bridge_->SetModel(QrtvcModel("vocoder.onnx").c_str(), "hubert", 1, 40000, 1), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  // The first block of the stream: what the output converter does not reach
  // yet is silence, not what the caller's buffer held.
  const std::vector<float> first =
      Convert(*bridge_, std::vector<float>(tone.begin(), tone.begin() + kQrtvcBlock), kQrtvcBlock, kSentinel);
  EXPECT_EQ(std::count(first.begin(), first.end(), kSentinel), 0);
  // The synthetic voice restarts its phase every chunk (12.5 Hz): octaves
  // of 200 Hz keep its spectral lines on the tone.
  for (const std::int32_t pitch : {0, 6, -6}) {
    SCOPED_TRACE(pitch);
    ASSERT_EQ(bridge_->SetPitch(pitch), 0);
    const std::vector<float> out = Convert(*bridge_, tone, kQrtvcBlock, kSentinel);
    const std::vector<float> tail(out.end() - 12 * kQrtvcBlock, out.end());
    const double want = 200.0 * std::pow(2.0, 2.0 * pitch / 12.0);  // two semitones per step
    EXPECT_NEAR(PeakHz(tail, 48000), want, 0.02 * want);
    EXPECT_NEAR(Rms(tail) / Rms(tone), 1.0, 0.15);
  }
  // SetPitch outside -12..12 leaves the engine's shift as it was (-12).
  ASSERT_EQ(bridge_->SetPitch(13), 0);
  const std::vector<float> out = Convert(*bridge_, tone, kQrtvcBlock);
  const std::vector<float> tail(out.end() - 12 * kQrtvcBlock, out.end());
  EXPECT_NEAR(PeakHz(tail, 48000), 100.0, 2.0);
  // Any block length is accepted: the first block of a fresh stream is
  // converted without a length line.
  const std::string printed = CaptureStdout([&] { One(kQrtvcBlock); });
  EXPECT_EQ(printed.find("sample_cnt"), std::string::npos);
}

TEST_F(BridgeCore, FailedStreamingLoadIsReported) {
  // No sidecar beside the voice: the engine refuses it, so does the bridge.
  std::filesystem::copy_file(QrtvcModel("vocoder.onnx"), scratch_.File("lonely.onnx"));
  EXPECT_EQ(bridge_->SetModel(scratch_.File("lonely.onnx").c_str(), "h", 1, 40000, 1), -1);
  EXPECT_TRUE(All(One(kQrtvcBlock), kSentinel));  // not initialised
  EXPECT_EQ(bridge_->Start(), -2);
}

TEST_F(BridgeCore, RuntimeKernelIsKeptForUnchangedSizes) {
  Times();
  const std::string voice = SvcRtModel("voice_256_40000.onnx");
  ASSERT_EQ(bridge_->SetModel(voice.c_str(), "h", 1, 40000, 2), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  const std::string printed = CaptureStdout([&] { EXPECT_EQ(bridge_->SetModel(voice.c_str(), "h", 1, 40000, 2), 0); });
  EXPECT_EQ(Count(printed, "hint: try to create but not empty.\n"), 1) << printed;
}

TEST_F(BridgeCore, ModelSetBeforeTheTimesLoadsAtStart) {
  // The engine sets the model before the times: a kernel without sizes
  // cannot take the model (-1, staged); Start builds it and loads.
  EXPECT_EQ(bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "h", 1, 40000, 2), -1);
  Times();
  ASSERT_EQ(bridge_->Start(), 0);
  const std::vector<float> tone = HarmonicTone(200, 48000, 6 * kBlock);
  std::vector<float> out = Convert(*bridge_, tone, kBlock);
  EXPECT_GT(Rms(std::vector<float>(out.end() - 2 * kBlock, out.end())), 0.03);
  // A block time changed while ready: the next Start builds the kernel for
  // the new size, and blocks of that size convert.
  bridge_->SetBlockTime(0.1f);
  ASSERT_EQ(bridge_->Start(), 0);
  out = Convert(*bridge_, tone, kBlock / 2, kSentinel);
  EXPECT_FALSE(All(std::vector<float>(out.end() - kBlock / 2, out.end()), kSentinel));
  EXPECT_GT(Rms(std::vector<float>(out.end() - 2 * kBlock, out.end())), 0.03);
}

TEST_F(BridgeCore, SwitchModeFalseFreesTheKernel) {
  Times();
  ASSERT_EQ(bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "h", 1, 40000, 2), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  EXPECT_EQ(bridge_->SwitchMode(1), 0);
  EXPECT_FALSE(All(One(), kSentinel));  // still converting
  EXPECT_EQ(bridge_->SwitchMode(0), 0);
  EXPECT_TRUE(All(One(), kSentinel));  // no kernel: nothing written
  // Restart builds the kernel again and loads the model.
  EXPECT_EQ(bridge_->Restart(), 0);
  EXPECT_FALSE(All(One(), kSentinel));
}

TEST_F(BridgeCore, ReplacedBackendStaysLoadedUntilSwitchMode) {
  Times();
  ASSERT_EQ(bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "h", 1, 40000, 2), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  ASSERT_EQ(bridge_->SetModel("v.onnx", "h", 1, 40000, 0), 0);
  // Back to type 2: the kernel is still there with its sizes (the hint).
  std::string printed = CaptureStdout([&] { bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "h", 1, 40000, 2); });
  EXPECT_EQ(Count(printed, "hint: try to create but not empty."), 1);
  bridge_->SetModel("v.onnx", "h", 1, 40000, 0);
  bridge_->SwitchMode(0);
  printed = CaptureStdout([&] { bridge_->SetModel(SvcRtModel("voice_256_40000.onnx").c_str(), "h", 1, 40000, 2); });
  EXPECT_EQ(Count(printed, "hint:"), 0);
}

TEST_F(BridgeCore, VersionTwoSelectsTheWideContentModel) {
  Times();
  // The 768-wide voice loads with version 2 (768_12.onnx, hidden 768),
  // whatever the hubert path says; with version 1 the widths disagree.
  const std::string voice = SvcRtModel("voice_768_40000.onnx");
  EXPECT_EQ(bridge_->SetModel(voice.c_str(), "/elsewhere/256.onnx", 2, 40000, 2), 0);
  EXPECT_EQ(bridge_->SetModel(voice.c_str(), "/elsewhere/768.onnx", 1, 40000, 2), -1);
}

// ---- the outside backend ----

class OutsideBackend : public BridgeCore {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directory(scratch_.File("lib"));
    const std::string path = CopyBridgeInto(scratch_.File("lib"));
    fs::copy_file(QM_TEST_B2, scratch_.File("lib/libb2.so"));
    library_ = std::make_unique<BridgeLibrary>(path);
    ASSERT_TRUE(library_->ok()) << library_->error();
    bridge_.reset(library_->Create());
    ASSERT_NE(bridge_, nullptr);
    b2_ = dlopen(scratch_.File("lib/libb2.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(b2_, nullptr) << "libb2.so beside the bridge was not loaded";
    calls_ = reinterpret_cast<void (*)(char*, std::size_t)>(dlsym(b2_, "TestB2Calls"));
    hold_ = reinterpret_cast<void (*)(bool)>(dlsym(b2_, "TestB2Hold"));
    wait_ = reinterpret_cast<bool (*)()>(dlsym(b2_, "TestB2WaitHeld"));
    ASSERT_TRUE(calls_ && hold_ && wait_);
  }
  std::string Calls() {
    static char buffer[1 << 16];
    calls_(buffer, sizeof buffer);
    return buffer;
  }

  std::unique_ptr<BridgeLibrary> library_;
  void* b2_ = nullptr;
  void (*calls_)(char*, std::size_t) = nullptr;
  void (*hold_)(bool) = nullptr;
  bool (*wait_)() = nullptr;
};

TEST_F(OutsideBackend, LibraryBesideTheBridgeServesTypeThree) {
  EXPECT_EQ(dlopen(QM_DECOY_B2, RTLD_NOW | RTLD_NOLOAD), nullptr);
  bridge_->SetGpuNo(3);
  ASSERT_EQ(bridge_->SetModel("/v/voice.onnx", "/h/ignored.onnx", 2, 40000, 3), 0);
  EXPECT_EQ(Calls(),
            "CreateInterface;Construct(48000,0,0,0,0,0);"
            "LoadModel(/v/voice.onnx," + scratch_.File("ai/768_12.onnx") + ",rmvpe.onnx,40000,320,768,1,0,0,3);");
  ASSERT_EQ(bridge_->Start(), 0);
  EXPECT_NE(Calls().find("Construct(48000,9600,4800,480,480,21600);EnableSola(1);LoadModel(/v/voice.onnx,"),
            std::string::npos);
  EXPECT_NE(Calls().find("EnableVolume(0);SetProcessFns(null,null);ChangeParams(0,0.7,0,0);ChangeCrossFadeWindow(2);"),
            std::string::npos)
      << Calls();
  // Blocks go down to 16 kHz and back: a 200 Hz tone comes out halved.
  const std::vector<float> tone = HarmonicTone(200, 48000, 6 * kBlock);
  const std::vector<float> out = Convert(*bridge_, tone, kBlock);
  const std::vector<float> tail(out.begin() + kBlock, out.end());
  const std::vector<float> ref(tone.begin() + kBlock, tone.end());
  EXPECT_NEAR(Rms(tail) / Rms(ref), 0.5, 0.05);
  EXPECT_NEAR(PeakHz(tail, 48000), 200.0, 2.0);
  // Any length is accepted.
  EXPECT_FALSE(All(One(1000), kSentinel));
  EXPECT_EQ(Calls().find("GetName"), std::string::npos);
  EXPECT_EQ(Calls().find("Destroy"), std::string::npos);
}

TEST_F(OutsideBackend, ProcessNeverWaitsForTheLock) {
  ASSERT_EQ(bridge_->SetModel("/v/voice.onnx", "h", 1, 40000, 3), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  // A load held inside the backend keeps SetModel holding the core lock.
  hold_(true);
  std::thread loader([&] { bridge_->SetModel("/v/other.onnx", "h", 1, 40000, 3); });
  ASSERT_TRUE(wait_());
  // Loading: the input is copied, at once, while the load still holds the
  // lock.
  std::vector<float> out;
  const auto t0 = std::chrono::steady_clock::now();
  out = One(kBlock, 0.5f);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(All(out, 0.5f));
  EXPECT_TRUE(wait_());  // still inside the load
  hold_(false);
  loader.join();
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST_F(OutsideBackend, BusyLockInReadyStateLeavesTheOutput) {
  ASSERT_EQ(bridge_->SetModel("/v/voice.onnx", "h", 1, 40000, 3), 0);
  ASSERT_EQ(bridge_->Start(), 0);
  // A pitch change held inside the backend holds the core lock while the
  // core stays ready: blocks leave the output as the caller filled it.
  hold_(true);
  std::thread pitcher([&] { bridge_->SetPitch(4); });
  ASSERT_TRUE(wait_());
  EXPECT_TRUE(All(One(kBlock, 0.5f), kSentinel));
  EXPECT_TRUE(wait_());  // still held
  hold_(false);
  pitcher.join();
  EXPECT_NE(Calls().find("ChangeParams(0,0.7,4,0);"), std::string::npos);
  EXPECT_FALSE(All(One(), kSentinel));
}

}  // namespace
}  // namespace qm::bridge_test
