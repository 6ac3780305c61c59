// The audition player on the test backend.
#include "AuditionPlayer.h"
#include "players_test_support.h"

#include "platform/Text.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Plays generated sound files through the audition player and checks the end events it posts to a
// queue shared with the fixture. The usual path is CreateSound, Play with an id, a wait until
// IsPlaying turns false, then Ends to collect the ids posted. Each test gets a new player, queue
// and scratch folder.
class Audition : public ::testing::Test {
 protected:
  void SetUp() override {
    players_test::UseEngineFolders(scratch_);
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("short.wav"), qmtest::Sine(440, 0.2, 48000, 0.3), 48000, 1));
    ASSERT_TRUE(qmtest::WriteWav(scratch_.File("long.wav"), qmtest::Sine(440, 0.2, 48000, 5.0), 48000, 2));
    queue_ = eu_make<CallbackMsgQueue>();
    player_ = eu_make<CAuditionPlayer>(queue_);
    ASSERT_TRUE(player_.valid());
    player_->SetVstServiceEnabled(false);
    ASSERT_EQ(player_->Init(), 0u);
  }
  void TearDown() override { player_.release(); }

  std::u16string File(const char* name) { return qm::platform::WideFromUtf8(scratch_.File(name)); }
  // Draining empties the queue, so a call returns only the ids posted since the previous one, in
  // order. Any other event, or a payload that is not 8 bytes, fails the test.
  std::vector<std::uint64_t> Ends() {
    std::vector<std::uint64_t> ids;
    for (const players_test::Event& e : players_test::Drain(*queue_)) {
      EXPECT_EQ(e.event, kEventAuditionEnded);
      EXPECT_EQ(e.bytes.size(), 8u);
      ids.push_back(e.U64(0));
    }
    return ids;
  }

  qm::testkit::ScratchDir scratch_;
  eu_ptr<CallbackMsgQueue> queue_;
  eu_ptr<CAuditionPlayer> player_;
};

TEST_F(Audition, NaturalEndPostsEvent7Once) {
  ASSERT_EQ(player_->CreateSound(File("short.wav")), 0u);
  ASSERT_EQ(player_->Play(77), 0u);
  EXPECT_TRUE(player_->IsPlaying());
  ASSERT_TRUE(players_test::WaitFor([&] { return !player_->IsPlaying(); }, 3s));
  // Leaves time for a second, unwanted event to arrive; without it the exact comparison below
  // could miss a duplicate.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Ends(), (std::vector<std::uint64_t>{77}));

  // The next preview joins the finished thread and reports its own id.
  ASSERT_EQ(player_->CreateSound(File("short.wav")), 0u);
  ASSERT_EQ(player_->Play(78), 0u);
  ASSERT_TRUE(players_test::WaitFor([&] { return !player_->IsPlaying(); }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Ends(), (std::vector<std::uint64_t>{78}));
}

TEST_F(Audition, StopWhileIdlePostsNothingAndDuringAPreviewItsId) {
  EXPECT_EQ(player_->Stop(), 0u);
  ASSERT_EQ(player_->CreateSound(File("long.wav")), 0u);
  EXPECT_EQ(player_->Stop(), 0u);  // open, not playing
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Ends().empty());

  ASSERT_EQ(player_->Play(5), 0u);
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(player_->Stop(), 0u);
  // Polls because the test does not require playback to be over by the time Stop returns.
  ASSERT_TRUE(players_test::WaitFor([&] { return !player_->IsPlaying(); }, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Ends(), (std::vector<std::uint64_t>{5}));
}

TEST_F(Audition, AFileThatCannotOpenPlaysNothing) {
  const EngineResultCode open = player_->CreateSound(File("missing.wav"));
  EXPECT_EQ(ResultKind(open), EngineResultKind::FMOD_FAILED);
  EXPECT_EQ(ResultKind(player_->Play(9)), EngineResultKind::FAIL);
  EXPECT_FALSE(player_->IsPlaying());
  // A refused Play must not leave a thread behind either.
  EXPECT_FALSE(player_->HasUpdateThread());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Ends().empty());
}

// Audition requests arrive on several RPC threads at once.
TEST_F(Audition, PreviewsRequestedAtOnceFromSeveralThreads) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      // Results are ignored because another thread may replace or stop the sound between these
      // calls. Even steps open the long file, odd ones the short, and every third step stops: 0, 3
      // ... 39, so 14 stops per thread.
      for (int i = 0; i < 40; ++i) {
        (void)player_->CreateSound(File(i % 2 ? "short.wav" : "long.wav"));
        (void)player_->Play(std::uint64_t(t * 100 + i));
        if (i % 3 == 0) (void)player_->Stop();
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // The last preview still plays and ends.
  ASSERT_EQ(player_->CreateSound(File("short.wav")), 0u);
  ASSERT_EQ(player_->Play(5), 0u);
  EXPECT_TRUE(players_test::WaitFor([&] { return !player_->IsPlaying(); }, 3s));
  const std::vector<std::uint64_t> ends = Ends();
  // Must be an ASSERT, since back() on an empty vector is undefined. Ends of the threads' previews
  // may come first, so only the last id is compared.
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), 5u);
}

}  // namespace
