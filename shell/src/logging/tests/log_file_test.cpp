#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "shell/base/TaskPool.h"
#include "shell/logging/Log.h"
#include "shell/logging/LogFile.h"
#include "shell/testing/Env.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::logging;
using qm::shell::testing::EnvGuard;
using qm::shell::testing::LogCapture;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
namespace fs = std::filesystem;

TEST(LogFile, FolderBelowLocalAppDataElseXdgState) {
  EnvGuard env;
  env.Set("LOCALAPPDATA", "/la");
  env.Set("XDG_STATE_HOME", "/xs");
  EXPECT_EQ(ResolveLogDir().value(), "/la/com.orvena.quillmere/logs");
  env.Set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(ResolveLogDir().value(), "/xs/com.orvena.quillmere/logs");
  env.Set("XDG_STATE_HOME", std::nullopt);
  env.Set("HOME", "/home/u");
  EXPECT_EQ(ResolveLogDir().value(), "/home/u/.local/state/com.orvena.quillmere/logs");
}

TEST(LogFile, RotationKeepsFiveFilesOfAtMostFiveMiB) {
  ScratchDir dir("qm-log-rotation");
  const std::string folder = dir.File("logs");
  auto path = OpenLogFile(folder);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), folder + "/Quillmere.log");
  const std::string payload(4000, 'p');
  for (int i = 0; i < 9000; ++i) Log(Level::Info, "t", "{} {}", i, payload);  // about 36 MB
  Flush();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
    EXPECT_LE(fs::file_size(e.path()), kLogFileBytes) << e.path();
    EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"Quillmere.log", "Quillmere.1.log", "Quillmere.2.log", "Quillmere.3.log",
                                          "Quillmere.4.log", "Quillmere.5.log"}));
  // The newest lines are in the current file, the oldest kept in the last.
  EXPECT_NE(ReadFile(folder + "/Quillmere.log").find("] 8999 "), std::string::npos);
  EXPECT_EQ(ReadFile(folder + "/Quillmere.5.log").find("] 0 "), std::string::npos);
}

// The toolkit's messages reach the file only at Error: a GLib warning stays
// out, a critical gets in.
TEST(LogFile, GlibWarningStaysOutCriticalGetsIn) {
  ScratchDir dir("qm-log-glib");
  auto path = OpenLogFile(dir.path());
  ASSERT_TRUE(path.ok()) << path.error();
  InstallGlibLogWriter();
  InstallGlibLogWriter();  // once per process
  g_warning("toolkit warning %d", 1);
  g_message("toolkit message");
  g_critical("toolkit critical %d", 2);
  g_log("WebKit", G_LOG_LEVEL_CRITICAL, "web process gone");
  Flush();
  const std::string text = ReadFile(path.value());
  EXPECT_EQ(text.find("toolkit warning"), std::string::npos) << text;
  EXPECT_EQ(text.find("toolkit message"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][gtk] toolkit critical 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][gtk] WebKit: web process gone\n"), std::string::npos) << text;
}

// A panic on a pool is logged at Error before the hook it replaced runs.
TEST(LogFile, PanicsAreLogged) {
  std::vector<std::string> earlier;
  qm::shell::base::SetPanicHook([&](std::string_view d) { earlier.emplace_back(d); });
  LogCapture capture;
  InstallPanicHook();
  qm::shell::base::TaskPool pool({"test-pool", 0, 2, std::chrono::milliseconds(100)});
  auto result = pool.Spawn([]() -> int { throw std::runtime_error("engine state corrupt"); }).get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "engine state corrupt");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, "quillmere_desk_lib");
  EXPECT_EQ(records[0].message, "panic: engine state corrupt");
  EXPECT_EQ(earlier, std::vector<std::string>{"engine state corrupt"});
}
