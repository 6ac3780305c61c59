// The soundboard on the test backend, with a record thread of its own that
// drives update() and Tick() every 10 ms as the real-time chain does.
#include "SoundBoardPlayer.h"
#include "players_test_support.h"

#include "common/JsonFile.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using players_test::Event;

namespace {

// Keeps the last mute command the player gave. The flag is atomic because the player runs on both
// the test thread and the record thread.
class MuteRecorder : public SoundBoardOwner {
 public:
  EngineResultCode SetMuteMicphone(bool muted) override {
    muted_.store(muted);
    return 0;
  }
  bool Muted() const { return muted_.load(); }

 private:
  std::atomic<bool> muted_{true};  // whatever it was before
};

// Gives each test its own system, queue, player and record thread. The test body calls the player
// while the record thread ticks it, so whatever Tick() decides shows up a little later and has to
// be waited for.
class SoundBoard : public ::testing::Test {
 protected:
  // The record thread starts last because its loop uses system_ and player_ without checking them.
  // A failed ASSERT returns early and leaves it unstarted.
  void SetUp() override {
    players_test::UseEngineFolders(scratch_);
    auto tools = eu_make<ResourceTools>();
    ASSERT_TRUE(tools.valid());
    tools->Init();
    settings_ = eu_make<GlobalSettings>(tools);
    settings_->Load();
    // Dividing by 1000.0 keeps the fraction: 200 becomes 0.2 s and 1 becomes 0.001 s, which is 48
    // samples at 48000 Hz. Integer division would make both 0.
    for (auto [name, ms] : {std::pair{"clip.wav", 1000}, {"short.wav", 200}, {"long.wav", 10000}, {"tiny.wav", 1}}) {
      ASSERT_TRUE(qmtest::WriteWav(scratch_.File(name), qmtest::Sine(440, 0.2, 48000, ms / 1000.0), 48000, 1));
    }
    system_ = qmtest::MakeSystem();
    ASSERT_NE(system_, nullptr);
    queue_ = eu_make<CallbackMsgQueue>();
    player_ = std::make_unique<SoundBoardPlayer>(settings_, queue_, &owner_);
    ASSERT_EQ(player_->Init(system_), 0u);
    record_thread_ = std::thread([this] {
      while (!stop_.load()) {
        system_->update();
        player_->Tick();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // Runs even when SetUp failed, hence the joinable and null checks. The thread is joined before
  // the player goes because it calls Tick() through player_, and the system is released last
  // because the player was initialised with it.
  void TearDown() override {
    stop_.store(true);
    if (record_thread_.joinable()) record_thread_.join();
    player_.reset();
    if (system_) system_->release();
  }

  // Sets only the id, file and loop flag. The range, mute and is_cmu fields keep the record's
  // defaults until a test fills them.
  SoundBoardPlayRecord Record(std::uint64_t id, const char* file, bool loop = false) {
    SoundBoardPlayRecord r;
    r.id = id;
    qm::platform::CopyToFixed(r.file, qm::platform::WideFromUtf8(scratch_.File(file)));
    r.loop = loop;
    return r;
  }
  // Events collected so far (kept across calls).
  const std::vector<Event>& Events() {
    // Events are appended in the order drained, so states can be compared as a sequence. Appending
    // may move the vector's storage, so don't call States() or Wraps() inside a loop over the
    // returned reference.
    for (Event& e : players_test::Drain(*queue_)) events_.push_back(std::move(e));
    return events_;
  }
  // Lists every state posted for the id since the test began, not just the new ones, so
  // expectations grow from {1} to {1, 0} to {1, 0, 0}. The id is read at byte 0 and the state at
  // byte 8.
  std::vector<std::int32_t> States(std::uint64_t id) {
    std::vector<std::int32_t> out;
    for (const Event& e : Events())
      if (e.event == kEventSoundBoardState && e.U64(0) == id) out.push_back(e.I32(8));
    return out;
  }
  std::size_t Wraps(std::uint64_t id) {
    std::size_t n = 0;
    // The comparisons bind tighter than +=, so each event adds 0 or 1.
    for (const Event& e : Events()) n += e.event == kEventSoundBoardWrapped && e.U64(0) == id;
    return n;
  }
  bool WaitEnded(std::uint64_t id, std::chrono::milliseconds limit = 3s) {
    return players_test::WaitFor([&] { return !player_->HasClip(id); }, limit);
  }

  qm::testkit::ScratchDir scratch_;
  eu_ptr<GlobalSettings> settings_;
  qmaudio::System* system_ = nullptr;
  eu_ptr<CallbackMsgQueue> queue_;
  MuteRecorder owner_;
  std::unique_ptr<SoundBoardPlayer> player_;
  std::thread record_thread_;
  std::atomic<bool> stop_{false};
  std::vector<Event> events_;
};

TEST_F(SoundBoard, AtMostHundredClipsAndAnEndedOneNoLongerCounts) {
  // The clips loop, so none ends by itself and frees a place while the table fills.
  for (std::uint64_t id = 1; id <= SoundBoardPlayer::kMaxClips; ++id) ASSERT_EQ(player_->Play(Record(id, "clip.wav", true)), 0u) << id;
  const EngineResultCode full = player_->Play(Record(500, "clip.wav"));
  EXPECT_EQ(ResultKind(full), EngineResultKind::FAIL);
  EXPECT_EQ(ResultLine(full), SoundBoardPlayer::kSiteTableFull);

  ASSERT_EQ(player_->Stop(42), 0u);
  // Stop() only begins the end; the clip keeps its place until it is gone, so the count is read
  // after the wait.
  ASSERT_TRUE(WaitEnded(42));
  EXPECT_EQ(player_->ClipCount(), SoundBoardPlayer::kMaxClips - 1);
  EXPECT_EQ(player_->Play(Record(500, "clip.wav")), 0u);
}

// Plays of one id from several threads at once: each replaces the one
// before, whose sound is released, so one channel plays.
TEST_F(SoundBoard, PlaysOfOneIdAtOnceLeaveOneChannel) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> players;
    for (int i = 0; i < kThreads; ++i) {
      players.emplace_back([&] {
        // Each thread counts itself in and spins until all four are there, so that the Play()
        // calls overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        EXPECT_EQ(player_->Play(Record(7, "long.wav", true)), 0u);
      });
    }
    for (std::thread& t : players) t.join();
    int channels = 0;
    // Read straight after the joins, with no wait: a replaced sound must already be gone when
    // Play() returns. The 10 s loop can't end by itself and hide a leftover channel.
    ASSERT_EQ(player_->Group()->getNumChannels(&channels), qmaudio::Result::Ok);
    ASSERT_EQ(channels, 1) << "round " << round;
    ASSERT_EQ(player_->ClipCount(), 1u);
  }
}

TEST_F(SoundBoard, RangesAreClampedToTheSound) {
  // Paused clips keep their position, so the dot shows what was set.
  struct Case {
    const char* what;
    // An end of 0 means the last millisecond, 9999 for this 10000 ms file. A start past it is
    // pulled back to 9998, but against a given end the start wins: 5000..3000 becomes 5000..5001.
    std::uint32_t play_start, play_end;           // of the play record
    bool set_range;
    // Here the end wins instead: 5000..100 becomes 99..100. An end of 0 is taken literally and
    // raised to 1, not read as the end of the file.
    std::uint32_t range_start, range_end;         // SetRange, when set
    std::uint32_t start, end;                     // expected loop points
  } cases[] = {
      {"end 0 plays to length - 1", 0, 0, false, 0, 0, 0, 9999},
      {"start beyond the end", 20000, 0, false, 0, 0, 9998, 9999},
      {"start beyond a given end", 5000, 3000, false, 0, 0, 5000, 5001},
      {"set: the start yields to the end", 0, 0, true, 5000, 100, 99, 100},
      {"set: 0..0 gives 0..1", 0, 0, true, 0, 0, 0, 1},
      {"set: an end past the sound", 0, 0, true, 100, 20000, 100, 9999},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundBoardPlayRecord r = Record(++id, "long.wav");
    r.range_start = c.play_start;
    r.range_end = c.play_end;
    ASSERT_EQ(player_->Play(r), 0u);
    ASSERT_EQ(player_->Pause(id, true), 0u);
    if (c.set_range) {
      ASSERT_EQ(player_->SetRange(id, c.range_start, c.range_end), 0u);
    }
    SoundBoardDot dot;
    ASSERT_EQ(player_->GetDot(id, &dot), 0u);
    EXPECT_EQ(dot.start, c.start);
    EXPECT_EQ(dot.end, c.end);
  }
  // After the loop, id is still the last case's clip, paused with the range 100..9999, so the
  // position reads back exactly where the seek was clamped.
  ASSERT_EQ(player_->Seek(id, 50000), 0u);
  SoundBoardDot dot;
  ASSERT_EQ(player_->GetDot(id, &dot), 0u);
  EXPECT_EQ(dot.position, 9999u);

  // A sound of 1 ms: no end before the start.
  ASSERT_EQ(player_->Play(Record(99, "tiny.wav", true)), 0u);
  EXPECT_EQ(player_->SetRange(99, 5, 0), 0u);
  const EngineResultCode unknown = player_->SetRange(12345, 0, 10);
  EXPECT_EQ(ResultLine(unknown), SoundBoardPlayer::kSiteRangeUnknown);
}

TEST_F(SoundBoard, LoopWrapsPostEvent6AndOneShotsNever) {
  SoundBoardPlayRecord looped = Record(1, "short.wav", true);
  looped.is_cmu = true;
  SoundBoardPlayRecord once = Record(2, "clip.wav");
  // This clip ends after 300 ms, well inside the sleep below, so its end is covered by the check
  // that it posts no wrap.
  once.range_start = 100;
  once.range_end = 400;
  ASSERT_EQ(player_->Play(looped), 0u);
  ASSERT_EQ(player_->Play(once), 0u);
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(player_->Stop(1), 0u);
  // 200 ms clip, 1.1 s: five wraps, give or take the edges.
  const std::size_t wraps = Wraps(1);
  EXPECT_GE(wraps, 4u);
  EXPECT_LE(wraps, 6u);
  EXPECT_EQ(Wraps(2), 0u);
  for (const Event& e : Events()) {
    if (e.event != kEventSoundBoardWrapped) continue;
    // The 20 bytes are the id at 0, the position at 8 and is_cmu at 16.
    EXPECT_EQ(e.bytes.size(), 20u);
    EXPECT_LT(e.U64(8), 60u);   // just past the range start
    EXPECT_EQ(e.I32(16), 1);    // is_cmu echoed
  }
}

TEST_F(SoundBoard, StopPostsTwoEvents5AndStopAllOneEach) {
  ASSERT_EQ(player_->Play(Record(7, "clip.wav", true)), 0u);
  EXPECT_EQ(States(7), (std::vector<std::int32_t>{1}));
  ASSERT_EQ(player_->Stop(7), 0u);
  // The first 0 is posted by Stop() itself; the second follows when the clip has really ended, so
  // it is expected only after the wait.
  EXPECT_EQ(States(7), (std::vector<std::int32_t>{1, 0}));
  ASSERT_TRUE(WaitEnded(7));
  EXPECT_EQ(States(7), (std::vector<std::int32_t>{1, 0, 0}));
  EXPECT_EQ(ResultLine(player_->Stop(7)), SoundBoardPlayer::kSiteStopUnknown);

  ASSERT_EQ(player_->Play(Record(8, "clip.wav", true)), 0u);
  ASSERT_EQ(player_->Play(Record(9, "clip.wav", true)), 0u);
  ASSERT_EQ(player_->StopAll(), 0u);
  // Waiting for both ends first gives a second 0 the chance to arrive, so the lists below show
  // that StopAll() posts just one.
  ASSERT_TRUE(WaitEnded(8));
  ASSERT_TRUE(WaitEnded(9));
  EXPECT_EQ(States(8), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(States(9), (std::vector<std::int32_t>{1, 0}));
  for (const Event& e : Events()) {
    if (e.event == kEventSoundBoardState) {
      EXPECT_EQ(e.bytes.size(), 16u);
    }
  }
}

TEST_F(SoundBoard, MicrophoneMuteFollowsTheMutingClips) {
  SoundBoardPlayRecord a = Record(1, "clip.wav", true);
  a.mute_mic = true;
  ASSERT_EQ(player_->Play(a), 0u);
  EXPECT_TRUE(owner_.Muted());
  ASSERT_EQ(player_->Pause(1, true), 0u);
  // Pausing the only muting clip opens the microphone, and resuming it mutes again.
  EXPECT_FALSE(owner_.Muted());
  ASSERT_EQ(player_->Pause(1, false), 0u);
  EXPECT_TRUE(owner_.Muted());

  // Clip 2 doesn't mute and stays in the table, paused, so the microphone must open when clip 1
  // ends although a clip remains.
  ASSERT_EQ(player_->Play(Record(2, "clip.wav", true)), 0u);
  ASSERT_EQ(player_->Pause(2, true), 0u);
  ASSERT_EQ(player_->Stop(1), 0u);
  ASSERT_TRUE(WaitEnded(1));
  EXPECT_FALSE(owner_.Muted());
  // On for a paused clip: at once.
  ASSERT_EQ(player_->SetMuteMicphone(2, true), 0u);
  EXPECT_TRUE(owner_.Muted());
  ASSERT_EQ(player_->SetMuteMicphone(2, false), 0u);
  EXPECT_FALSE(owner_.Muted());
}

TEST_F(SoundBoard, GroupVolumeIsStoredOnlyWithinItsRange) {
  const std::string file = scratch_.File("settings.json");
  float volume = 0;
  ASSERT_EQ(player_->SetGroupVolume(150), 0u);
  ASSERT_EQ(player_->Group()->getVolume(&volume), qmaudio::Result::Ok);
  // The group volume is the setting divided by 200: 150 gives 0.75, and 250 below gives 1.25. The
  // 250 is applied to the group but not stored.
  EXPECT_FLOAT_EQ(volume, 0.75f);
  EXPECT_FLOAT_EQ(settings_->GetSoundBoardVolume(), 150.0f);

  ASSERT_EQ(player_->SetGroupVolume(250), 0u);
  ASSERT_EQ(player_->Group()->getVolume(&volume), qmaudio::Result::Ok);
  EXPECT_FLOAT_EQ(volume, 1.25f);
  EXPECT_FLOAT_EQ(settings_->GetSoundBoardVolume(), 150.0f);
  ASSERT_EQ(player_->SetGroupVolume(-1), 0u);
  EXPECT_FLOAT_EQ(settings_->GetSoundBoardVolume(), 150.0f);

  // The next Init (a new system) starts from the stored volume.
  qmaudio::System* other = qmtest::MakeSystem();
  ASSERT_NE(other, nullptr);
  {
    // The inner scope destroys this player before its system is released.
    SoundBoardPlayer next(settings_, queue_, &owner_);
    ASSERT_EQ(next.Init(other), 0u);
    ASSERT_EQ(next.Group()->getVolume(&volume), qmaudio::Result::Ok);
    EXPECT_FLOAT_EQ(volume, 0.75f);
  }
  other->release();
}

TEST_F(SoundBoard, TickStopsAOneShotAtItsRangeEnd) {
  SoundBoardPlayRecord r = Record(3, "long.wav");
  r.range_start = 1000;
  r.range_end = 1300;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(player_->Play(r), 0u);
  ASSERT_TRUE(WaitEnded(3));
  const auto took = std::chrono::steady_clock::now() - t0;
  // 300 ms of range; the file runs on for 8.7 s more.
  EXPECT_GT(took, 200ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(States(3), (std::vector<std::int32_t>{1, 0}));
}

TEST_F(SoundBoard, ClearEndsEveryClipAndLaterPlaysAnswerKind1UntilInit) {
  ASSERT_EQ(player_->Play(Record(1, "clip.wav", true)), 0u);
  ASSERT_EQ(player_->Play(Record(2, "clip.wav", true)), 0u);
  // Clear() finishes its work before returning: the final states and the empty table are checked
  // without a wait. The record thread goes on calling Tick() on the cleared player.
  player_->Clear();
  EXPECT_EQ(States(1), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(States(2), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(player_->ClipCount(), 0u);
  const EngineResultCode play = player_->Play(Record(3, "clip.wav"));
  EXPECT_EQ(ResultKind(play), EngineResultKind::FAIL);
  EXPECT_EQ(ResultLine(play), SoundBoardPlayer::kSitePlayNoSystem);
  EXPECT_EQ(ResultKind(player_->StopAll()), EngineResultKind::FAIL);
  EXPECT_EQ(ResultKind(player_->SetGroupVolume(100)), EngineResultKind::FAIL);
  std::this_thread::sleep_for(100ms);  // no late end report of the cleared clips
  EXPECT_EQ(States(1).size(), 2u);

  ASSERT_EQ(player_->Init(system_), 0u);
  EXPECT_EQ(player_->Play(Record(3, "clip.wav")), 0u);
}

}  // namespace
