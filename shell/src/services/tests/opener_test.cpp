#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/services/AppHandle.h"
#include "shell/testing/Env.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::services;
using qm::shell::testing::EnvGuard;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using qm::testkit::WriteFile;
namespace fs = std::filesystem;

namespace {

// An application handle that keeps the interface's own opener.
class DesktopApp final : public AppHandle {
 public:
  void Emit(std::string_view, const qm::shell::base::Json&) override {}
  void ShowMain() override {}
  void HideMain() override {}
};

}  // namespace

// The default opener hands the folder's file:// URI to the desktop's default
// handler for folders: here a handler of the test's own (a script that writes
// what it was given), found through the XDG folders the test points at.
TEST(Opener, FolderGoesToTheDefaultHandler) {
  ScratchDir dir("qm-opener");
  const std::string apps = dir.File("data/applications");
  fs::create_directories(apps);
  fs::create_directories(dir.File("config"));
  const std::string script = dir.File("handler.sh");
  WriteFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + dir.File("opened.tmp") + "\"\nmv \"" +
                        dir.File("opened.tmp") + "\" \"" + dir.File("opened") + "\"\n");
  chmod(script.c_str(), 0755);
  WriteFile(apps + "/qm-test-folders.desktop",
            "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" + script +
                " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
  WriteFile(dir.File("config/mimeapps.list"), "[Default Applications]\ninode/directory=qm-test-folders.desktop\n");
  EnvGuard env;
  env.Set("XDG_DATA_HOME", dir.File("data"));
  env.Set("XDG_DATA_DIRS", dir.File("data"));
  env.Set("XDG_CONFIG_HOME", dir.File("config"));
  env.Set("XDG_CONFIG_DIRS", dir.File("config"));
  env.Set("XDG_CURRENT_DESKTOP", std::nullopt);
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));

  const std::string folder = dir.File("logs with space");
  fs::create_directories(folder);
  DesktopApp app;
  const auto opened = app.OpenPath(folder);
  ASSERT_TRUE(opened.ok()) << opened.error();
  for (int i = 0; i < 1000 && !fs::exists(dir.File("opened")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The handler takes local files, so it is given the folder's path.
  EXPECT_EQ(ReadFile(dir.File("opened")), folder);

  // A path that is not absolute has no file:// URI.
  const auto relative = app.OpenPath("relative/logs");
  EXPECT_FALSE(relative.ok());
  EXPECT_FALSE(relative.error().empty());
}
