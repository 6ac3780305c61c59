// Finished channels give their memory back: a long run of short sounds keeps
// the heap where it was, and ended handles stay answerable meanwhile.
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

class ChannelReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestBackend(scratch_, {"output = Speakers (Test)", "speed = fast"});
    ASSERT_TRUE(WriteWav(scratch_.File("click.wav"), Sine(1000, 0.2, 48000, 0.005), 48000, 1));
    sys_ = MakeSystem();
    ASSERT_NE(sys_, nullptr);
    ASSERT_EQ(sys_->createSound(scratch_.File("click.wav").c_str(), ModeDefault, nullptr, &sound_), Result::Ok);
  }
  void TearDown() override {
    if (sys_) sys_->release();
  }
  // Plays `count` channels in batches and waits until every one has ended
  // and its end was delivered.
  void PlayAndFinish(int count) {
    constexpr int kBatch = 50;
    std::vector<Channel*> batch;
    for (int done = 0; done < count;) {
      batch.clear();
      for (int i = 0; i < kBatch && done < count; ++i, ++done) {
        Channel* ch = nullptr;
        ASSERT_EQ(sys_->playSound(sound_, nullptr, false, &ch), Result::Ok);
        batch.push_back(ch);
      }
      for (int spins = 0;; ++spins) {
        ASSERT_LT(spins, 20000) << "channels did not end";
        sys_->update();
        bool any = false;
        for (Channel* ch : batch) {
          bool playing = false;
          if (ch->isPlaying(&playing) == Result::Ok && playing) any = true;
        }
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sys_->update();
    }
  }

  qm::testkit::ScratchDir scratch_;
  System* sys_ = nullptr;
  Sound* sound_ = nullptr;
};

TEST_F(ChannelReuseTest, TwentyThousandPlaysKeepTheHeapFlat) {
  PlayAndFinish(1000);
  const std::size_t warm = mallinfo2().uordblks;
  PlayAndFinish(20000);
  const std::size_t after = mallinfo2().uordblks;
  // Before, each play kept about a kilobyte (20 MB here). The allowance
  // covers what a loaded machine leaves in flight between the mixer and
  // update().
  EXPECT_LT(after, warm + 2 * 1024 * 1024) << "warm " << warm << " after " << after;
}

TEST_F(ChannelReuseTest, EndedHandleAnswersInvalidUntilReused) {
  Channel* first = nullptr;
  ASSERT_EQ(sys_->playSound(sound_, nullptr, false, &first), Result::Ok);
  PlayAndFinish(100);  // `first` ends with them
  bool playing = true;
  EXPECT_EQ(first->isPlaying(&playing), Result::ErrInvalidHandle);
  EXPECT_EQ(first->setVolume(0.5f), Result::ErrInvalidHandle);
  // A reused channel plays like a new one.
  PlayAndFinish(400);
  Channel* ch = nullptr;
  ASSERT_EQ(sys_->playSound(sound_, nullptr, false, &ch), Result::Ok);
  ASSERT_EQ(sys_->playSound(sound_, nullptr, true, &ch), Result::Ok);
  float volume = 0;
  ASSERT_EQ(ch->setVolume(0.25f), Result::Ok);
  ASSERT_EQ(ch->getVolume(&volume), Result::Ok);
  EXPECT_FLOAT_EQ(volume, 0.25f);
  bool paused = false;
  ASSERT_EQ(ch->getPaused(&paused), Result::Ok);
  EXPECT_TRUE(paused);
  ASSERT_EQ(ch->isPlaying(&playing), Result::Ok);
  EXPECT_TRUE(playing);
}

}  // namespace
