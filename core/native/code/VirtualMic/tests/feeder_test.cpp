// The capture feeder against the in-process driver on a manual clock. The
// recording check is a gate that the test opens one pass at a time, so the
// feeder reads packets exactly when the test says: it can be kept late while
// the stream moves on, and late ticks can be made to order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureFeeder.h"
#include "DriverFixture.h"

namespace qm::vmic::test {
namespace {

constexpr std::size_t kPacketBytes = 960;  // 5 ms
constexpr std::uint64_t kTicksPerMs = 10000;

// Lets the feeder's recording check through once per Pass().
class Gate {
 public:
  bool Check() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    return true;
  }
  // Lets one check through and waits until the feeder is back at the gate,
  // its pass done.
  bool Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return arrivals_ > passed_; })) return false;
    ++passed_;
    ++permits_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return arrivals_ > passed_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  int passed_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

class FeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  void TearDown() override {
    StopFeeder();
    if (reader >= 0) close(reader);
  }

  // A feeder whose capture pin runs, held at the gate.
  void StartFeeder() {
    gate = std::make_unique<Gate>();
    feeder = std::make_unique<CaptureFeeder>(driver.host(), driver.device, fifo, [g = gate.get()] { return g->Check(); });
    ASSERT_TRUE(feeder->Start());
    // Through the check before the FIFO opens; back at the gate with the pin running.
    ASSERT_TRUE(gate->Pass());
  }
  void StopFeeder() {
    if (gate) gate->Open();
    feeder.reset();
    gate.reset();
    ReadFifo();
  }

  std::vector<std::uint8_t> ReadFifo() {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[8192];
    ssize_t n;
    while ((n = read(reader, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    return got;
  }

  // A tick `ms` after the last one: the timer service was held up meanwhile.
  void LateTick(std::uint64_t ms) {
    kernel.clock().Advance(ms * kTicksPerMs);
    kernel.timers().RunDue();
  }

  ManualKernel kernel;
  LoadedDriver driver{false};
  ScratchDir dir;
  const std::string fifo = dir.path() + "/capture.fifo";
  int reader = -1;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<CaptureFeeder> feeder;
};

// Whatever the timing, every packet on the FIFO is a whole 5 ms of the
// written audio at its own place (no piece of a later packet inside it), in
// order, and each packet the stream reported was either written or counted
// as dropped.
TEST_F(FeederTest, LateFeederOrLateTicksNeverSpliceAudio) {
  struct Step {
    enum Kind { kRun, kLateTick, kPass } kind;
    std::uint64_t ms = 0;  // kRun: ms of 1 ms ticks; kLateTick: the gap
  };
  enum Drops { kNone, kSome, kEither };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t packets;  // reported by the stream at the end
    Drops drops;            // kEither: depends on how much the feeder buffers
  } cases[] = {
      {"on time", {{Step::kRun, 5}, {Step::kPass}, {Step::kRun, 5}, {Step::kPass}, {Step::kRun, 5}, {Step::kPass}},
       3, kNone},
      // The feeder misses a packet and the tick after it comes 3 ms late:
      // the stream is already writing the next packet's audio beyond the
      // packet it reports.
      {"late tick after a missed packet",
       {{Step::kRun, 5}, {Step::kPass}, {Step::kRun, 5}, {Step::kLateTick, 8}, {Step::kPass}, {Step::kRun, 5},
        {Step::kPass}},
       4, kEither},
      // One tick 23 ms late: the stream wraps past the packet it then reports.
      {"tick later than the buffer",
       {{Step::kRun, 5}, {Step::kPass}, {Step::kRun, 5}, {Step::kPass}, {Step::kLateTick, 23}, {Step::kPass},
        {Step::kRun, 1}, {Step::kPass}, {Step::kRun, 5}, {Step::kPass}},
       7, kSome},
      // The feeder sleeps through 100 ms: more than its buffer holds.
      {"feeder 100 ms late",
       {{Step::kRun, 5}, {Step::kPass}, {Step::kRun, 100}, {Step::kPass}, {Step::kRun, 5}, {Step::kPass}}, 22, kSome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopFeeder();
    StartFeeder();
    if (HasFatalFailure()) return;
    const auto audio = RampFrames(c.packets * kPacketBytes / 4 + 480);
    ASSERT_EQ(driver.Control(IOCTL_WRITE_AUDIO, audio, 32), STATUS_SUCCESS);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kRun) {
        kernel.AdvanceMs(s.ms);
      } else if (s.kind == Step::kLateTick) {
        LateTick(s.ms);
      } else {
        ASSERT_TRUE(gate->Pass());
      }
    }

    const auto got = ReadFifo();
    ASSERT_EQ(got.size() % kPacketBytes, 0u);
    std::int64_t previous = -1;
    for (std::size_t at = 0; at < got.size(); at += kPacketBytes) {
      // The packet's first frame tells which 5 ms of the ramp it should be.
      std::uint16_t value;
      std::memcpy(&value, &got[at], 2);
      const std::int64_t frame = std::int64_t{value} - 1;
      const std::int64_t packetFrames = kPacketBytes / 4;
      ASSERT_TRUE(frame >= 0 && frame % packetFrames == 0) << "packet at byte " << at << " starts at frame " << frame;
      const std::int64_t index = frame / packetFrames;
      ASSERT_LT(index, std::int64_t{c.packets});
      EXPECT_GT(index, previous) << "packet at byte " << at << " out of order";
      previous = index;
      EXPECT_TRUE(std::equal(got.begin() + at, got.begin() + at + kPacketBytes, audio.begin() + index * kPacketBytes))
          << "packet " << index << " holds audio of another packet";
    }
    EXPECT_EQ(previous, std::int64_t{c.packets} - 1) << "the latest packet was not written";
    EXPECT_EQ(feeder->PacketsWritten(), got.size() / kPacketBytes);
    EXPECT_EQ(feeder->PacketsWritten() + feeder->PacketsDropped(), c.packets);
    if (c.drops == kNone) {
      EXPECT_EQ(feeder->PacketsDropped(), 0u);
    } else if (c.drops == kSome) {
      EXPECT_GT(feeder->PacketsDropped(), 0u);
    }
  }
}

}  // namespace
}  // namespace qm::vmic::test
