#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "ChildProcess.h"

using qm::test::ChildProcess;
using qm::test::ScratchDir;

// The program writes its start-up line into the log file below the local
// application data folder and exits cleanly.
TEST(ShellProgram, LogsStartAndExitsZero) {
  ScratchDir dir;
  setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  ChildProcess desk({QM_DESK});
  ASSERT_TRUE(desk.Started());
  EXPECT_EQ(desk.Wait(), 0);
  const std::string log = qm::testkit::ReadFile(dir.File("com.orvena.quillmere/logs/Quillmere.log"));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\]\[quillmere_desk_lib\] )"
                                                R"(Quillmere \d+\.\d+\.\d+ started: PID \d+, linux x86_64, log folder )")))
      << log;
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
