// quillmere_desk on a private X display (Xvfb 1920x1080, no window
// manager, NO_AT_BRIDGE=1) with private folders, runtime folder and engine
// port: the window found by its process, its placement and focus, the close
// request a window manager would send, screenshots in ui-screenshots/ of the
// build folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

#include <X11/Xatom.h>  // last: Xlib's macros
#include <X11/Xlib.h>

namespace desk_harness {

using namespace std::chrono_literals;
using qm::test::ChildProcess;

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Alive(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

inline std::string CommandLine(pid_t pid) {
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// One Xvfb for the whole binary, on the first free display number.
class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
      reason = "Xvfb is not installed";
      return;
    }
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
    const std::string number = xvfb_->ReadLine(20s);
    if (number.empty()) {
      reason = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    display = XOpenDisplay(nullptr);
    if (!display) {
      reason = "cannot open display :" + number;
      return;
    }
    // A window can go between listing it and reading it: its query fails
    // (and is retried) instead of ending the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    ok = true;
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
    if (!xvfb_) return;
    xvfb_->Kill(SIGTERM);
    xvfb_->Wait();
  }
  static inline bool ok = false;
  static inline std::string reason;
  static inline Display* display = nullptr;

 private:
  std::unique_ptr<ChildProcess> xvfb_;
};

inline const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

struct WindowInfo {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

inline std::optional<pid_t> WindowPid(Display* d, Window w) {
  static const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// The top-level window of `pid` titled "Quillmere", if it exists.
inline std::optional<WindowInfo> MainWindowOf(pid_t pid) {
  Display* d = PrivateDisplay::display;
  XSync(d, False);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  std::optional<WindowInfo> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (WindowPid(d, children[i]) != pid) continue;
    char* name = nullptr;
    const bool titled = XFetchName(d, children[i], &name) && name && std::string(name) == "Quillmere";
    if (name) XFree(name);
    if (!titled) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    found = WindowInfo{children[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable};
  }
  if (children) XFree(children);
  return found;
}

// A text property of a window (empty when it has none).
inline std::string TextProperty(Window w, const char* name) {
  Display* d = PrivateDisplay::display;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 8) {
    text.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

inline Window FocusedWindow() {
  Window w = 0;
  int revert = 0;
  XGetInputFocus(PrivateDisplay::display, &w, &revert);
  return w;
}

// What a window manager sends for the close button.
inline void RequestClose(Window w) {
  Display* d = PrivateDisplay::display;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

inline void Screenshot(Window w, const std::string& name) {
  std::filesystem::create_directories(QM_SCREENSHOT_DIR);
  const std::string file = std::string(QM_SCREENSHOT_DIR) + "/" + name;
  const std::string command = "import -window " + std::to_string(w) + " '" + file + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // A drawn window has more than its background colour.
  FILE* count = popen(("identify -format %k '" + file + "'").c_str(), "r");
  ASSERT_NE(count, nullptr);
  char colours[32] = {};
  const bool read = std::fgets(colours, sizeof colours, count) != nullptr;
  pclose(count);
  ASSERT_TRUE(read);
  EXPECT_GT(std::atoi(colours), 1) << name << " shows one colour: nothing was drawn";
}

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateDisplay::ok) GTEST_SKIP() << "no X server: " << PrivateDisplay::reason;
    for (const char* d : {"runtime", "local", "state", "data", "cache", "config", "home", "no-engine"}) {
      std::filesystem::create_directories(dir_.File(d));
    }
    chmod(dir_.File("runtime").c_str(), 0700);
    env_.Set("XDG_RUNTIME_DIR", dir_.File("runtime"));
    env_.Set("LOCALAPPDATA", dir_.File("local"));
    env_.Set("XDG_STATE_HOME", dir_.File("state"));
    env_.Set("XDG_DATA_HOME", dir_.File("data"));
    env_.Set("XDG_CACHE_HOME", dir_.File("cache"));
    env_.Set("XDG_CONFIG_HOME", dir_.File("config"));
    env_.Set("HOME", dir_.File("home"));
    env_.Set("GSETTINGS_BACKEND", "memory");
    port_ = qm::shell::testing::FreeLoopbackPort();
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(port_));
    // Only the end-to-end test lets the page start an engine.
    env_.Set("QUILLMERE_DESK_ENGINE_DIR", dir_.File("no-engine"));
    env_.Set("XDG_ACTIVATION_TOKEN", std::nullopt);
    env_.Set("DESKTOP_STARTUP_ID", std::nullopt);
  }
  void TearDown() override {
    for (pid_t pid : strangers_) {
      if (Alive(pid)) kill(pid, SIGKILL);
    }
  }

  std::unique_ptr<ChildProcess> Desk(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QM_DESK);
    return std::make_unique<ChildProcess>(std::move(args));
  }
  // Connections to the running copy's instance socket not yet taken (each
  // shows in /proc/net/unix under the socket's path, as the listener does).
  int PendingInstanceConnections() const {
    const std::string path = dir_.File("runtime/quillmere/com.orvena.quillmere-sim.sock");
    std::istringstream table(ReadText("/proc/net/unix"));
    int entries = 0;
    for (std::string line; std::getline(table, line);) {
      if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++entries;
    }
    return entries - 1;
  }
  std::string Log() const { return ReadText(dir_.File("local/com.orvena.quillmere/logs/Quillmere.log")); }
  std::string ShutdownLog() const { return ReadText(dir_.File("local/orvena/Quillmere/logs/Quillmere.shutdown.log")); }
  std::optional<WindowInfo> ShownWindow(pid_t pid, std::chrono::milliseconds limit = 30s) {
    std::optional<WindowInfo> w;
    WaitUntil([&] { return (w = MainWindowOf(pid)) && w->viewable; }, limit);
    return w;
  }
  // The fake engine program as the engine, serving and recording every
  // call to `calls`; the library in library/ of the scratch folder; no AI
  // voices, and nobody listening for their catalog refresh.
  void UseFakeEngine(const std::string& calls) {
    std::filesystem::create_directories(dir_.File("library/conf"));
    env_.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", dir_.File("library"));
    qm::testkit::WriteFile(dir_.File("ai-voices.json"), R"({"voices": []})");
    env_.Set("QUILLMERE_AI_CATALOG_JSON", dir_.File("ai-voices.json"));
    env_.Set("QUILLMERE_AI_OPERATING_URL",
             "http://127.0.0.1:" + std::to_string(qm::shell::testing::FreeLoopbackPort()) + "/");
    env_.Set("QUILLMERE_DESK_ENGINE_EXE", qm::shell::testing::FakeEngineProgram());
    env_.Set("QUILLMERE_DESK_ENGINE_DIR", std::nullopt);
    env_.Set("QUILLMERE_DESK_LIBRARY_DIR", dir_.File("library"));
    env_.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
    env_.Set("QM_FAKE_ENGINE_SERVE", "grpc");
    env_.Set("QM_FAKE_ENGINE_CALLS", calls);
  }
  // A process this test did not start but must end.
  void Adopt(pid_t pid) { strangers_.push_back(pid); }

  qm::testkit::ScratchDir dir_;
  qm::shell::testing::EnvGuard env_;
  int port_ = 0;  // the engine's
  std::vector<pid_t> strangers_;
};

}  // namespace desk_harness
