// Window titles from a private X display: only the windows of the recording
// process count; without a display there are none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "ChildProcess.h"
#include "FakeDevice.h"
#include "TopLevelWindows.h"
#include "WatchOccupy.h"
#include "platform/Text.h"

namespace qm::micclient::test {
namespace {

using qm::test::ChildProcess;

// An Xvfb of this test's own, on the first free display number.
class PrivateDisplay {
 public:
  PrivateDisplay()
      : xvfb_(std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"})) {
    const std::string number = xvfb_->ReadLine(std::chrono::seconds(20));
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() { Stop(); }
  void Stop() {
    if (!xvfb_) return;
    xvfb_->Kill(SIGTERM);  // lets it remove its lock and socket
    xvfb_->Wait();
    xvfb_.reset();
  }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::string name_;
};

// The window helper, copied under `name` so that its executable is named
// like the program it stands for.
class Windows {
 public:
  Windows(const std::string& folder, const std::string& name, const std::string& display,
          std::vector<std::string> args) {
    const std::string exe = folder + "/" + name;
    std::filesystem::copy_file(qm::test::HelperPath("micclient_x_window"), exe,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(exe.c_str(), 0700);
    args.insert(args.begin(), {exe, display});
    child_ = std::make_unique<ChildProcess>(args);
    std::istringstream ready(child_->ReadLine());
    std::string word;
    ready >> word;
    ok_ = word == "ready";
    for (std::uint32_t id; ready >> id;) ids_.push_back(id);
  }
  bool ok() const { return ok_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->Pid()); }
  const std::vector<std::uint32_t>& ids() const { return ids_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  bool ok_ = false;
  std::vector<std::uint32_t> ids_;
};

std::vector<std::string> Titles(const std::vector<TopLevelWindow>& windows, std::uint32_t pid) {
  std::vector<std::string> titles;
  for (const TopLevelWindow& w : windows) {
    EXPECT_EQ(w.processId, pid);
    titles.push_back(qm::platform::WideToUtf8(w.title));
  }
  return titles;
}

struct Calls {
  std::vector<std::string> log;
};
void OnTitle(std::uint64_t ctx, const char16_t* browser, const char16_t* titles) {
  reinterpret_cast<Calls*>(ctx)->log.push_back("title " + qm::platform::WideToUtf8(browser) + " " +
                                               qm::platform::WideToUtf8(titles));
}
void OnOccupy(std::uint64_t ctx, std::uint32_t pid, const char16_t* path) {
  reinterpret_cast<Calls*>(ctx)->log.push_back("occupy " + std::to_string(pid) + " " +
                                               qm::platform::WideToUtf8(path));
}

// What the watcher reports for one recording process, with its default lister.
std::vector<std::string> Report(std::uint32_t pid) {
  WatchVirtualMicrophoneOccupy& w = WatchVirtualMicrophoneOccupy::Instance();
  Calls calls;
  w.SetWindowLister(nullptr);
  w.SetWindowTitleCallback(OnTitle, reinterpret_cast<std::uint64_t>(&calls));
  w.SetOccupyCallback(OnOccupy, reinterpret_cast<std::uint64_t>(&calls));
  w.OnSessionCreated(pid, "");
  w.SetOccupyCallback(nullptr, 0);
  w.SetWindowTitleCallback(nullptr, 0);
  return calls.log;
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  PrivateFolders folders;
  PrivateDisplay display;
};

TEST_F(X11Test, OnlyTheRecordingProcessTitlesCount) {
  Windows recorder(folders.path(), "firefox", display.name(),
                   {"utf8:Meeting \xE2\x80\x94 Room 4", "latin1:Caf\xE9 notes", "machine:elsewhere.example",
                    "utf8:Same process id on another machine"});
  Windows other(folders.path(), "chrome", display.name(), {"utf8:Bank account"});
  ASSERT_TRUE(recorder.ok() && other.ok());

  // Topmost first: the last window made is on top.
  EXPECT_EQ(Titles(ListX11Windows(recorder.pid(), display.name().c_str()), recorder.pid()),
            (std::vector<std::string>{"Caf\xC3\xA9 notes", "Meeting \xE2\x80\x94 Room 4"}));
  EXPECT_EQ(Titles(ListX11Windows(other.pid()), other.pid()), std::vector<std::string>{"Bank account"})
      << "the display of $DISPLAY";
  EXPECT_TRUE(ListX11Windows(static_cast<std::uint32_t>(getpid())).empty()) << "a process without windows";

  // The watcher's default lister: each browser gets its own titles only.
  EXPECT_EQ(Report(recorder.pid()),
            (std::vector<std::string>{"title firefox Caf\xC3\xA9 notesMeeting \xE2\x80\x94 Room 4",
                                      "occupy " + std::to_string(recorder.pid()) + " " + folders.path() + "/firefox"}));
  EXPECT_EQ(Report(other.pid()),
            (std::vector<std::string>{"title chrome Bank account",
                                      "occupy " + std::to_string(other.pid()) + " " + folders.path() + "/chrome"}));
}

// A window manager's stacking list decides which windows are top-level and
// their order.
TEST_F(X11Test, WindowManagerStackingList) {
  Windows recorder(folders.path(), "opera", display.name(),
                   {"utf8:First window", "utf8:Second window", "utf8:Not a managed window"});
  ASSERT_TRUE(recorder.ok());
  ASSERT_EQ(recorder.ids().size(), 3u);

  xcb_connection_t* c = xcb_connect(display.name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const char kName[] = "_NET_CLIENT_LIST_STACKING";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
  ASSERT_NE(atom, nullptr);
  // Bottom to top: the first window is raised above the second.
  const std::uint32_t stack[] = {recorder.ids()[1], recorder.ids()[0]};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, atom->atom,
                      XCB_ATOM_WINDOW, 32, 2, stack);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);

  EXPECT_EQ(Titles(ListX11Windows(recorder.pid()), recorder.pid()),
            (std::vector<std::string>{"First window", "Second window"}));
}

TEST(X11Windows, WithoutADisplayNoTitles) {
  PrivateFolders folders;
  std::string gone;
  {
    PrivateDisplay stopped;
    ASSERT_FALSE(stopped.name().empty());
    gone = stopped.name();
  }
  std::string unused;
  for (int n = 990; n < 1000 && unused.empty(); ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number)) unused = std::string(":") + number;
  }
  // A browser-named process, so that the watcher asks for its titles.
  const std::string browser = folders.path() + "/firefox";
  std::filesystem::copy_file("/bin/sleep", browser);
  ChildProcess recorder({browser, "30"});
  ASSERT_TRUE(recorder.Started());
  const std::uint32_t pid = static_cast<std::uint32_t>(recorder.Pid());
  struct Case {
    const char* name;
    const char* display;  // nullptr: $DISPLAY unset
  } cases[] = {{"no DISPLAY", nullptr}, {"empty DISPLAY", ""}, {"no server on that display", unused.c_str()},
               {"a server that has ended", gone.c_str()}, {"not a display name", "no display here"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    EXPECT_TRUE(ListX11Windows(pid).empty());
    EXPECT_EQ(Report(pid), std::vector<std::string>{std::string("occupy ") + std::to_string(pid) + " " + browser})
        << "the occupancy report alone";
  }
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace qm::micclient::test
