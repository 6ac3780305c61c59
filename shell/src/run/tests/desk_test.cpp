// quillmere_desk itself: the window fitted, shown and focused; a second
// start handed to the first; a start during a close relaunched to take over.
#include "DeskHarness.h"

namespace desk_harness {
namespace {

TEST_F(DeskTest, WindowFittedAndFocusedAndStartupLineNamesTheLogFolder) {
  auto desk = Desk();
  const auto w = ShownWindow(desk->Pid());
  ASSERT_TRUE(w) << "no window";
  // 80 % of 1920x1080 is 1536x864: the width stays 1440, the height
  // becomes 864, centred.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto now = MainWindowOf(desk->Pid());
        return now && now->x == 240 && now->y == 108 && now->width == 1440 && now->height == 864;
      },
      10s));
  const auto placed = MainWindowOf(desk->Pid());
  ASSERT_TRUE(placed);
  EXPECT_EQ(std::vector<int>({placed->x, placed->y, placed->width, placed->height}),
            std::vector<int>({240, 108, 1440, 864}));
  EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == w->id; }, 10s));
  std::this_thread::sleep_for(2s);  // the page paints
  Screenshot(w->id, "desk-start.png");

  RequestClose(w->id);
  EXPECT_EQ(desk->Wait(20s), 0);
  const std::string line = "Quillmere 1.0.0 started: PID " + std::to_string(desk->Pid()) + ", linux x86_64, log folder " +
                           dir_.File("local/com.orvena.quillmere/logs");
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  const std::string shutdown = ShutdownLog();
  EXPECT_NE(shutdown.find("close requested"), std::string::npos) << shutdown;
  EXPECT_NE(shutdown.find("app exit"), std::string::npos) << shutdown;
}

// At scale 2 GTK's sizes are half the screen's pixels: the fit is made in
// screen pixels (1440x900 logical is 2880x1800, clipped to 1536x864).
TEST_F(DeskTest, WindowFittedAtScaleTwo) {
  env_.Set("GDK_SCALE", "2");
  auto desk = Desk();
  const auto w = ShownWindow(desk->Pid());
  ASSERT_TRUE(w) << "no window";
  std::optional<WindowInfo> placed;
  WaitUntil([&] { return (placed = MainWindowOf(desk->Pid())) && placed->width == 1536; }, 10s);
  ASSERT_TRUE(placed);
  EXPECT_EQ(std::vector<int>({placed->x, placed->y, placed->width, placed->height}),
            std::vector<int>({192, 108, 1536, 864}));
  RequestClose(w->id);
  EXPECT_EQ(desk->Wait(20s), 0);
}

TEST_F(DeskTest, SecondStartIsHandedToTheFirst) {
  auto first = Desk();
  const auto w = ShownWindow(first->Pid());
  ASSERT_TRUE(w) << "no window";
  XUnmapWindow(PrivateDisplay::display, w->id);
  XFlush(PrivateDisplay::display);
  ASSERT_TRUE(WaitUntil([&] { return !MainWindowOf(first->Pid())->viewable; }, 10s));

  env_.Set("XDG_ACTIVATION_TOKEN", "qm-activation-7");
  auto second = Desk({"quillmere://open/voices"});
  EXPECT_EQ(second->Wait(20s), 0);
  EXPECT_TRUE(ShownWindow(first->Pid(), 10s)) << "the first copy did not show its window again";
  EXPECT_EQ(TextProperty(w->id, "_NET_STARTUP_ID"), "qm-activation-7");
  EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == w->id; }, 10s));
  // The second copy ended before its log or window.
  EXPECT_EQ(Log().find("started: PID " + std::to_string(second->Pid())), std::string::npos);
  EXPECT_FALSE(MainWindowOf(second->Pid()));

  RequestClose(w->id);
  EXPECT_EQ(first->Wait(20s), 0);
}

TEST_F(DeskTest, StartDuringACloseRelaunchesToTakeOver) {
  // An engine port that never answers holds the close in its audition stop.
  qm::shell::testing::SilentListener silent;
  env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(silent.Port()));
  auto first = Desk();
  const auto w = ShownWindow(first->Pid());
  ASSERT_TRUE(w) << "no window";
  RequestClose(w->id);
  ASSERT_TRUE(WaitUntil([&] { return ShutdownLog().find("close requested") != std::string::npos; }, 10s));

  // The first copy is held inside its close until the second one waits on
  // its socket (however long that copy takes to start).
  ASSERT_EQ(kill(first->Pid(), SIGSTOP), 0);
  auto second = Desk({"quillmere://open/voices"});
  const bool waiting = WaitUntil([&] { return PendingInstanceConnections() > 0; }, 30s);
  kill(first->Pid(), SIGCONT);
  ASSERT_TRUE(waiting) << "the second copy never reached the first's socket";
  EXPECT_EQ(second->Wait(20s), 0);
  EXPECT_EQ(first->Wait(20s), 0);
  const std::string shutdown = ShutdownLog();
  std::smatch started;
  ASSERT_TRUE(std::regex_search(shutdown, started, std::regex(R"(launch during shutdown: started PID (\d+) to take over)")))
      << shutdown;
  const pid_t replacement = std::stoi(started[1]);
  Adopt(replacement);
  EXPECT_EQ(CommandLine(replacement),
            std::string(QM_DESK) + " quillmere://open/voices --after-pid=" + std::to_string(first->Pid()) + " ");

  const auto taken = ShownWindow(replacement);
  ASSERT_TRUE(taken) << "the replacement did not show its window";
  RequestClose(taken->id);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(replacement); }, 20s));
  EXPECT_NE(Log().find("started: PID " + std::to_string(replacement)), std::string::npos) << Log();
}

}  // namespace
}  // namespace desk_harness
