// The soundboard handlers with the play record built from either form, the
// clip's range and position, and the live voice's effect switch and studio
// parameter, against the built engine on the scripted backend.
#include <cstring>

#include "TestSupport.h"
#include "engine_run_support.h"

namespace engine_rpc {
namespace {

// Sites of the soundboard's refusals (SoundBoardPlayer.h).
constexpr std::uint32_t kSiteEmptyPath = 125;
constexpr std::uint32_t kSitePauseUnknown = 212;
constexpr std::uint32_t kSiteDotUnknown = 399;

class SoundBoardHandlers : public EngineRpc {
 protected:
  void SetUp() override {
    EngineRpc::SetUp();
    ASSERT_TRUE(qmtest::WriteWav(File("clip.wav"), qmtest::Sine(440, 0.3, 48000, 3.0), 48000, 1));
    ASSERT_TRUE(Start());
  }

  rudadazo::SoundBoardDotReply2 Dot(std::uint64_t id) {
    rudadazo::SoundBoardIdRequest2 req;
    req.set_id(id);
    return Call(&Stub::SoundBoardGetDot2, req);
  }

  // The legacy play block of a looping clip.
  std::string Block(std::uint64_t id, std::uint32_t range_end) const {
    std::string block(3171, '\0');
    block.replace(0, 8, Bytes(id));
    block.replace(2092, 4, Bytes(100.0f));
    block.replace(2116, 4, Bytes(range_end));
    block.replace(2124, 520, TextField(File("clip.wav")));
    block[3166] = 1;
    return block;
  }
};

TEST_F(SoundBoardHandlers, TypedPlayRangesFromZeroToItsDuration) {
  struct Case {
    std::uint32_t duration_ms;
    std::uint32_t end_ms;
  } cases[] = {
      {0, 2999},     // the whole file
      {1000, 1000},
      {5000, 2999},  // clamped by the player to the file
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    rudadazo::SoundBoardPlayRequest2 req;
    req.set_id(++id);
    req.set_key(std::string(300, 'k'));  // stored cut, not used
    req.set_name("clip");
    req.set_file(File("clip.wav"));
    req.set_volume(100.0f);
    req.set_duration_ms(c.duration_ms);
    req.set_loop(true);
    ASSERT_EQ(Call(&Stub::SoundBoardPlay2, req).code(), 0u);
    const rudadazo::SoundBoardDotReply2 dot = Dot(id);
    EXPECT_EQ(dot.code(), 0u);
    EXPECT_EQ(dot.start_ms(), 0u);
    EXPECT_EQ(dot.end_ms(), c.end_ms);
    EXPECT_LE(dot.pos_ms(), c.end_ms);
  }
}

TEST_F(SoundBoardHandlers, LegacyPlayTakesTheBlockOnlyWhole) {
  struct Case {
    std::size_t size;
    bool plays;
  } cases[] = {{3170, false}, {3171, true}, {4000, true}};
  std::uint64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload = Block(++id, 1500);
    payload.resize(c.size, 'x');
    const std::uint64_t code = Legacy(&Stub::SoundBoardPlay, payload).code();
    if (c.plays) {
      EXPECT_EQ(code, 0u);
      const rudadazo::Reply dot = Legacy(&Stub::SoundBoardGetDot, Bytes(id));
      ASSERT_EQ(dot.data().size(), 12u);
      std::uint32_t fields[3];
      std::memcpy(fields, dot.data().data(), 12);
      EXPECT_EQ(fields[0], 0u);
      EXPECT_EQ(fields[1], 1500u);
      EXPECT_EQ(dot.code(), 0u);
    } else {
      // An all-zero record: clip 0 without a file.
      EXPECT_EQ(Kind(code), 1u);
      EXPECT_EQ(Line(code), kSiteEmptyPath);
    }
  }
}

TEST_F(SoundBoardHandlers, GetDotOfAnUnknownClipAnswersZerosAndTheCode) {
  const rudadazo::SoundBoardDotReply2 typed = Dot(999);
  EXPECT_EQ(Kind(typed.code()), 1u);
  EXPECT_EQ(Line(typed.code()), kSiteDotUnknown);
  EXPECT_EQ(typed.start_ms(), 0u);
  EXPECT_EQ(typed.end_ms(), 0u);
  EXPECT_EQ(typed.pos_ms(), 0u);

  const rudadazo::Reply legacy = Legacy(&Stub::SoundBoardGetDot, Bytes(std::uint64_t{999}));
  EXPECT_EQ(Kind(legacy.code()), 1u);
  EXPECT_EQ(Line(legacy.code()), kSiteDotUnknown);
  EXPECT_EQ(legacy.data(), std::string(12, '\0'));
}

TEST_F(SoundBoardHandlers, LegacyIdsShorterThanEightBytesReadAsClipZero) {
  ASSERT_EQ(Legacy(&Stub::SoundBoardPlay, Block(5, 0)).code(), 0u);
  // id 5 and the flag at 8.
  EXPECT_EQ(Legacy(&Stub::SoundBoardPause, Bytes(std::uint64_t{5}) + std::string(1, '\1')).code(), 0u);
  // One byte: clip 0, which does not exist.
  EXPECT_EQ(Line(Legacy(&Stub::SoundBoardPause, std::string(1, '\1')).code()), kSitePauseUnknown);
  EXPECT_EQ(Legacy(&Stub::SoundBoardStop, Bytes(std::uint64_t{5})).code(), 0u);
  EXPECT_NE(Dot(5).code(), 0u);  // no longer playing
}

TEST_F(SoundBoardHandlers, EffectSwitchAndStudioParameter) {
  constexpr std::uint32_t kLowpass = 3;
  constexpr std::uint32_t kPluginType = 38;
  const auto enable = [&](std::uint32_t dsp, bool on, const std::string& file = "") {
    rudadazo::DspEnableRequest2 req;
    req.set_dsp(dsp);
    req.set_enabled(on);
    req.set_vst(file);
    return Call(&Stub::SetEnableDsp2, req).code();
  };
  const auto adjust = [&](std::uint32_t vst, std::uint32_t key, float value) {
    rudadazo::AdjustParamRequest2 req;
    req.set_vst(vst);
    req.set_key(key);
    req.set_value(value);
    return Call(&Stub::AdjustStudioParam2, req).code();
  };

  // Before the effect exists: neither switching it off nor a parameter.
  EXPECT_EQ(Kind(enable(kLowpass, false)), 1u);
  EXPECT_EQ(Kind(adjust(kLowpass, 0, 800.0f)), 1u);
  // A plug-in file that is not there.
  EXPECT_NE(enable(kPluginType, true, "vst/missing.dll"), 0u);

  ASSERT_EQ(enable(kLowpass, true), 0u);
  EXPECT_EQ(adjust(kLowpass, 0, 800.0f), 0u);
  EXPECT_EQ(Kind(adjust(kLowpass, 99, 1.0f)), 1u);  // no such parameter
  EXPECT_EQ(enable(kLowpass, false), 0u);

  // Legacy: vst and key from the payload, value 0.0 for 8 bytes.
  EXPECT_EQ(Legacy(&Stub::AdjustStudioParam, Bytes(kLowpass) + Bytes(std::uint32_t{0})).code(), 0u);
  EXPECT_EQ(Kind(Legacy(&Stub::AdjustStudioParam, std::string()).code()), 1u);  // type 0
  // Legacy switch: dsp at 0, flag at 4, 5 bytes: no file.
  EXPECT_EQ(Legacy(&Stub::SetEnableDsp, Bytes(kLowpass) + std::string(1, '\1')).code(), 0u);
}

}  // namespace
}  // namespace engine_rpc
