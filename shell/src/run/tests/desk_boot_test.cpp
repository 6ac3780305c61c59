// The page's boot through the real program: quillmere_desk starts the fake
// engine program as its engine, and the page's device apply reaches it as
// one fixed sequence of calls with the start-up defaults.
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

TEST_F(DeskTest, PageBootAppliesDevicesAndDefaultsToTheEngine) {
  const std::string calls = dir_.File("engine-calls");
  std::filesystem::create_directories(dir_.File("library"));
  env_.Set("QUILLMERE_DESK_ENGINE_EXE", qm::shell::testing::FakeEngineProgram());
  env_.Set("QUILLMERE_DESK_ENGINE_DIR", std::nullopt);
  env_.Set("QUILLMERE_DESK_LIBRARY_DIR", dir_.File("library"));
  env_.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
  env_.Set("QM_FAKE_ENGINE_SERVE", "grpc");
  env_.Set("QM_FAKE_ENGINE_CALLS", calls);
  auto desk = Desk();
  const auto w = ShownWindow(desk->Pid());
  ASSERT_TRUE(w) << "no window";

  const auto applied = [&] { return ReadText(calls).find("SoundBoardGroupVolume2") != std::string::npos; };
  ASSERT_TRUE(WaitUntil(applied, 60s)) << "the boot stopped after:\n" << ReadText(calls) << "\n" << Log();
  std::this_thread::sleep_for(2s);  // anything the boot sends late, and the page's paint
  Screenshot(w->id, "desk-boot.png");
  const std::vector<std::string> recorded = Lines(ReadText(calls));

  RequestClose(w->id);
  EXPECT_EQ(desk->Wait(30s), 0);

  std::vector<std::string> changes;
  for (const std::string& call : recorded) {
    if (!IsRead(call)) changes.push_back(call);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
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
                     }))
      << "every call:\n" << ReadText(calls);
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
