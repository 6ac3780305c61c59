// State retired while the mixer runs outlives the block in progress and is
// freed on a control thread; a mixer stuck in its block is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"

using namespace qmaudio;
using namespace qmtest;

namespace {

// A custom DSP that passes audio through; once held, the mixer's next call
// stays inside it until let go.
class Stall {
 public:
  Result create(System* sys, ChannelGroup* group) {
    DspDescription d;
    d.read = &Stall::Read;
    d.userData = this;
    Result r = sys->createDSP(&d, &dsp_);
    return r == Result::Ok ? group->addDSP(DspTail, dsp_) : r;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = true;
  }
  bool waitInside() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  std::thread::id mixer() const { return mixer_.load(); }
  DSP* dsp() const { return dsp_; }

 private:
  static Result Read(DspState* state, float* in, float* out, unsigned length, int channels, int*) {
    void* ud = nullptr;
    state->instance->getUserData(&ud);
    auto* self = static_cast<Stall*>(ud);
    std::copy(in, in + length * unsigned(channels), out);
    self->mixer_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(self->m_);
    if (self->held_) {
      self->inside_ = true;
      self->cv_.notify_all();
      self->cv_.wait(lock, [&] { return !self->held_; });
      self->inside_ = false;
    }
    return Result::Ok;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool inside_ = false;
  std::atomic<std::thread::id> mixer_{};
  DSP* dsp_ = nullptr;
};

// Records where and when it is destroyed.
struct Tracked {
  Tracked(std::atomic<bool>* f, std::atomic<std::thread::id>* on) : freed(f), freedOn(on) {}
  Tracked(const Tracked&) = delete;
  std::atomic<bool>* freed;
  std::atomic<std::thread::id>* freedOn;
  ~Tracked() {
    freedOn->store(std::this_thread::get_id());
    freed->store(true);
  }
};

class RetireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestBackend(scratch_, {"output = Speakers (Test)", "speed = fast"});
    sys_ = MakeSystem();
    ASSERT_NE(sys_, nullptr);
    ASSERT_EQ(sys_->getMasterChannelGroup(&master_), Result::Ok);
    ASSERT_EQ(stall_.create(sys_, master_), Result::Ok);
  }
  void TearDown() override {
    stall_.letGo();
    if (sys_) sys_->release();
  }
  std::shared_ptr<void> MakeTracked() {
    return std::make_shared<Tracked>(&freed_, &freedOn_);
  }

  ScratchDir scratch_;
  System* sys_ = nullptr;
  ChannelGroup* master_ = nullptr;
  Stall stall_;
  std::atomic<bool> freed_{false};
  std::atomic<std::thread::id> freedOn_{};
};

TEST_F(RetireTest, FreedOnlyOnceTheMixerHasLeftTheBlock) {
  stall_.hold();
  ASSERT_TRUE(stall_.waitInside());
  ASSERT_EQ(sys_->retire(MakeTracked()), Result::Ok);
  // Graph changes and updates collect the graveyard; the block is not over.
  ChannelGroup* group = nullptr;
  ASSERT_EQ(sys_->createChannelGroup("g", &group), Result::Ok);
  for (int i = 0; i < 10; ++i) {
    sys_->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(freed_.load());

  stall_.letGo();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!freed_.load() && std::chrono::steady_clock::now() < deadline) {
    sys_->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(freed_.load());
  EXPECT_EQ(freedOn_.load(), std::this_thread::get_id());
  EXPECT_NE(freedOn_.load(), stall_.mixer());
}

TEST_F(RetireTest, FreedAtOnceWithoutAMixer) {
  EXPECT_EQ(sys_->retire(nullptr), Result::ErrInvalidParam);
  ASSERT_EQ(sys_->close(), Result::Ok);
  ASSERT_EQ(sys_->retire(MakeTracked()), Result::Ok);
  EXPECT_TRUE(freed_.load());
  EXPECT_EQ(freedOn_.load(), std::this_thread::get_id());
}

// release waits for the mixer to leave the block in progress; when it does
// not within the time-out, release says so instead of returning quietly.
TEST_F(RetireTest, ReleaseReportsAMixerStuckInItsBlock) {
  auto addUnit = [&] {
    DspDescription d;
    DSP* unit = nullptr;
    EXPECT_EQ(sys_->createDSP(&d, &unit), Result::Ok);
    EXPECT_EQ(master_->addDSP(DspHead, unit), Result::Ok);
    return unit;
  };
  DSP* first = addUnit();
  stall_.hold();
  ASSERT_TRUE(stall_.waitInside());
  EXPECT_EQ(first->release(), Result::ErrTimeout);

  stall_.letGo();
  DSP* second = addUnit();
  EXPECT_EQ(second->release(), Result::Ok);
  EXPECT_STRNE(resultString(Result::ErrTimeout), resultString(12345));
}

}  // namespace
