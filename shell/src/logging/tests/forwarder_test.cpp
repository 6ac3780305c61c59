#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/logging/Forwarder.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/LogCapture.h"

using namespace qm::shell::logging;
using namespace std::chrono_literals;
using qm::shell::testing::FakeClock;
using qm::shell::testing::LogCapture;

namespace {

// A real pipe whose read end a forwarder runs on, on a thread of the test.
class PipeForwarder {
 public:
  PipeForwarder() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    write_ = fds[1];
    thread_ = std::thread([fd = fds[0]] { ForwardPipeLines(fd, "engine::stdout"); });
  }
  ~PipeForwarder() { Finish(); }
  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(write_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Closes the engine's end and waits for the forwarder to end.
  void Finish() {
    if (write_ >= 0) close(write_);
    write_ = -1;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int write_ = -1;
  std::thread thread_;
};

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

}  // namespace

// The forwarder reads the clock once when it starts and once per line, so a
// test can let it reach a line before moving the clock.
TEST(Forwarder, BurstIsCutAt120LinesPerWindow) {
  FakeClock clock;
  LogCapture capture;
  PipeForwarder forwarder;
  forwarder.Write(Lines(0, 500));
  ASSERT_TRUE(clock.WaitForReads(1 + 500));
  clock.Advance(60s);
  forwarder.Write("after the window\n");
  forwarder.Finish();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 122u);
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(records[i].message, "line " + std::to_string(i));
    EXPECT_EQ(records[i].target, "engine::stdout");
    EXPECT_EQ(records[i].level, Level::Info);
  }
  EXPECT_EQ(records[120].message, "(380 lines not logged)");
  EXPECT_EQ(records[121].message, "after the window");
}

TEST(Forwarder, EndSummaryCountsTheSkippedLines) {
  FakeClock clock;
  LogCapture capture;
  PipeForwarder forwarder;
  // Blank lines before the limit are neither logged nor counted.
  forwarder.Write("\n   \n\r\n\t \r\n" + Lines(0, 130));
  forwarder.Finish();
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 121u);
  EXPECT_EQ(messages[0], "line 0");
  EXPECT_EQ(messages[119], "line 119");
  EXPECT_EQ(messages[120], "(10 lines not logged)");
}

TEST(Forwarder, LinesAreCutTrimmedAndDecoded) {
  FakeClock clock;
  LogCapture capture;
  PipeForwarder forwarder;
  std::string e500, e600;
  for (int i = 0; i < 600; ++i) (i < 500 ? e500 : e600) += "\xc3\xa9";
  e600 = e500 + e600;
  std::string x9000(9000, 'x');  // longer than the read buffer
  forwarder.Write(e600 + "\n" + e500 + "\r\n" + "bad \xff\xfe byte  \n" + x9000 + "\n" + "no line end");
  forwarder.Finish();
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{e500 + "...", e500, "bad \xef\xbf\xbd\xef\xbf\xbd byte",
                                                          std::string(500, 'x') + "...", "no line end"}));
}

namespace {

// The resident set of this process in bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// An engine that writes without line ends (a progress bar, a binary dump)
// must not make the reader hold the whole stream.
TEST(Forwarder, EndlessLineIsNotHeldWhole) {
  FakeClock clock;
  LogCapture capture;
  PipeForwarder forwarder;
  const long before = ResidentBytes();
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 2048; ++i) forwarder.Write(chunk);  // 128 MiB
  EXPECT_LT(ResidentBytes() - before, 32L * 1024 * 1024);
  forwarder.Write("\nnext\n");
  forwarder.Finish();
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{std::string(500, 'x') + "...", "next"}));
}

// The spawned forwarder runs on a detached thread named after its stream,
// cut to the 15 bytes the system keeps.
TEST(Forwarder, SpawnedThreadIsNamedAfterItsStream) {
  LogCapture capture;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SpawnStderrForwarder(fds[0]);
  auto thread_names = [] {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
  };
  bool named = false;
  for (int i = 0; i < 400 && !named; ++i) {
    for (const auto& n : thread_names()) named = named || n == "engine::stderr ";
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);
  ASSERT_EQ(write(fds[1], "oops\n", 5), 5);
  close(fds[1]);
  ASSERT_TRUE(capture.WaitForCount(1));
  EXPECT_EQ(capture.Records()[0].target, "engine::stderr");
  EXPECT_EQ(capture.Records()[0].message, "oops");
}
