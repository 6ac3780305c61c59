// VvcVoice against the test double of the bridge library.
#include "VvcVoice.h"

#include "FakeConvBridge.h"
#include "noise_test_support.h"
#include "voice_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

using namespace voice_test;
using std::chrono::milliseconds;

namespace {

const std::vector<std::string> kSetters = {
    "SetBlockTime", "SetCrossFadeTime", "SetSolaSearchTime", "SetDelayTime",  "SetExtraTime",
    "SetNoiseScale", "SetInputEnhancement", "SetNoiseReduce", "SetGpuNo", "SetCrossFadeWindow",
    "SetSpareLevel", "EnableVolume",      "Restart"};

class VvcVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_conv::Reset();
    queue_ = eu_make<CallbackMsgQueue>();
    ASSERT_TRUE(queue_.valid());
  }
  void TearDown() override { fake_conv::HoldProcess(false); }

  // Init (960 x 9), a voice of `type`, Start with `config`; waits until the
  // worker runs and the start event came.
  void Run(VvcVoice& voice, std::int32_t type, std::u16string_view config = u"") {
    ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
    ASSERT_EQ(voice.SetVoice(u"m.onnx", u"h.onnx", 1, 40000, type), 0u);
    ASSERT_EQ(voice.Start(u"param", config), 0u);
    ASSERT_TRUE(WaitUntil([&] { return voice.IsRunning() && !voice.IsStartPending(); }));
  }

  // Feeds blocks of `value` and returns the last output.
  std::vector<float> Feed(VvcVoice& voice, int blocks, float value = 0.25f) {
    std::vector<float> in = Block(value), out(kBlock, -1.0f);
    for (int i = 0; i < blocks; ++i) EXPECT_EQ(voice.Process(in.data(), out.data()), 0u);
    return out;
  }

  eu_ptr<CallbackMsgQueue> queue_;
};

// Blocks per chunk by model type and block time: the chunk goes to the
// bridge on the n-th block, never earlier, with n x 960 samples.
TEST_F(VvcVoiceTest, ChunkSizeFollowsModelTypeAndBlockTime) {
  struct Case {
    std::int32_t type;
    std::u16string config;
    std::uint32_t blocks;
  };
  const Case cases[] = {
      {2, u"", 9},        // the chain's 9 blocks
      {4, u"", 1},        // every block
      {3, u"", 1},        // 1 until parameter 0 applied
      {3, u"0.18", 3},    // chunk_num of ai_config.json beside the test
      {3, u"0.045", 2},   // chunk_num above the block count: the block count
      {2, u"0.2", 10},    // 0.2 s of 960-sample blocks
      {2, u"0.005", 1},   // below one block
      {2, u"-1", 1},      // negative block time
      {2, u"nan", 1},
      {2, u"100", 250},   // capped at 5 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " blocks " + std::to_string(c.blocks));
    fake_conv::Reset();
    VvcVoice voice;
    Run(voice, c.type, c.config);
    for (int chunk = 0; chunk < 2; ++chunk) {
      Feed(voice, static_cast<int>(c.blocks) - 1);
      std::this_thread::sleep_for(milliseconds(30));
      ASSERT_EQ(fake_conv::ProcessCalls(), chunk);
      Feed(voice, 1);
      ASSERT_TRUE(WaitUntil([&] { return fake_conv::ProcessCalls() == chunk + 1; }));
    }
    EXPECT_EQ(fake_conv::ProcessSizes(), std::vector<std::uint32_t>(2, c.blocks * 960));
  }
}

// The config text: numbers separated by single spaces become parameters 0,
// 1, 2 ...; other tokens use no index; index 15 and on are ignored.
TEST_F(VvcVoiceTest, ConfigTextTokens) {
  struct Case {
    std::u16string config;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {u"0.20 0.10 x 0.01", {"SetBlockTime(0.2)", "SetCrossFadeTime(0.1)", "SetSolaSearchTime(0.01)"}},
      {u"0.2  +1 -0.5e1 INF", {"SetBlockTime(0.2)", "SetCrossFadeTime(-5)", "SetSolaSearchTime(inf)"}},
      {u"1.5x 2", {"SetBlockTime(1.5)", "SetCrossFadeTime(2)"}},
      {u"\t1 0x10", {"SetBlockTime(0)"}},  // a tab is not a separator; 0x10 is 0 then "x10"
      {u"0.2 0.1 0.01 0.01 0.45 0.7 1 7.9 -1 2 3 1 9 100 1 15",
       {"SetBlockTime(0.2)", "SetCrossFadeTime(0.1)", "SetSolaSearchTime(0.01)", "SetDelayTime(0.01)",
        "SetExtraTime(0.45)", "SetNoiseScale(0.7)", "SetInputEnhancement(1)", "SetNoiseReduce(7)",
        "SetGpuNo(4294967295)", "SetCrossFadeWindow(2)", "SetSpareLevel(3)", "EnableVolume(1)", "Restart()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config.begin(), c.config.end()));
    fake_conv::Reset();
    VvcVoice voice;
    ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
    ASSERT_EQ(voice.Start(u"param", c.config), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !voice.IsStartPending(); }));
    EXPECT_EQ(Only(fake_conv::Calls(), kSetters), c.calls);
  }
}

TEST_F(VvcVoiceTest, RefusedArgumentsGiveTheirSites) {
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
  // No bridge yet: SetPitch never creates one.
  EngineResultCode r = voice.SetPitch(5);
  EXPECT_EQ(ResultKind(r), EngineResultKind::NOT_INIT);
  EXPECT_EQ(ResultLine(r), 381u);
  EXPECT_EQ(fake_conv::LiveObjects(), 0);

  struct Case {
    const char* what;
    EngineResultCode code;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"pitch 13", voice.SetPitch(13), 373},
      {"pitch -13", voice.SetPitch(-13), 372},
      {"empty model path", voice.SetVoice(u"", u"h", 1, 40000, 2), 433},
      {"model type 1", voice.SetVoice(u"m", u"h", 1, 40000, 1), 440},
      {"model type 5", voice.SetVoice(u"m", u"h", 1, 40000, 5), 441},
      {"empty param text", voice.Start(u"", u"0.2"), 306},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ResultKind(c.code), EngineResultKind::FAIL);
    EXPECT_EQ(ResultLine(c.code), c.line);
  }

  ASSERT_EQ(voice.SetVoice(u"m", u"h", 1, 40000, 2), 0u);
  fake_conv::SetAnswer("SetPitch", -1);
  EXPECT_EQ(ResultLine(voice.SetPitch(3)), 383u);
  fake_conv::SetAnswer("SetBlockTime", -1);
  EXPECT_EQ(ResultLine(voice.AdjustParam(0, 0.2f)), 728u);
  EXPECT_EQ(voice.AdjustParam(15, 1.0f), 0u);
}

TEST_F(VvcVoiceTest, RefusedModelIsStagedUntilStartButFailsWhileRunning) {
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
  fake_conv::SetAnswer("SetModel", -1);
  EXPECT_EQ(voice.SetVoice(u"m.onnx", u"h.onnx", 1, 40000, 3), 0u);
  EXPECT_FALSE(noise_test::OwnLogLines("vvc model staged until start, load code=-1").empty());
  fake_conv::SetAnswer("SetModel", 0);
  Run(voice, 3);
  fake_conv::SetAnswer("SetModel", -1);
  EXPECT_EQ(ResultLine(voice.SetVoice(u"n.onnx", u"h.onnx", 1, 40000, 3)), 454u);
  // Type 3 selects backend 1.
  EXPECT_EQ(Only(fake_conv::Calls(), {"SetModel"}).back(), "SetModel(n.onnx,h.onnx,1,40000,1)");
}

TEST_F(VvcVoiceTest, LibraryFactoryFailuresLeaveNoBridgeAndAreRetried) {
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "factory returns null" : "factory throws");
    fake_conv::SetFactoryMode(mode);
    EXPECT_EQ(ResultLine(voice.SetVoice(u"m", u"h", 1, 40000, 2)), 446u);
    EXPECT_EQ(ResultLine(voice.Start(u"param", u"")), 319u);
  }
  fake_conv::SetFactoryMode(0);
  EXPECT_EQ(voice.SetVoice(u"m", u"h", 1, 40000, 4), 0u);
  EXPECT_EQ(fake_conv::LiveObjects(), 1);
  EXPECT_EQ(Only(fake_conv::Calls(), {"SetModel"}), std::vector<std::string>{"SetModel(m,h,1,40000,3)"});
}

// Start's outcome reaches the event queue: 8 ready, 9 for -3, 10 otherwise;
// a start before any model owes event 8 to the next SetVoice.
TEST_F(VvcVoiceTest, StartEvents) {
  struct Case {
    std::int32_t answer;
    std::uint32_t event;
  };
  for (const Case c : {Case{0, 8}, Case{-3, 9}, Case{-2, 10}}) {
    SCOPED_TRACE(c.answer);
    fake_conv::Reset();
    VvcVoice voice;
    fake_conv::SetAnswer("Start", c.answer);
    ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
    ASSERT_EQ(voice.SetVoice(u"m", u"h", 1, 40000, 2), 0u);
    ASSERT_EQ(voice.Start(u"param", u""), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !voice.IsStartPending(); }));
    const auto events = TakeEvents(*queue_);
    ASSERT_EQ(EventNumbers(events), std::vector<std::uint32_t>{c.event});
    if (c.answer != 0) {
      EXPECT_EQ(ResultKind(events[0].code), EngineResultKind::FAIL);
      EXPECT_EQ(ResultLine(events[0].code), 924u);
    } else {
      EXPECT_EQ(events[0].code, 0u);
    }
    EXPECT_EQ(voice.IsRunning(), c.answer == 0);
    // The bridge is asked for its model with two 511-byte capacities.
    EXPECT_EQ(Only(fake_conv::Calls(), {"GetModelInfo"}), std::vector<std::string>{"GetModelInfo(511,511)"});
  }

  fake_conv::Reset();
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
  ASSERT_EQ(voice.Start(u"param", u""), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !voice.IsStartPending(); }));
  EXPECT_TRUE(TakeEvents(*queue_).empty());
  // Owed even to a SetVoice that fails.
  EXPECT_NE(voice.SetVoice(u"m", u"h", 1, 40000, 1), 0u);
  EXPECT_EQ(EventNumbers(TakeEvents(*queue_)), std::vector<std::uint32_t>{8});
  EXPECT_EQ(voice.SetVoice(u"m", u"h", 1, 40000, 2), 0u);
  EXPECT_TRUE(TakeEvents(*queue_).empty());
}

// Silence before the first converted chunk, then the bridge's output one
// chunk late; a bridge that answers 0 without writing leaves silence, never
// the previous chunk; a failing bridge plays the unconverted input.
TEST_F(VvcVoiceTest, OutputOfTheConversion) {
  VvcVoice voice;
  Run(voice, 4);
  std::vector<float> in, out(kBlock, -1.0f);
  // One block (one chunk): its conversion is held until the call returned,
  // then waited for.
  auto step = [&](float value, float* to) {
    in = Block(value);
    fake_conv::HoldProcess(true);
    const EngineResultCode r = voice.Process(in.data(), to ? to : out.data());
    fake_conv::HoldProcess(false);
    EXPECT_TRUE(WaitUntil([&] { return voice.QueuedBlocks() == 1; }));
    return r;
  };
  ASSERT_EQ(step(0.5f, nullptr), 0u);
  EXPECT_TRUE(AllEqual(out, 0.0f));  // nothing converted yet
  ASSERT_EQ(step(0.75f, nullptr), 0u);
  EXPECT_TRUE(AllEqual(out, 0.25f));  // 0.5 x the fake's gain 0.5

  fake_conv::SetWritesOutput(false);
  in = Block(0.75f);
  ASSERT_EQ(voice.Process(in.data(), in.data()), 0u);  // in place
  EXPECT_TRUE(AllEqual(in, 0.375f));
  ASSERT_TRUE(WaitUntil([&] { return voice.QueuedBlocks() == 1; }));
  ASSERT_EQ(step(0.75f, nullptr), 0u);
  EXPECT_TRUE(AllEqual(out, 0.0f));  // answered 0 without writing: silence

  fake_conv::SetWritesOutput(true);
  fake_conv::SetAnswer("ProcAudioBuffer", -1);
  std::string printed = noise_test::CaptureStdout([&] { ASSERT_EQ(step(0.75f, nullptr), 0u); });
  EXPECT_NE(printed.find("ProcAudioBuffer -1, copy input to output direct.\n"), std::string::npos);
  ASSERT_EQ(voice.Process(in.data(), out.data()), 0u);
  EXPECT_TRUE(AllEqual(out, 0.75f));  // unconverted

  float* none = nullptr;
  EXPECT_EQ(ResultLine(voice.Process(none, out.data())), 214u);
  EXPECT_EQ(ResultLine(voice.Process(in.data(), none)), 215u);
}

// While a model loads, the output is silence and nothing is staged; the
// converted blocks of the old model are dropped.
TEST_F(VvcVoiceTest, SwitchingModelsIsSilent) {
  VvcVoice voice;
  Run(voice, 4);
  fake_conv::HoldProcess(true);
  Feed(voice, 1);
  ASSERT_TRUE(WaitUntil([] { return !Only(fake_conv::Calls(), {"ProcAudioBuffer"}).empty(); }));
  fake_conv::SetDelay("SetModel", 300);
  auto switching = std::async(std::launch::async, [&] { return voice.SetVoice(u"n", u"h", 1, 40000, 4); });
  ASSERT_TRUE(WaitUntil([&] { return voice.IsSwitching(); }));
  fake_conv::HoldProcess(false);  // the old chunk comes back while switching
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(AllEqual(Feed(voice, 3), 0.0f));
  ASSERT_EQ(switching.get(), 0u);
  EXPECT_EQ(voice.QueuedBlocks(), 0u);
  EXPECT_EQ(fake_conv::ProcessCalls(), 1);  // nothing staged while switching
}

// A bridge that never answers stalls only the worker: the mixer's calls
// return at once, with silence.
TEST_F(VvcVoiceTest, BridgeThatNeverAnswersDoesNotStallTheMixer) {
  VvcVoice voice;
  Run(voice, 4);
  fake_conv::HoldProcess(true);
  Feed(voice, 1);
  ASSERT_TRUE(WaitUntil([] { return !Only(fake_conv::Calls(), {"ProcAudioBuffer"}).empty(); }));
  auto mixer = std::async(std::launch::async, [&] {
    bool silent = true;
    std::vector<float> in = Block(0.5f), out(kBlock);
    for (int i = 0; i < 500; ++i) {
      if (voice.Process(in.data(), out.data()) != 0 || !AllEqual(out, 0.0f)) silent = false;
    }
    return silent;
  });
  ASSERT_EQ(mixer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(mixer.get());
  EXPECT_EQ(fake_conv::ProcessCalls(), 0);
  fake_conv::HoldProcess(false);
}

// Failures for 0.5 s raise event 15 once; the next good chunk raises 16.
TEST_F(VvcVoiceTest, ProcessingAlarmEvents) {
  VvcVoice voice;
  Run(voice, 4);
  (void)TakeEvents(*queue_);
  fake_conv::SetAnswer("ProcAudioBuffer", -1);
  const auto until = std::chrono::steady_clock::now() + milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    Feed(voice, 1);
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(EventNumbers(TakeEvents(*queue_)), std::vector<std::uint32_t>{15});
  fake_conv::SetAnswer("ProcAudioBuffer", 0);
  const int calls = fake_conv::ProcessCalls();
  Feed(voice, 1);
  ASSERT_TRUE(WaitUntil([&] { return fake_conv::ProcessCalls() > calls; }));
  ASSERT_TRUE(WaitUntil([&] { return queue_->Size() > 0; }));
  EXPECT_EQ(EventNumbers(TakeEvents(*queue_)), std::vector<std::uint32_t>{16});
}

// Threshold 100 ms, chunks of 200 ms converted in 250 ms. From a late start
// the first late chunk raises event 14; right after an in-time chunk the
// first late chunk only clears the in-time total and the second raises it.
// The check then stays off until parameter 14 arms it again.
TEST_F(VvcVoiceTest, LagEventOnceAtTheThreshold) {
  VvcVoice voice;
  Run(voice, 2, u"0.2");
  ASSERT_EQ(voice.AdjustParam(13, 100.0f), 0u);
  ASSERT_EQ(voice.AdjustParam(14, 1.0f), 0u);
  (void)TakeEvents(*queue_);
  int chunks = 0;
  auto chunk = [&](int delay_ms) {
    fake_conv::SetDelay("ProcAudioBuffer", delay_ms);
    Feed(voice, 10);
    ++chunks;
    EXPECT_TRUE(WaitUntil([&] { return fake_conv::ProcessCalls() == chunks; }));
    std::this_thread::sleep_for(milliseconds(30));  // the lag rule runs after the push
    return EventNumbers(TakeEvents(*queue_));
  };
  std::string printed;
  {
    testing::internal::CaptureStdout();
    EXPECT_EQ(chunk(250), std::vector<std::uint32_t>{14});
    printed = testing::internal::GetCapturedStdout();
  }
  EXPECT_NE(printed.find("buffer_len_t_ = 200\n"), std::string::npos);
  EXPECT_NE(printed.find("Current lag total time : "), std::string::npos);
  EXPECT_TRUE(chunk(250).empty());  // off after the event
  ASSERT_EQ(voice.AdjustParam(14, 1.0f), 0u);
  EXPECT_TRUE(chunk(0).empty());    // in time
  EXPECT_TRUE(chunk(250).empty());  // late after in time: not counted
  EXPECT_EQ(chunk(250), std::vector<std::uint32_t>{14});
}

// Paused, calls only store; Resume replays voice, pitch and start texts in
// that order and reports the start.
TEST_F(VvcVoiceTest, PauseAndResume) {
  VvcVoice voice;
  Run(voice, 2, u"0.2");
  ASSERT_EQ(voice.SetPitch(5), 0u);
  ASSERT_NE(voice.SetPitch(13), 0u);  // not stored
  (void)TakeEvents(*queue_);
  voice.Pause();
  EXPECT_FALSE(voice.IsRunning());
  EXPECT_EQ(fake_conv::LiveObjects(), 0);
  auto calls = fake_conv::Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"Stop()", "Release()"}));
  EXPECT_FALSE(noise_test::OwnLogLines("vvc release, stop -10").empty());

  fake_conv::ClearCalls();
  EXPECT_EQ(voice.SetVoice(u"n.onnx", u"h2.onnx", 2, 32000, 4), 0u);
  EXPECT_EQ(voice.Start(u"param", u"0.1 0.05"), 0u);
  EXPECT_EQ(voice.SwitchMode(1), 0u);
  EXPECT_TRUE(fake_conv::Calls().empty());
  EXPECT_EQ(fake_conv::LiveObjects(), 0);

  voice.MarkResumePending();
  EXPECT_TRUE(voice.IsStartPending());
  EXPECT_EQ(voice.Resume(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return voice.IsRunning() && !voice.IsStartPending(); }));
  EXPECT_EQ(Only(fake_conv::Calls(), {"SetModel", "SetPitch", "SetBlockTime", "SetCrossFadeTime", "Start",
                                      "SwitchMode"}),
            (std::vector<std::string>{"SetModel(n.onnx,h2.onnx,2,32000,3)", "SetPitch(5)", "SetBlockTime(0.1)",
                                      "SetCrossFadeTime(0.05)", "Start()", "SwitchMode(1)"}));
  EXPECT_EQ(EventNumbers(TakeEvents(*queue_)), std::vector<std::uint32_t>{8});
  EXPECT_EQ(voice.Resume(), 0u);  // not paused: nothing
}

TEST_F(VvcVoiceTest, ResumeReplaysAFailedVoice) {
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue_), 0u);
  ASSERT_EQ(ResultLine(voice.SetVoice(u"m", u"h", 1, 40000, 1)), 440u);
  voice.Pause();
  const EngineResultCode r = voice.Resume();
  EXPECT_EQ(ResultLine(r), 440u);
  EXPECT_FALSE(voice.IsStartPending());
}

TEST_F(VvcVoiceTest, ReleaseBackendForgetsTheStoredVoice) {
  VvcVoice voice;
  Run(voice, 4);
  voice.ReleaseBackend();
  EXPECT_FALSE(voice.IsRunning());
  EXPECT_EQ(fake_conv::LiveObjects(), 0);
  EXPECT_TRUE(AllEqual(Feed(voice, 2), 0.0f));
  voice.Pause();
  fake_conv::ClearCalls();
  EXPECT_EQ(voice.Resume(), 0u);
  EXPECT_TRUE(fake_conv::Calls().empty());
  EXPECT_EQ(ResultKind(voice.SwitchMode(0)), EngineResultKind::NOT_INIT);
}

TEST_F(VvcVoiceTest, DestructorStopsAndReleasesTheBridge) {
  {
    VvcVoice voice;
    Run(voice, 4);
    Feed(voice, 3);
  }
  EXPECT_EQ(fake_conv::LiveObjects(), 0);
  const auto calls = fake_conv::Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"Stop()", "Release()"}));
  EXPECT_FALSE(noise_test::OwnLogLines("vvc stop -10").empty());
}

TEST(AiConfigChunkNum, FileCases) {
  noise_test::ScratchDir dir;
  struct Case {
    const char* what;
    const char* text;  // null: no file
    std::int32_t chunk;
  };
  const Case cases[] = {
      {"missing", nullptr, 4},
      {"not JSON", "{ qrtvc", 4},
      {"empty", "", 4},
      {"no qrtvc", R"({"vvc": {"chunk_num": 2}})", 4},
      {"qrtvc not an object", R"({"qrtvc": 3})", 4},
      {"chunk_num text", R"({"qrtvc": {"chunk_num": "6"}})", 4},
      {"chunk_num", R"({"qrtvc": {"chunk_num": 6}})", 6},
      {"fraction", R"({"qrtvc": {"chunk_num": 2.9}})", 2},
      {"negative", R"({"qrtvc": {"chunk_num": -3}})", -3},
      {"beyond 32 bits", R"({"qrtvc": {"chunk_num": 1e12}})", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File(std::string(c.what) + ".json");
    if (c.text) noise_test::WriteText(path, c.text);
    EXPECT_EQ(ReadAiConfigChunkNum(path), c.chunk);
  }
  const std::string folder = dir.File("a folder");
  std::filesystem::create_directories(folder);
  EXPECT_EQ(ReadAiConfigChunkNum(folder), 4);
}

}  // namespace
