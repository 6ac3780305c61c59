// Without the bridge library beside the executable the AI voice has no
// bridge and says so; the next call that needs one tries the library again.
#include "VvcVoice.h"

#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(VvcVoiceWithoutBridge, FailsUntilTheLibraryAppears) {
  const fs::path beside = fs::path(qm::platform::ExecutableDir()) / "libConvBridge.so";
  fs::remove(beside);
  auto queue = eu_make<CallbackMsgQueue>();
  VvcVoice voice;
  ASSERT_EQ(voice.Init(960, 9, queue), 0u);
  EXPECT_EQ(ResultLine(voice.SetVoice(u"m", u"h", 1, 40000, 2)), 446u);
  EXPECT_EQ(ResultLine(voice.Start(u"param", u"0.2")), 319u);
  const EngineResultCode pitch = voice.SetPitch(2);
  EXPECT_EQ(ResultKind(pitch), EngineResultKind::NOT_INIT);
  EXPECT_EQ(ResultLine(pitch), 381u);
  EXPECT_EQ(voice.AdjustParam(1, 0.1f), 0u);  // no bridge: skipped

  fs::copy_file(QM_FAKE_CONV_BRIDGE, beside, fs::copy_options::overwrite_existing);
  EXPECT_EQ(voice.SetVoice(u"m", u"h", 1, 40000, 2), 0u);
  EXPECT_EQ(voice.SetPitch(2), 0u);
  voice.ReleaseBackend();
  fs::remove(beside);
}

}  // namespace
