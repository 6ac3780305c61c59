// VstServiceVoice against the test double of the proxy library.
#include "VstServiceVoice.h"

#include "FakeVstProxy.h"
#include "noise_test_support.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "voice_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace voice_test;
using std::chrono::milliseconds;

namespace {

// Every entry gets type 40, the type for which AddVst demands a file. An empty list gives a named
// record without entries, which SetVoice treats as clearing the voice.
eu_ptr<VoiceRecord> MakeVoice(std::vector<std::u16string> files) {
  auto voice = eu_make<VoiceRecord>();
  voice->SetName(u"voice");
  for (const auto& file : files) {
    VCVST entry;
    entry.type = 40;
    qm::platform::CopyToFixed(entry.file, file);
    voice->entries.push_back(entry);
  }
  return voice;
}

// The double logs setVoice with a byte count only, so expected strings are built from this size.
// Two voices of equal size would read the same in the log.
std::size_t SerializedSize(const eu_ptr<VoiceRecord>& voice) {
  eu_buffer_setter bytes;
  EXPECT_TRUE(SerializeVoice(*voice, bytes));
  return bytes.length();
}

class VstServiceVoiceTest : public ::testing::Test {
 protected:
  // The double's state and the environment belong to the whole process, so a port or library name
  // set by one test would otherwise reach the Init of the next.
  void SetUp() override {
    fake_vst::Reset();
    for (const char* v : {"QUILLMERE_DESK_VST_PROXY_DLL", "QUILLMERE_DESK_VST_CTRL_PORT", "QUILLMERE_DESK_VST_DATA_PORT"})
      ::unsetenv(v);
    queue_ = eu_make<CallbackMsgQueue>();
  }
  // A failed ASSERT can leave a test while the hold is on. Lifting it here, before the members are
  // destroyed, keeps voice_ from being torn down with its worker still held in the double.
  void TearDown() override { fake_vst::HoldProcess(false); }

  // Init, Start, active; waits until the worker runs.
  void Run() {
    // A failing ASSERT leaves only this helper, not the test that called it. Calling Run after an
    // earlier Init is fine, since a second Init is skipped.
    ASSERT_EQ(voice_.Init(queue_), 0u);
    ASSERT_EQ(voice_.Start(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return voice_.IsRunning(); }));
    voice_.SetActive(true);
  }
  std::vector<float> Process(float value) {
    // The output starts at -1, a value no test feeds or expects, so a block that Process left
    // unwritten can't pass for silence or for the input.
    std::vector<float> in = Block(value), out(kBlock, -1.0f);
    EXPECT_EQ(voice_.Process(in.data(), out.data()), 0u);
    return out;
  }
  // Two blocks into an empty queue: one exchange through the service, held
  // there until both calls returned; done when the queue holds its blocks.
  void Exchange(float value) {
    ASSERT_EQ(voice_.QueuedBlocks(), 0u);
    // Without the hold a result could come back between the two calls; the second Process would
    // then take a block out and the wait for 2 could miss its count.
    fake_vst::HoldProcess(true);
    Process(value);
    Process(value);
    fake_vst::HoldProcess(false);
    ASSERT_TRUE(WaitUntil([&] { return voice_.QueuedBlocks() == 2; }));
  }

  // Declared before voice_, so it is destroyed after it and the fixture's reference to the queue
  // outlasts the voice.
  eu_ptr<CallbackMsgQueue> queue_;
  VstServiceVoice voice_;
};

// An unset or empty variable, either bare library name, the full path and the "./" form all load;
// only the path to a file that isn't there fails. Each case uses a new voice, because an
// initialised one would skip Init.
TEST_F(VstServiceVoiceTest, ProxyLibraryByName) {
  const std::string lib = qm::platform::ExecutableDir() + "/libQuillmereVstProxy.so";
  struct Case {
    const char* value;  // null: unset
    bool loads;
  };
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {"QuillmereVstProxy.dll", true},
      {"libQuillmereVstProxy.so", true},
      {lib.c_str(), true},
      {"./libQuillmereVstProxy.so", true},
      {"nowhere/libNone.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    VstServiceVoice voice;
    if (c.value) {
      ::setenv("QUILLMERE_DESK_VST_PROXY_DLL", c.value, 1);
    } else {
      ::unsetenv("QUILLMERE_DESK_VST_PROXY_DLL");
    }
    const EngineResultCode r = voice.Init(queue_);
    EXPECT_EQ(r == 0, c.loads);
    if (!c.loads) {
      // The result code carries the number of the site that failed. After a failed Init the object
      // stays usable but refuses: Start and SetVoice each report their own site, not Init's 150.
      EXPECT_EQ(ResultLine(r), 150u);
      EXPECT_EQ(ResultLine(voice.Start()), 279u);
      EXPECT_EQ(ResultLine(voice.SetVoice(MakeVoice({u"a.dll"}), true)), 364u);
      // A later Init tries again.
      ::unsetenv("QUILLMERE_DESK_VST_PROXY_DLL");
      EXPECT_EQ(voice.Init(queue_), 0u);
    }
  }
  // The last case left the variable unset, so the library is found as in the first case. The
  // failure now comes from the factory, yet is reported at the same site as a missing library.
  fake_vst::SetFactoryMode(1);
  VstServiceVoice voice;
  EXPECT_EQ(ResultLine(voice.Init(queue_)), 150u);
}

// Each port falls back on its own: with "0" and "12001" control stays at 11034 while data moves to
// 12001. Empty, non-numeric, zero, negative and too large values give the default; leading space,
// a plus sign and trailing text are tolerated, so "11100x" is 11100.
TEST_F(VstServiceVoiceTest, PortsFromTheEnvironment) {
  struct Case {
    const char* ctrl;
    const char* data;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {nullptr, nullptr, {"setServer(127.0.0.1,11034,0)", "setServer(127.0.0.1,11035,1)"}},
      {"0", "12001", {"setServer(127.0.0.1,11034,0)", "setServer(127.0.0.1,12001,1)"}},
      {"70000", "", {"setServer(127.0.0.1,11034,0)", "setServer(127.0.0.1,11035,1)"}},
      {"abc", "-5", {"setServer(127.0.0.1,11034,0)", "setServer(127.0.0.1,11035,1)"}},
      {"11100x", " +11200", {"setServer(127.0.0.1,11100,0)", "setServer(127.0.0.1,11200,1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl ? c.ctrl : "(unset)");
    // The call log is shared by all voices of the loop; without clearing, the second case would
    // also find the first one's setServer calls.
    fake_vst::ClearCalls();
    c.ctrl ? ::setenv("QUILLMERE_DESK_VST_CTRL_PORT", c.ctrl, 1) : ::unsetenv("QUILLMERE_DESK_VST_CTRL_PORT");
    c.data ? ::setenv("QUILLMERE_DESK_VST_DATA_PORT", c.data, 1) : ::unsetenv("QUILLMERE_DESK_VST_DATA_PORT");
    VstServiceVoice voice;
    ASSERT_EQ(voice.Init(queue_), 0u);
    EXPECT_EQ(Only(fake_vst::Calls(), {"setServer"}), c.calls);
    // A second Init changes nothing.
    ASSERT_EQ(voice.Init(queue_), 0u);
    EXPECT_EQ(Only(fake_vst::Calls(), {"setServer"}).size(), 2u);
  }
  EXPECT_FALSE(noise_test::OwnLogLines("[VstService] VstServiceVoice::Init: Already initialized, skipping").empty());
}

// The service start's outcome: 11, 12 for -3, 13 otherwise.
TEST_F(VstServiceVoiceTest, StartEvents) {
  struct Case {
    std::int32_t answer;
    std::uint32_t event;
  };
  for (const Case c : {Case{0, 11}, Case{-3, 12}, Case{-1, 13}}) {
    SCOPED_TRACE(c.answer);
    fake_vst::SetAnswer("start", c.answer);
    VstServiceVoice voice;
    ASSERT_EQ(voice.Init(queue_), 0u);
    ASSERT_EQ(voice.Start(), 0u);
    // Start returned 0 even where the service will refuse, because the outcome comes later as an
    // event. The queue is the only place to wait that covers all three answers.
    ASSERT_TRUE(WaitUntil([&] { return queue_->Size() > 0; }));
    const auto events = TakeEvents(*queue_);
    ASSERT_EQ(EventNumbers(events), std::vector<std::uint32_t>{c.event});
    if (c.answer != 0) {
      EXPECT_EQ(ResultKind(events[0].code), EngineResultKind::FAIL);
      EXPECT_EQ(ResultLine(events[0].code), 1042u);
      EXPECT_FALSE(voice.IsRunning());
    } else {
      // The event may arrive before the worker reports itself running, so this needs a wait of its
      // own.
      EXPECT_TRUE(WaitUntil([&] { return voice.IsRunning(); }));
      EXPECT_EQ(voice.Start(), 0u);  // already running
    }
  }
}

// Input unchanged before the first processed exchange; then the processed
// blocks in order; an empty queue repeats the last block on 4 calls, the
// 5th passes the input.
TEST_F(VstServiceVoiceTest, PassThroughProcessedThenRepeatFourTimes) {
  ASSERT_EQ(voice_.Init(queue_), 0u);
  // This block is kept although nothing runs yet. Together with the 0.2 block below it forms the
  // first exchange of two, which is why the first processed output is 0.1 x 0.5 = 0.05.
  EXPECT_TRUE(AllEqual(Process(0.1f), 0.1f));  // initialised, not started
  Run();
  fake_vst::HoldProcess(true);
  std::vector<float> in = Block(0.2f), out(kBlock);
  ASSERT_EQ(voice_.Process(in.data(), in.data()), 0u);  // in place; hands the first exchange over
  EXPECT_TRUE(AllEqual(in, 0.2f));
  fake_vst::HoldProcess(false);
  ASSERT_TRUE(WaitUntil([&] { return voice_.QueuedBlocks() == 2; }));

  // The calls below still hand exchanges over. With the service held none returns, so the queue
  // runs dry after exactly two blocks and the repeats can be counted.
  fake_vst::HoldProcess(true);  // no more exchanges come back
  EXPECT_TRUE(AllEqual(Process(0.6f), 0.05f));  // 0.1 x the fake's gain 0.5
  EXPECT_TRUE(AllEqual(Process(0.6f), 0.1f));
  // The last block taken out was 0.2 x 0.5 = 0.1, and it is what gets repeated whatever the input
  // is.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(AllEqual(Process(0.8f), 0.1f)) << i;
  EXPECT_TRUE(AllEqual(Process(0.8f), 0.8f));
  EXPECT_TRUE(AllEqual(Process(0.9f), 0.9f));
  fake_vst::HoldProcess(false);

  float* none = nullptr;
  EXPECT_EQ(ResultLine(voice_.Process(none, out.data())), 204u);
  EXPECT_EQ(ResultLine(voice_.Process(in.data(), none)), 205u);
  // The worker writes the failure lines.
  EXPECT_TRUE(WaitUntil([] { return !noise_test::OwnLogLines("l=204) var=").empty(); }));
  EXPECT_TRUE(WaitUntil([] { return !noise_test::OwnLogLines("l=205) var=").empty(); }));
}

TEST_F(VstServiceVoiceTest, InactiveServicePassesInputAndClearBuffersForgetsTheQueue) {
  Run();
  // Inactive, the worker still carries blocks through the queue but without the effect: 0.5 comes
  // back as 0.5, where an active service would give 0.25.
  voice_.SetActive(false);
  Process(0.5f);
  Process(0.5f);
  ASSERT_TRUE(WaitUntil([&] { return voice_.QueuedBlocks() > 0; }));
  EXPECT_TRUE(AllEqual(Process(0.3f), 0.5f));  // unprocessed
  voice_.SetActive(true);
  fake_vst::HoldProcess(true);
  Process(0.3f);  // an exchange, held in the service
  // One 0.5 block has just been played as the last block. If clearing kept it, the next call would
  // repeat 0.5 instead of passing 0.7.
  voice_.ClearBuffers();
  EXPECT_TRUE(AllEqual(Process(0.7f), 0.7f));  // no queue, no last block
  fake_vst::HoldProcess(false);
  EXPECT_EQ(voice_.ClearServiceBuffers(), 0u);
  fake_vst::SetAnswer("clearBuffers", -1);
  EXPECT_EQ(ResultLine(voice_.ClearServiceBuffers()), 783u);
}

// Failing exchanges pass the input; the first good one after them sends the
// voice again through a switch: silence until it is in, then 4 blocks of
// silence (the flushed last block), then the input.
TEST_F(VstServiceVoiceTest, ServiceBackRestoresTheVoice) {
  Run();
  const auto voice = MakeVoice({u"Reverb.dll"});
  ASSERT_EQ(voice_.SetVoice(voice, true), 0u);
  const std::string sent = "setVoice(" + std::to_string(SerializedSize(voice)) + ")";
  EXPECT_EQ(Only(fake_vst::Calls(), {"setVoice"}), std::vector<std::string>{sent});

  fake_vst::SetAlive(false);
  // The exchange fails, yet its two blocks still reach the queue as unconverted input, so Exchange
  // sees its count of 2 and the next output is 0.5, not 0.25.
  std::string printed = noise_test::CaptureStdout([&] { Exchange(0.5f); });
  EXPECT_NE(printed.find("VstServiceVoice::ProcAudioBuffer -2, copy input to output direct.\n"), std::string::npos);
  EXPECT_TRUE(AllEqual(Process(0.1f), 0.5f));

  fake_vst::SetAlive(true);
  // The delay keeps the switch pending long enough for the test to observe it and to feed a block
  // while it lasts.
  fake_vst::SetDelay("setVoice", 200);
  Process(0.1f);  // completes an exchange
  ASSERT_TRUE(WaitUntil([&] { return voice_.IsSwitchPending(); }));
  EXPECT_TRUE(AllEqual(Process(0.3f), 0.0f));
  // Held from here on, no processed block can enter the queue once the voice is in, so the four
  // silent repeats are not cut short.
  fake_vst::HoldProcess(true);
  ASSERT_TRUE(WaitUntil([&] { return !voice_.IsSwitchPending(); }));
  // The second call is the restore: same size as the first, and sent without the test calling
  // SetVoice again.
  EXPECT_EQ(Only(fake_vst::Calls(), {"setVoice"}), (std::vector<std::string>{sent, sent}));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(AllEqual(Process(0.3f), 0.0f)) << i;
  EXPECT_TRUE(AllEqual(Process(0.3f), 0.3f));
  fake_vst::HoldProcess(false);
  EXPECT_FALSE(noise_test::OwnLogLines("service back, restoring voice").empty());
}

// A dead service is restarted and gets the voice and every cached effect
// again, in ascending type, with the changes the service accepted.
TEST_F(VstServiceVoiceTest, RestartAfterTheServiceDiedReplaysVoiceAndEffects) {
  Run();
  const auto voice = MakeVoice({u"Reverb.dll"});
  ASSERT_EQ(voice_.SetVoice(voice, true), 0u);
  // Later changes merge into the cached effect. Parameters 1:0.5 and 2:0.25, then 3 set to 0.75
  // and 1 to 0.125, are replayed as [1:0.125 2:0.25 3:0.75], with the effect disabled.
  ASSERT_EQ(voice_.AddVst(40, u"Reverb.dll", {{1, 0.5f}, {2, 0.25f}}), 0u);
  ASSERT_EQ(voice_.EnableVst(40, false), 0u);
  ASSERT_EQ(voice_.SetParam(40, 3, 0.75f), 0u);
  ASSERT_EQ(voice_.SetParam(40, 1, 0.125f), 0u);
  ASSERT_EQ(voice_.AddVst(5, nullptr, {{0, 1.0f}}), 0u);
  fake_vst::SetAnswer("addVst", -1);
  // Refused by the service, so type 41 must not enter the cache; the replay below shows no trace
  // of it.
  EXPECT_EQ(ResultLine(voice_.AddVst(41, u"Refused.dll", {})), 626u);
  fake_vst::SetAnswer("addVst", 0);
  (void)TakeEvents(*queue_);

  fake_vst::SetAlive(false);
  fake_vst::ClearCalls();
  // An ordinary effect call is enough to notice the dead service. The restart and the whole replay
  // run inside it, and then the call itself is sent, which is the final enableVst(5,1).
  ASSERT_EQ(voice_.EnableVst(5, true), 0u);
  EXPECT_EQ(Only(fake_vst::Calls(), {"start", "setVoice", "addVst", "enableVst"}),
            (std::vector<std::string>{"start()", "setVoice(" + std::to_string(SerializedSize(voice)) + ")",
                                      "addVst(5,,[0:1])", "enableVst(5,1)",
                                      "addVst(40,Reverb.dll,[1:0.125 2:0.25 3:0.75])", "enableVst(40,0)",
                                      "enableVst(5,1)"}));
  EXPECT_TRUE(voice_.IsRunning());
  EXPECT_EQ(EventNumbers(TakeEvents(*queue_)), std::vector<std::uint32_t>{11});
  EXPECT_FALSE(noise_test::OwnLogLines("EnsureAlive: Service not alive, triggering restart...").empty());
  // The audio path runs again.
  Exchange(0.5f);
  EXPECT_TRUE(AllEqual(Process(0.5f), 0.25f));
}

// Two calls within 300 ms on a service that stays dead: one restart, and
// both give up after 3 s.
TEST_F(VstServiceVoiceTest, EnsureAliveRestartsOnceWithin300Ms) {
  Run();
  // The double records the start but stays dead, so EnsureAlive can only wait until its limit.
  fake_vst::SetStartRevives(false);
  fake_vst::SetAlive(false);
  fake_vst::ClearCalls();
  auto first = std::async(std::launch::async, [&] { return voice_.EnsureAlive(); });
  // 100 ms puts the second call inside the 300 ms window while the first is still waiting. Calls
  // were cleared after Run, so the single start() counted below is the shared restart.
  std::this_thread::sleep_for(milliseconds(100));
  auto second = std::async(std::launch::async, [&] { return voice_.EnsureAlive(); });
  EXPECT_EQ(ResultLine(first.get()), 882u);
  EXPECT_EQ(ResultLine(second.get()), 882u);
  EXPECT_EQ(Only(fake_vst::Calls(), {"start"}).size(), 1u);
  EXPECT_FALSE(noise_test::OwnLogLines("EnsureAlive: Service restart timeout after 3000 ms").empty());
}

TEST_F(VstServiceVoiceTest, RefusedEffectChanges) {
  Run();
  struct Case {
    const char* what;
    const char* slot;  // answers -1; null: none
    // Stored as a function so the call happens in the loop, after the slot's answer is set;
    // building the table calls nothing.
    std::function<EngineResultCode()> call;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"plug-in without a file", nullptr, [&] { return voice_.AddVst(40, nullptr, {}); }, 600},
      {"plug-in with an empty file", nullptr, [&] { return voice_.AddVst(40, u"", {}); }, 602},
      {"add refused", "addVst", [&] { return voice_.AddVst(3, nullptr, {}); }, 626},
      {"enable refused", "enableVst", [&] { return voice_.EnableVst(3, true); }, 676},
      {"parameter refused", "setParam", [&] { return voice_.SetParam(3, 1, 0.5f); }, 701},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two cases without a slot are refused with the double left at its normal answers: type 40
    // needs a file, and null and empty text have separate sites. The others fail because the
    // service answers -1.
    if (c.slot) fake_vst::SetAnswer(c.slot, -1);
    const EngineResultCode r = c.call();
    EXPECT_EQ(ResultKind(r), EngineResultKind::FAIL);
    EXPECT_EQ(ResultLine(r), c.line);
    if (c.slot) fake_vst::SetAnswer(c.slot, 0);
  }
  fake_vst::SetAnswer("setVoice", -1);
  EXPECT_EQ(ResultLine(voice_.SetVoice(MakeVoice({u"a.dll"}), true)), 473u);
}

// Heavy plug-ins: changing from a heavy voice to a light one restarts the
// service first; between heavy voices it does not; with voice change off a
// heavy voice leaves the service (restart, empty voice) and comes back when
// it is on again.
TEST_F(VstServiceVoiceTest, HeavyVoicesRecycleTheService) {
  Run();
  const auto heavy = MakeVoice({u"fx/AutoTuneEvo.dll"});
  const auto heavy2 = MakeVoice({u"Gain.dll", u"fx\\ROCKAMPLEGENDS x64.dll"});
  const auto light = MakeVoice({u"Reverb.dll"});
  const std::string h = "setVoice(" + std::to_string(SerializedSize(heavy)) + ")";
  const std::string h2 = "setVoice(" + std::to_string(SerializedSize(heavy2)) + ")";
  const std::string l = "setVoice(" + std::to_string(SerializedSize(light)) + ")";
  // SetVoice and SetVoiceChangeActive can return while a switch is still pending. Waiting for it
  // before the next step keeps the recorded calls in a fixed order.
  auto settled = [&] { return WaitUntil([&] { return !voice_.IsSwitchPending(); }); };

  ASSERT_EQ(voice_.SetVoice(heavy, true), 0u);
  ASSERT_EQ(voice_.SetVoice(light, true), 0u);
  ASSERT_TRUE(settled());
  ASSERT_EQ(voice_.SetVoice(heavy, true), 0u);
  ASSERT_EQ(voice_.SetVoice(heavy2, true), 0u);
  ASSERT_TRUE(settled());
  voice_.SetVoiceChangeActive(false);
  ASSERT_TRUE(settled());
  voice_.SetVoiceChangeActive(false);  // unchanged: nothing
  voice_.SetVoiceChangeActive(true);
  ASSERT_TRUE(settled());
  // Read in order: Run's start and heavy; a restart, then light; heavy and heavy2 without a
  // restart; voice change off gives a restart and clearVoice; on again sends heavy2, which was
  // remembered, without another restart.
  EXPECT_EQ(Only(fake_vst::Calls(), {"start", "setVoice", "clearVoice"}),
            (std::vector<std::string>{"start()", h, "start()", l, h, h2, "start()", "clearVoice()", h2}));
}

TEST_F(VstServiceVoiceTest, EmptyVoiceClearsTheServiceAndTheCache) {
  Run();
  ASSERT_EQ(voice_.AddVst(5, nullptr, {{0, 1.0f}}), 0u);
  // A null record and a record without entries both count as the empty voice, and each sends its
  // own clearVoice.
  ASSERT_EQ(voice_.SetVoice(eu_ptr<VoiceRecord>(), true), 0u);
  ASSERT_EQ(voice_.SetVoice(MakeVoice({}), true), 0u);
  EXPECT_EQ(Only(fake_vst::Calls(), {"clearVoice"}).size(), 2u);
  fake_vst::SetAlive(false);
  fake_vst::ClearCalls();
  ASSERT_EQ(voice_.EnsureAlive(), 0u);
  // The record without entries is restored as it is; no effect is cached.
  const auto calls = Only(fake_vst::Calls(), {"setVoice", "addVst", "enableVst"});
  ASSERT_EQ(calls.size(), 1u);
  // rfind from position 0 is a prefix test; the size in brackets is left open.
  EXPECT_EQ(calls[0].rfind("setVoice(", 0), 0u);
}

TEST_F(VstServiceVoiceTest, StopEndsTheWorkerAndTheService) {
  Run();
  Exchange(0.5f);
  ASSERT_EQ(voice_.Stop(), 0u);
  EXPECT_FALSE(voice_.IsRunning());
  EXPECT_EQ(Only(fake_vst::Calls(), {"stop"}), std::vector<std::string>{"stop()"});
  ASSERT_EQ(voice_.Stop(), 0u);
  EXPECT_FALSE(noise_test::OwnLogLines("VstServiceVoice::Stop: Already stopped, skipping").empty());
  // Process still accepts blocks after Stop, and two of them make a full exchange. The 50 ms give
  // a worker that was wrongly alive time to take it, so an unchanged count shows it is gone.
  const int calls = fake_vst::ProcessCalls();
  Process(0.5f);
  Process(0.5f);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(fake_vst::ProcessCalls(), calls);

  // Stopped, a start does not bring the worker back; EnsureAlive does.
  ASSERT_EQ(voice_.EnsureAlive(), 0u);
  EXPECT_TRUE(voice_.IsRunning());
  fake_vst::SetAnswer("stop", -1);
  // When the service refuses to stop, the voice reports it and the worker keeps running, so a
  // failed Stop leaves the audio path as it was.
  EXPECT_EQ(ResultLine(voice_.Stop()), 318u);
  EXPECT_TRUE(voice_.IsRunning());
  // Put back before the fixture is destroyed, because the destructor of voice_ stops the service
  // too.
  fake_vst::SetAnswer("stop", 0);
}

// No fixture here: the voice must die inside the test so the double can be examined afterwards.
TEST(VstServiceVoiceLifetime, DestructorStopsTheServiceAndReleasesTheProxy) {
  fake_vst::Reset();
  auto queue = eu_make<CallbackMsgQueue>();
  {
    VstServiceVoice voice;
    ASSERT_EQ(voice.Init(queue), 0u);
    ASSERT_EQ(voice.Start(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return voice.IsRunning(); }));
    EXPECT_EQ(fake_vst::LiveObjects(), 1);
  }
  EXPECT_EQ(fake_vst::LiveObjects(), 0);
  const auto calls = fake_vst::Calls();
  // The service has to be stopped before the proxy object is released, so these two must end the
  // log in this order. Init's two setServer calls already make it long enough for end() - 2.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"stop()", "release()"}));
}

}  // namespace
