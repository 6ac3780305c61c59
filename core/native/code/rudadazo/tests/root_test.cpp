// The engine root in this process on the test backend, with the VST proxy
// double beside the test.
#include "RUdadazo.h"
#include "players_test_support.h"

#include "common/Log.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace {

// Every test starts with its own scratch folder and message queue. The two VST variables are
// removed again in TearDown because they would otherwise reach later tests in the same process.
class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    players_test::UseEngineFolders(scratch_);
    ::setenv("LOCALAPPDATA", scratch_.File("local").c_str(), 1);
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
    ::setenv("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1", 1);
    ::unsetenv("QUILLMERE_DESK_APP_ID");
    // The queue belongs to the fixture, so it outlives the roots that the tests make and drop.
    queue_ = eu_make<CallbackMsgQueue>();
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("in.wav"), qmtest::Sine(440, 0.2, 48000, 1.0), 48000, 1));
  }
  void TearDown() override {
    ::unsetenv("QUILLMERE_DESK_DISABLE_VST_SERVICE");
    ::unsetenv("QUILLMERE_DESK_APP_ID");
  }
  // The validity check does not stop the test; the Init that follows in each test would use the
  // pointer anyway.
  eu_ptr<RUdadazo> MakeRoot() {
    auto root = eu_make<RUdadazo>(queue_);
    EXPECT_TRUE(root.valid());
    return root;
  }
  // Returns the whole log as one string, so a test can compare the positions of its lines.
  std::string Log() { return qm::testkit::ReadFile(EngineDebugLogPath()); }
  std::u16string File(const char* name) { return qm::platform::WideFromUtf8(scratch_.File(name)); }

  qm::testkit::ScratchDir scratch_;
  eu_ptr<CallbackMsgQueue> queue_;
};

// The inner block drops the last reference to the root, so the release lines are already in the
// log when it is read below.
TEST_F(Root, ReadyOnTheTestBackendAndTornDownInOrder) {
  {
    auto root = MakeRoot();
    ASSERT_EQ(root->Init(), 0u);
    EXPECT_TRUE(root->IsReady());
    EXPECT_FALSE(root->VstServiceOn());
    EXPECT_TRUE(root->FilePlayer().valid());
    EXPECT_TRUE(root->FileChanger().valid());
    EXPECT_TRUE(root->AuditionPlayer().valid());
    EXPECT_TRUE(root->Recorder().valid());
    EXPECT_FALSE(root->VstService().valid());
  }
  const std::string log = Log();
  std::size_t at = 0;
  for (const char* line : {"[RUdadazo] VstService disabled for Desk runtime", "[RUdadazo] ready",
                           "[RUdadazo] file changer released", "[RUdadazo] file player released",
                           "[RUdadazo] audition player released", "[RUdadazo] recorder released"}) {
    // Searching from the previous match makes the order count: a line that appears only before its
    // predecessor is reported as missing.
    const std::size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << log;
    at = next;
  }
}

TEST_F(Root, AFailingDeviceFallsBackToNoSoundAndTheRootIsReady) {
  // Configures the backend again after SetUp, this time with a device whose init fails. It must
  // happen before Init, which opens the output.
  players_test::UseEngineFolders(scratch_, {"output = Speakers (Test)", "fail-init = init"});
  auto root = MakeRoot();
  ASSERT_EQ(root->Init(), 0u);
  EXPECT_TRUE(root->IsReady());
  const std::string log = Log();
  EXPECT_NE(log.find("playing on no sound"), std::string::npos) << log;
  EXPECT_NE(log.find("L(c=0x33, e="), std::string::npos) << log;  // the device's 51
}

// The configuration file named here is never created, so there is no backend to fall back on.
TEST_F(Root, NoOutputAtAllLeavesTheRootNotReady) {
  ::setenv("QUILLMERE_AUDIO_TEST_BACKEND", scratch_.File("missing.conf").c_str(), 1);
  auto root = MakeRoot();
  // Init still answers 0 without any output. Callers have to ask IsReady to learn that the root
  // cannot play.
  EXPECT_EQ(root->Init(), 0u);
  EXPECT_FALSE(root->IsReady());
  EXPECT_NE(Log().find(", l=99) core\\native\\code\\rudadazo\\RUdadazo"), std::string::npos) << Log();  // the chain, first
  // An export on a root that is not ready is refused with its own line number, which tells this
  // refusal apart from the others.
  EXPECT_EQ(ResultLine(root->Export(File("x.mp3"))), RUdadazo::kLineExportNotReady);
}

// The disable variable wins over the app id: "0" with "desk" turns the service on, while "desk"
// alone turns it off. The comparison is by exact text, so "false" and "FALSE" count as no, but
// "False" and a row of zeros count as yes.
TEST_F(Root, VstServiceSwitch) {
  struct Case {
    const char* disable;  // null: unset
    const char* app_id;
    bool on;
  } cases[] = {
      {nullptr, nullptr, true}, {nullptr, "desk", false}, {"0", "desk", true},   {"false", nullptr, true},
      {"FALSE", nullptr, true}, {"False", nullptr, false}, {"true", nullptr, false}, {"1", nullptr, false},
      {"0000000000000000", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disable ? c.disable : "(unset)") + " / " + (c.app_id ? c.app_id : "(unset)"));
    // Both variables are set or removed on every pass, so no case inherits a value from the one
    // before.
    c.disable ? ::setenv("QUILLMERE_DESK_DISABLE_VST_SERVICE", c.disable, 1)
              : ::unsetenv("QUILLMERE_DESK_DISABLE_VST_SERVICE");
    c.app_id ? ::setenv("QUILLMERE_DESK_APP_ID", c.app_id, 1) : ::unsetenv("QUILLMERE_DESK_APP_ID");
    // A new root per case, because the environment is read while the root is being set up; the old
    // one goes at the end of the pass.
    auto root = MakeRoot();
    ASSERT_EQ(root->Init(), 0u);
    EXPECT_TRUE(root->IsReady());
    EXPECT_EQ(root->VstServiceOn(), c.on);
    EXPECT_EQ(root->VstService().valid(), c.on);
    EXPECT_EQ(root->FilePlayer()->IsVstServiceEnabled(), c.on);
    if (c.on) {
      EXPECT_EQ(root->VstService()->Attached(), 4);  // the chain and the three players
    }
  }
  EXPECT_NE(Log().find("[RUdadazo] Shared VstServiceVoice initialized successfully"), std::string::npos);
}

TEST_F(Root, ExportCopiesTheFilePlayersStateAndRefusesWhatItCannotDo) {
  auto root = MakeRoot();
  ASSERT_EQ(root->Init(), 0u);
  // The empty path is tried on a ready root, so the path itself is the reason for the refusal.
  const EngineResultCode empty = root->Export(u"");
  EXPECT_EQ(ResultKind(empty), EngineResultKind::FAIL);
  EXPECT_EQ(ResultLine(empty), RUdadazo::kLineExportPath);

  auto player = root->FilePlayer();
  ASSERT_EQ(player->CreateSound(File("in.wav")), 0u);
  // The player is set running first; otherwise the paused state checked after the export would
  // prove nothing.
  ASSERT_EQ(player->SetPaused(false), 0u);
  ASSERT_EQ(player->SetNoiseReduction(2), 0u);
  ASSERT_EQ(root->Export(File("out.mp3")), 0u);
  bool paused = false;
  ASSERT_EQ(player->GetChannel()->getPaused(&paused), qmaudio::Result::Ok);
  EXPECT_TRUE(paused);
  // The first export is still running here, and a second one is refused rather than queued.
  EXPECT_EQ(ResultLine(root->Export(File("second.mp3"))), RUdadazo::kLineExportRunning);
  auto changer = root->FileChanger();
  // Waits for the export to end before the root and the scratch folder go away.
  ASSERT_TRUE(changer->WaitExportEnd(5s));
  EXPECT_EQ(ResultKind(changer->GetExportProgress().code), EngineResultKind::EXPORT_FINISHED);
}

TEST_F(Root, ReopenReturnsTheFirstFailureAndStillReopensTheOthers) {
  auto root = MakeRoot();
  ASSERT_EQ(root->Init(), 0u);
  EXPECT_EQ(root->Reopen(), 0u);

  // A separate file, because in.wav must survive for the audition player while this one is
  // deleted.
  ASSERT_TRUE(qmtest::WriteWav(scratch_.File("gone.wav"), qmtest::Sine(440, 0.2, 48000, 1.0), 48000, 1));
  ASSERT_EQ(root->FilePlayer()->CreateSound(File("gone.wav")), 0u);
  ASSERT_EQ(root->AuditionPlayer()->CreateSound(File("in.wav")), 0u);
  // The file is removed after the sound was created, so the failure appears in Reopen and not in
  // CreateSound.
  std::remove(scratch_.File("gone.wav").c_str());
  const EngineResultCode code = root->Reopen();
  EXPECT_EQ(ResultKind(code), EngineResultKind::FMOD_FAILED);  // the file player's file
  // The audition player is open although the file player failed, so one failure does not end the
  // round.
  EXPECT_TRUE(root->AuditionPlayer()->IsOpen());
  EXPECT_NE(Log().find(", l=91) core\\native\\code\\rudadazo\\FilePlayer"), std::string::npos);
}

}  // namespace
