#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ChildProcess.h"

using qm::test::ChildProcess;
using qm::test::ScratchDir;

// Without a display the application cannot be built: the fatal line on
// standard error and exit code 101, after the log was opened. (The window
// itself: shell/src/run/tests.)
TEST(ShellProgram, WithoutADisplayEndsWithTheFatalExit) {
  ScratchDir dir;
  setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ChildProcess desk({"/bin/sh", "-c", std::string("exec '") + QM_DESK + "' 2>&1"});
  ASSERT_TRUE(desk.Started());
  EXPECT_EQ(desk.ReadLine(std::chrono::seconds(20)), "error while running desk application: cannot open the display");
  EXPECT_EQ(desk.Wait(), 101);
  EXPECT_TRUE(std::filesystem::exists(dir.File("com.orvena.quillmere/logs/Quillmere.log")));
}

// An installer mode ends the program with its code before anything starts:
// no log folder appears.
TEST(ShellProgram, AnInstallerModeStartsNothingElse) {
  ScratchDir dir;
  setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  ChildProcess desk({QM_DESK, "--telemetry-install"});
  ASSERT_TRUE(desk.Started());
  EXPECT_EQ(desk.Wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("com.orvena.quillmere")));
}
