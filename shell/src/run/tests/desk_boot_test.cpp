// The page's boot through the real program: quillmere_desk starts the fake
// engine program as its engine; the page's device apply reaches it as one
// fixed sequence of calls with the start-up defaults, and the first voice of
// the library is applied beside it.
#include "shell/engine/Presets.h"  // before Xlib's macros

#include <algorithm>

#include "DeskHarness.h"

namespace desk_harness {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsRead(const std::string& call) { return call.rfind("Get", 0) == 0; }

std::vector<std::string> Changes(const std::vector<std::string>& recorded) {
  std::vector<std::string> out;
  for (const std::string& call : recorded) {
    if (!IsRead(call)) out.push_back(call);
  }
  return out;
}

// True when `all` is `a` and `b` merged, each keeping its own order.
bool Interleaves(const std::vector<std::string>& all, const std::vector<std::string>& a,
                 const std::vector<std::string>& b) {
  if (all.size() != a.size() + b.size()) return false;
  // can[i][j]: the first i + j calls are the first i of a and the first j of b.
  std::vector<std::vector<char>> can(a.size() + 1, std::vector<char>(b.size() + 1, 0));
  can[0][0] = 1;
  for (std::size_t i = 0; i <= a.size(); ++i) {
    for (std::size_t j = 0; j <= b.size(); ++j) {
      if (i > 0 && can[i - 1][j] && all[i + j - 1] == a[i - 1]) can[i][j] = 1;
      if (j > 0 && can[i][j - 1] && all[i + j - 1] == b[j - 1]) can[i][j] = 1;
    }
  }
  return can[a.size()][b.size()] != 0;
}

const std::vector<std::string> kDeviceApply{
    R"(SetMicphone2 id: "mic-1")",
    R"(SetSpeaker2 id: "spk-1")",
    "ReopenSystem2",
    "SetVoiceVolume2 value: 100",
    "SetEnableMicphone2 value: true",
    "SetEnableVoiceChange2 value: true",
    "SetEnableHearSelf2 value: true",
    "SetNoiseReduction2 level: 4",
    "SetSceneVolume2 value: 60",
    "SoundBoardGroupVolume2 value: 100",
};

TEST_F(DeskTest, PageBootAppliesDevicesAndDefaultsToTheEngine) {
  const std::string calls = dir_.File("engine-calls");
  UseFakeEngine(calls);
  // One catalog voice, the first of the page's list.
  qm::testkit::WriteFile(dir_.File("library/conf/voices.json"),
                         R"({"voices": [{"item_name": "Deep Robot", "item_class": "Robot", "item_hash": "h1",)"
                         R"( "volume": 70, "item_setting": [{"type": 602, "values": ["1,2,40"]}]}]})");
  env_.Set("QUILLMERE_VOICE_CATALOG_JSON", std::nullopt);
  const auto voice = qm::shell::engine::realtime::ResolveVoicePreset("deep-robot");
  ASSERT_TRUE(voice) << voice.error();
  const std::vector<std::string> voice_apply{
      "SetMode2",  // mode 0, the default, is left out
      "SetVoice2 " + voice.value().ShortDebugString(),
      "SetVoiceVolume2 value: 100",
      "SetEnableVoiceChange2 value: true",
  };
  auto desk = Desk();
  const auto w = ShownWindow(desk->Pid());
  ASSERT_TRUE(w) << "no window";

  const auto applied = [&] { return Interleaves(Changes(Lines(ReadText(calls))), kDeviceApply, voice_apply); };
  ASSERT_TRUE(WaitUntil(applied, 60s)) << "the boot stopped after:\n" << ReadText(calls) << "\n" << Log();
  std::this_thread::sleep_for(2s);  // anything the boot sends late, and the page's paint
  Screenshot(w->id, "desk-boot.png");
  const std::vector<std::string> recorded = Lines(ReadText(calls));

  RequestClose(w->id);
  EXPECT_EQ(desk->Wait(30s), 0);

  // Nothing else was changed; the device sequence and the voice's keep
  // their own orders.
  EXPECT_TRUE(Interleaves(Changes(recorded), kDeviceApply, voice_apply)) << "every call:\n" << ReadText(calls);
  // The devices applied are the ones listed before.
  const auto at = [&](const std::string& call) {
    return std::find(recorded.begin(), recorded.end(), call) - recorded.begin();
  };
  const auto applied_first = at(R"(SetMicphone2 id: "mic-1")");
  EXPECT_LT(at("GetMicphones2"), applied_first);
  EXPECT_LT(at("GetSpeakers2"), applied_first);
}

}  // namespace
}  // namespace desk_harness
