// The AI voice and audition handlers against a copy of the engine whose AI
// bridge is the test double; the double writes its calls to a file.
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "engine_run_support.h"

namespace engine_rpc {
namespace {

using namespace std::chrono_literals;

// Sites of the AI voice's refusals (VvcVoice.cpp).
constexpr std::uint32_t kSiteVoicePath = 433;
// Compared with Line(code), so when the refusal's number changes in the engine, this constant has
// to follow.
constexpr std::uint32_t kSitePitchHigh = 373;
constexpr std::uint32_t kSiteStartEmpty = 306;

// Each test starts its own engine with its own bridge log, so no calls or loaded voice carry over
// from another test.
class AiHandlers : public EngineRpc {
 protected:
  void SetUp() override {
    EngineRpc::SetUp();
    ASSERT_TRUE(Start(EngineWithBridge(QM_FAKE_CONV_BRIDGE), {{"QM_FAKE_CONV_BRIDGE_LOG", File("bridge.log")}}));
  }

  // Reads the whole log afresh each time and drops the audio exchanges, which would otherwise land
  // between the control calls. The log only grows, so a size taken earlier marks where later calls
  // begin.
  std::vector<std::string> BridgeCalls() const {
    std::istringstream in(qm::testkit::ReadFile(File("bridge.log")));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ProcAudioBuffer", 0) != 0) calls.push_back(line);
    }
    return calls;
  }
  bool BridgeCalled(const std::string& call) const {
    const auto calls = BridgeCalls();
    // Whole lines are compared, so "SetPitch(1)" is not satisfied by "SetPitch(12)".
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Waits until the double has seen `call`.
  bool WaitBridge(const std::string& call) const {
    // Up to 250 polls of 20 ms, about 5 s in total.
    for (int i = 0; i < 250; ++i) {
      if (BridgeCalled(call)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The three model paths differ, so the logged SetModel shows which one the type picked. The
  // index path, rate and version stay the same for all types.
  rudadazo::CommandReply2 SetVoice(std::int32_t type, float pitch = 0.0f) {
    rudadazo::AiVoiceRequest2 req;
    req.set_model("/models/v2.onnx");
    req.set_model_qrtvc("/models/v3.onnx");
    req.set_model_b2("/models/v4.onnx");
    req.set_model_idx("/models/hubert.onnx");
    req.set_volume(80.0f);
    req.set_pitch(pitch);
    req.set_samplerate(40000);
    req.set_version(2);
    req.set_model_type(type);
    return Call(&Stub::AiSetVoice2, req);
  }
};

TEST_F(AiHandlers, SetVoiceLoadsTheModelItsTypeSelects) {
  // Besides the path, the type decides the last argument: type 2 gives 2, type 3 gives 1 and type
  // 4 gives 3. Type 7 has no model.
  struct Case {
    std::int32_t type;
    std::string set_model;  // the double's call; empty: refused before it
  } cases[] = {
      {2, "SetModel(/models/v2.onnx,/models/hubert.onnx,2,40000,2)"},
      {3, "SetModel(/models/v3.onnx,/models/hubert.onnx,2,40000,1)"},
      {4, "SetModel(/models/v4.onnx,/models/hubert.onnx,2,40000,3)"},
      {7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t before = BridgeCalls().size();
    const std::uint64_t code = SetVoice(c.type).code();
    const auto calls = BridgeCalls();
    // Only the calls of this round; SetModel lines from earlier rounds are still in the log. There
    // is no wait, so the model call must be logged before the reply arrives.
    const std::vector<std::string> added(calls.begin() + static_cast<long>(before), calls.end());
    const auto set_model = std::find_if(added.begin(), added.end(),
                                        [](const std::string& s) { return s.rfind("SetModel(", 0) == 0; });
    if (c.set_model.empty()) {
      // No model path for the type: the AI voice refuses, and says where.
      EXPECT_EQ(Kind(code), 1u);
      EXPECT_EQ(Line(code), kSiteVoicePath);
      EXPECT_EQ(set_model, added.end());
    } else {
      EXPECT_EQ(code, 0u);
      // Stops before the iterator is dereferenced when no SetModel was logged.
      ASSERT_NE(set_model, added.end());
      EXPECT_EQ(*set_model, c.set_model);
    }
  }
}

TEST_F(AiHandlers, SetVoicePitchIsTruncatedTowardZero) {
  // -2.5 tells truncation from rounding down, which would give -3. 12.7 becomes 12 and so stays
  // within the accepted range.
  for (const auto& [pitch, semitones] : {std::pair{3.9f, 3}, std::pair{-2.5f, -2}, std::pair{12.7f, 12}}) {
    SCOPED_TRACE(pitch);
    EXPECT_EQ(SetVoice(2, pitch).code(), 0u);
    EXPECT_TRUE(WaitBridge("SetPitch(" + std::to_string(semitones) + ")"));
    EXPECT_TRUE(WaitLog("pitch=" + std::to_string(semitones)));
  }
}

TEST_F(AiHandlers, LegacySetVoiceTakesTheWholeRecordOrTheDefaults) {
  // Five text fields of 520 bytes (260 UTF-16 units each) and five 4-byte numbers: 5 * 520 + 5 * 4
  // = 2620.
  std::string record(2620, '\0');
  const std::string model = TextField("/models/legacy.onnx");
  // The replacement must be exactly 520 bytes long, or every later offset would shift.
  record.replace(520, 520, model);
  record.replace(2080, 520, TextField("/models/h.onnx"));
  record.replace(2600, 4, Bytes(70.0f));
  record.replace(2604, 4, Bytes(1.5f));
  record.replace(2608, 4, Bytes(std::uint32_t{32000}));
  record.replace(2612, 4, Bytes(std::uint32_t{1}));
  record.replace(2616, 4, Bytes(std::int32_t{2}));

  EXPECT_EQ(Legacy(&Stub::AiSetVoice, record).code(), 0u);
  // Version 1 and rate 32000 come from the record; the last argument follows from type 2. The
  // pitch 1.5 arrives as 1.
  EXPECT_TRUE(BridgeCalled("SetModel(/models/legacy.onnx,/models/h.onnx,1,32000,2)"));
  EXPECT_TRUE(BridgeCalled("SetPitch(1)"));

  // One byte short: the defaults, model type 0, no model path: refused, and
  // the legacy reply carries that code.
  const rudadazo::Reply shorter = Legacy(&Stub::AiSetVoice, record.substr(0, 2619));
  EXPECT_EQ(Kind(shorter.code()), 1u);
  EXPECT_EQ(Line(shorter.code()), kSiteVoicePath);
  // A refusal travels in the code alone, with no data.
  EXPECT_TRUE(shorter.data().empty());
}

TEST_F(AiHandlers, StartSetsTheNumbersOfItsConfigInOrder) {
  ASSERT_EQ(SetVoice(2).code(), 0u);
  rudadazo::AiStartRequest2 req;
  req.set_param("rt");
  // The first number goes to SetBlockTime and the second to SetCrossFadeTime. Text that is no
  // number is skipped without using up a position; if "x" took one, 0.1 would end up in
  // SetSolaSearchTime.
  req.set_config("0.2 x 0.1");
  EXPECT_EQ(Call(&Stub::AiStart2, req).code(), 0u);
  // Waiting for Start() first makes sure the settings sent before it are in the log when it is
  // read.
  EXPECT_TRUE(WaitBridge("Start()"));
  const auto calls = BridgeCalls();
  const auto block = std::find(calls.begin(), calls.end(), "SetBlockTime(0.2)");
  ASSERT_NE(block, calls.end());
  // Guards the next dereference in case SetBlockTime was the last call logged.
  ASSERT_NE(block + 1, calls.end());
  EXPECT_EQ(*(block + 1), "SetCrossFadeTime(0.1)");  // "x" used no index
  EXPECT_FALSE(BridgeCalled("SetSolaSearchTime(0.1)"));

  // Without a param text the start is refused.
  req.set_param("");
  const std::uint64_t empty = Call(&Stub::AiStart2, req).code();
  EXPECT_EQ(Kind(empty), 1u);
  EXPECT_EQ(Line(empty), kSiteStartEmpty);
}

TEST_F(AiHandlers, LegacyStartTakesEachTextFieldOnlyWhole) {
  ASSERT_EQ(SetVoice(2).code(), 0u);
  // Each text field takes 520 bytes. 519 misses the param by one byte, and 600 holds the param and
  // 80 bytes of the config. Those 80 bytes already contain all of "0.3", yet it must not be used,
  // because the field is not whole. 1040 holds both.
  struct Case {
    std::size_t size;
    std::uint32_t kind;  // of the answer
    bool config;         // the config's number reached the bridge
  } cases[] = {
      {519, 1, false},  // no param
      {600, 0, false},  // param, no config
      {1040, 0, true},
  };
  const std::string payload = TextField("rt") + TextField("0.3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The search below starts here, so only calls made by this case count.
    const std::size_t before = BridgeCalls().size();
    std::string data = payload.substr(0, std::min(c.size, payload.size()));
    data.resize(c.size, '\0');
    EXPECT_EQ(Kind(Legacy(&Stub::AiStart, data).code()), c.kind);
    const auto calls = BridgeCalls();
    const bool config = std::find(calls.begin() + static_cast<long>(before), calls.end(), "SetBlockTime(0.3)") != calls.end();
    EXPECT_EQ(config, c.config);
  }
}

TEST_F(AiHandlers, PitchOutOfRangeIsRefusedInBothForms) {
  ASSERT_EQ(SetVoice(2).code(), 0u);
  // Both ends of the range are accepted; 13 below is the first value above it.
  for (const std::int32_t pitch : {-12, 0, 12}) {
    rudadazo::I32ValueRequest2 req;
    req.set_value(pitch);
    EXPECT_EQ(Call(&Stub::AiSetPitch2, req).code(), 0u) << pitch;
  }
  rudadazo::I32ValueRequest2 req;
  req.set_value(13);
  const std::uint64_t typed = Call(&Stub::AiSetPitch2, req).code();
  EXPECT_EQ(Kind(typed), 1u);
  EXPECT_EQ(Line(typed), kSitePitchHigh);
  // The legacy form answers the same code, not 0.
  EXPECT_EQ(Line(Legacy(&Stub::AiSetPitch, Bytes(std::int32_t{13})).code()), kSitePitchHigh);
  // A short payload reads pitch 0.
  EXPECT_EQ(Legacy(&Stub::AiSetPitch, std::string(3, '\x7f')).code(), 0u);
  // The refusal comes before the bridge, so the value never reaches it in either form.
  EXPECT_FALSE(BridgeCalled("SetPitch(13)"));
}

TEST_F(AiHandlers, SwitchModeNeedsTheBridge) {
  rudadazo::BoolValueRequest2 on;
  on.set_value(true);
  // No bridge yet: not initialised.
  EXPECT_EQ(Kind(Call(&Stub::AiSwitchMode2, on).code()), 5u);
  // The legacy form gives the same kind of refusal as the typed one.
  EXPECT_EQ(Kind(Legacy(&Stub::AiSwitchMode, std::string(1, '\x02')).code()), 5u);
  // Setting a voice brings the bridge up; the same two requests then succeed.
  ASSERT_EQ(SetVoice(2).code(), 0u);
  EXPECT_EQ(Call(&Stub::AiSwitchMode2, on).code(), 0u);
  // The typed bool reaches the bridge as 1, while the legacy byte 2 below is passed on unchanged.
  EXPECT_TRUE(BridgeCalled("SwitchMode(1)"));
  EXPECT_EQ(Legacy(&Stub::AiSwitchMode, std::string(1, '\x02')).code(), 0u);
  EXPECT_TRUE(BridgeCalled("SwitchMode(2)"));  // the legacy byte as it came
}

TEST_F(AiHandlers, AuditionOpensThePathOrStopsWithoutOne) {
  // A WAV file goes in through mp3_path, so the field is not limited to MP3.
  ASSERT_TRUE(qmtest::WriteWav(File("sample.wav"), qmtest::Sine(440, 0.3, 48000, 0.5), 48000, 1));
  rudadazo::AiAuditionRequest2 req;
  req.set_id(42);
  req.set_mp3_path(File("sample.wav"));
  EXPECT_EQ(Call(&Stub::AiAudition2, req).code(), 0u);
  req.set_mp3_path(File("missing.mp3"));
  // Only some failure is required here; the exact code is left open.
  EXPECT_NE(Call(&Stub::AiAudition2, req).code(), 0u);
  req.set_mp3_path("");
  // The empty path must answer 0 even right after a failed open.
  EXPECT_EQ(Call(&Stub::AiAudition2, req).code(), 0u);

  // Legacy: id at 0, the path from 8 on; 8 or fewer bytes stop the preview.
  EXPECT_EQ(Legacy(&Stub::AiAudition, Bytes(std::uint64_t{7}) + Utf16Bytes(File("sample.wav"))).code(), 0u);
  // Exactly 8 bytes hold the id and no path; 7 bytes do not even hold the whole id, and both must
  // answer 0.
  EXPECT_EQ(Legacy(&Stub::AiAudition, Bytes(std::uint64_t{7})).code(), 0u);
  EXPECT_EQ(Legacy(&Stub::AiAudition, std::string(7, '\x01')).code(), 0u);
  EXPECT_NE(Legacy(&Stub::AiAudition, Bytes(std::uint64_t{7}) + Utf16Bytes("/missing.wav")).code(), 0u);
}

}  // namespace
}  // namespace engine_rpc
