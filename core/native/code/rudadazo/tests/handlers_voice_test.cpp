// The mode, re-open, voice, scene, parameter, noise-reduction and error-list
// handlers, called by gRPC on the engine program (test backend).
#include <cstring>
#include <thread>

#include "TestSupport.h"
#include "engine_run_support.h"

namespace {

using namespace engine_rpc;

const std::vector<std::string> kDevices = {
    "output = Speakers (Test)",
    "input = Mic (Test) | sine 440 0.5",
};

// RoVee an octave up (key 5), then the graphic equaliser with 1 kHz raised.
rudadazo::RealtimeVoiceRequest2 BuiltInVoice() {
  rudadazo::RealtimeVoiceRequest2 voice;
  voice.set_name("Octave");
  voice.set_volume(100.0f);
  const auto add = [&](std::uint32_t type, const char* file, std::uint32_t key, float value) {
    rudadazo::RealtimeVst2* vst = voice.add_vsts();
    vst->set_type(type);
    vst->set_file(file);
    rudadazo::RealtimeParamValue2* p = vst->add_values();
    p->set_key(key);
    p->set_kind(rudadazo::REALTIME_VALUE_KIND2_FLOAT);
    p->set_float_value(value);
  };
  add(40, "vst/RoVee.dll", 5, 1.0f);
  add(41, "vst/geq31v.dll", 17, 0.75f);
  return voice;
}

rudadazo::CommandReply2 SetVoice2(EngineRun& engine, const rudadazo::RealtimeVoiceRequest2& voice) {
  return engine.Call(&Stub::SetVoice2, voice);
}

TEST(VoiceHandlers, ANotReadyEngineStoresTheModeAndStillReopens) {
  EngineRun engine;  // no backend file: the chain cannot open, the root is not ready
  ASSERT_TRUE(engine.Start());
  const std::size_t lines = Count(engine.Log(), "B(c=");

  rudadazo::ModeRequest2 mode;
  mode.set_mode(1);
  EXPECT_EQ(engine.Call(&Stub::SetMode2, mode).code(), 0u);
  std::int32_t legacy_mode = 2;
  std::string four(4, '\0');
  std::memcpy(four.data(), &legacy_mode, 4);
  EXPECT_EQ(engine.Call(&Stub::SetMode, Payload(four)).code(), 0u);
  EXPECT_EQ(Count(engine.Log(), "B(c="), lines);  // stored without a failure line

  // The re-open runs on what the root holds and answers its real code: the
  // chain's failure, which its own step logged.
  const std::uint64_t code = engine.Call(&Stub::ReopenSystem2).code();
  ASSERT_NE(code, 0u);
  char low[16];
  std::snprintf(low, sizeof(low), "c=0x%X,", static_cast<unsigned>(code & 0xFFFFFFFFu));
  EXPECT_NE(engine.Log().find(low), std::string::npos) << engine.Log();
  EXPECT_EQ(engine.Call(&Stub::ReopenSystem, rudadazo::Request()).code(), code);

  // Every other method still refuses.
  EXPECT_EQ(Kind(SetVoice2(engine, BuiltInVoice()).code()), 1u);
}

TEST(VoiceHandlers, ABuiltInVoiceItsParametersAndAFailingVoice) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());
  EXPECT_EQ(SetVoice2(engine, BuiltInVoice()).code(), 0u);
  rudadazo::FloatValueRequest2 volume;
  volume.set_value(100.0f);
  EXPECT_EQ(engine.Call(&Stub::SetVoiceVolume2, volume).code(), 0u);

  // vst 0 is the AI voice's parameter (any key past its table is ignored);
  // any other vst is a preset effect, which must be in the voice.
  struct Adjust {
    std::uint32_t vst, key;
    unsigned kind;
  } adjusts[] = {{40, 5, 0}, {41, 17, 0}, {0, 99, 0}, {39, 5, 1}, {40, 9999, 1}};
  for (const Adjust& a : adjusts) {
    rudadazo::AdjustParamRequest2 request;
    request.set_vst(a.vst);
    request.set_key(a.key);
    request.set_value(0.5f);
    EXPECT_EQ(Kind(engine.Call(&Stub::AdjustParamValue2, request).code()), a.kind) << a.vst << "/" << a.key;
  }
  // The legacy form: u32 vst, u32 key, f32 value.
  std::string adjust(12, '\0');
  const std::uint32_t vst = 39, key = 5;
  std::memcpy(adjust.data(), &vst, 4);
  std::memcpy(adjust.data() + 4, &key, 4);
  EXPECT_EQ(Kind(engine.Call(&Stub::AdjustParamValue, Payload(adjust)).code()), 1u);

  rudadazo::NoiseReductionRequest2 noise;
  noise.set_level(4);
  EXPECT_EQ(engine.Call(&Stub::SetNoiseReduction2, noise).code(), 0u);

  // A plug-in that is not there: the chain's own failure comes back.
  rudadazo::RealtimeVoiceRequest2 missing = BuiltInVoice();
  missing.mutable_vsts(1)->set_type(42);
  missing.mutable_vsts(1)->set_file("vst/NotThere.dll");
  EXPECT_NE(SetVoice2(engine, missing).code(), 0u);
}

// The sanitizers' allocators hold freed memory back (a quarantine): the
// engine's memory figures mean something only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFigures = false;
#else
constexpr bool kMemoryFigures = true;
#endif

// The wire form of a RealtimeVoiceRequest2 with `entries` empty entries
// (field 9, each two bytes).
std::string EmptyEntries(std::size_t entries) {
  std::string bytes;
  bytes.reserve(2 * entries);
  for (std::size_t i = 0; i < entries; ++i) bytes.append("\x4a\x00", 2);
  return bytes;
}

TEST(VoiceHandlers, AVoiceOverTheCapsIsRefusedAtOnceAndBuildsNothing) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());

  struct Case {
    std::size_t entries, params;
    bool refused;
  } cases[] = {{256, 0, false}, {257, 0, true}, {1, 1024, false}, {1, 1025, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.params) + " parameters");
    rudadazo::RealtimeVoiceRequest2 voice;
    for (std::size_t e = 0; e < c.entries; ++e) {
      rudadazo::RealtimeVst2* vst = voice.add_vsts();
      vst->set_type(10);  // one built-in effect type throughout
      for (std::size_t k = 0; k < c.params; ++k) vst->add_values()->set_key(static_cast<std::uint32_t>(k));
    }
    const std::uint64_t code = SetVoice2(engine, voice).code();
    if (c.refused) {
      EXPECT_EQ(Kind(code), 2u);
    } else {
      EXPECT_NE(Kind(code), 2u);
    }
  }

  // Two million entries in one message of 4 MB: without the cap the record
  // alone would take about 2 GB. Parsing the request takes what its small
  // messages need for the moment (about 175 MB); after each call the
  // engine's memory is back where it was, whichever worker took the call.
  const std::string oversized = EmptyEntries(2000000);
  const long rss_before = engine.StatusKb("VmRSS");
  const long peak_before = engine.StatusKb("VmHWM");
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(call);
    const auto t0 = std::chrono::steady_clock::now();
    std::string bytes;
    ASSERT_TRUE(engine.RawCall("/rudadazo.fmod/SetVoice2", oversized, &bytes).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    rudadazo::CommandReply2 reply;
    ASSERT_TRUE(reply.ParseFromString(bytes));
    EXPECT_EQ(Kind(reply.code()), 2u);
    if (kMemoryFigures) {
      EXPECT_LT(engine.StatusKb("VmRSS") - rss_before, 32L * 1024);
    }
  }
  if (kMemoryFigures) {
    EXPECT_LT(engine.StatusKb("VmHWM") - peak_before, 1024L * 1024);
  }
  EXPECT_EQ(SetVoice2(engine, BuiltInVoice()).code(), 0u);  // still serving
}

TEST(VoiceHandlers, SceneAndTheErrorListOnceThenEmpty) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());

  rudadazo::SceneRequest2 scene;
  scene.set_path(engine.File("no-such-scene.wav"));
  EXPECT_EQ(Kind(engine.Call(&Stub::SetScene2, scene).code()), 0x30u);
  rudadazo::FmodErrorsReply2 errors = engine.Call(&Stub::GetFmodErrors2);
  EXPECT_EQ(errors.code(), 0u);
  ASSERT_EQ(errors.errors_size(), 1);
  EXPECT_EQ(errors.errors(0).rfind("system_->createSound(bgm): ", 0), 0u) << errors.errors(0);
  errors = engine.Call(&Stub::GetFmodErrors2);
  EXPECT_EQ(errors.code(), 0u);
  EXPECT_EQ(errors.errors_size(), 0);

  // The legacy forms: the path field in UTF-16, the texts with their length
  // (terminator counted) before each.
  const std::string path = engine.File("also-missing.wav");
  std::string utf16;
  for (char ch : path) utf16 += std::string{ch, '\0'};
  EXPECT_EQ(Kind(engine.Call(&Stub::SetScene, Payload(utf16)).code()), 0x30u);
  const rudadazo::Reply legacy = engine.Call(&Stub::GetFmodErrors, rudadazo::Request());
  EXPECT_EQ(legacy.code(), 0u);
  ASSERT_GE(legacy.data().size(), 4u);
  std::uint32_t units = 0;
  std::memcpy(&units, legacy.data().data(), 4);
  ASSERT_EQ(legacy.data().size(), 4 + 2 * std::size_t(units));
  std::string text;
  for (std::uint32_t i = 0; i + 1 < units; ++i) text += legacy.data()[4 + 2 * i];
  EXPECT_EQ(text.rfind("system_->createSound(bgm): ", 0), 0u) << text;
  EXPECT_EQ(legacy.data()[4 + 2 * (units - 1)], '\0');

  ASSERT_TRUE(qmtest::WriteWav(engine.File("scene.wav"), qmtest::Sine(1000, 0.25, 48000, 0.5), 48000, 1));
  scene.set_path(engine.File("scene.wav"));
  EXPECT_EQ(engine.Call(&Stub::SetScene2, scene).code(), 0u);
  rudadazo::FloatValueRequest2 volume;
  volume.set_value(60.0f);
  EXPECT_EQ(engine.Call(&Stub::SetSceneVolume2, volume).code(), 0u);
  scene.set_path("");
  EXPECT_EQ(engine.Call(&Stub::SetScene2, scene).code(), 0u);
  EXPECT_EQ(engine.Call(&Stub::GetFmodErrors2).errors_size(), 0);
}

TEST(VoiceHandlers, ReopenOnAReadyEngineOpensTheChainAgain) {
  EngineRun engine;
  engine.Backend(kDevices);
  ASSERT_TRUE(engine.Start());
  const std::size_t opened = Count(engine.Log(), "enter thread record");
  EXPECT_EQ(engine.Call(&Stub::ReopenSystem2).code(), 0u);
  EXPECT_EQ(engine.Call(&Stub::ReopenSystem, rudadazo::Request()).code(), 0u);
  for (int i = 0; i < 100 && Count(engine.Log(), "enter thread record") < opened + 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(engine.Log(), "enter thread record"), opened + 2);
  EXPECT_EQ(SetVoice2(engine, BuiltInVoice()).code(), 0u);
}

}  // namespace
