// Accelerator texts; the facility's arguments; registration without any
// display; the key grabs on a private X display, driven by xdotool: press
// and release with and without the lock keys, a held key, another client's
// grab, a second registration, unregistering.
#include <gtest/gtest.h>
#include <gdk/gdk.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "shell/shortcuts/Accelerator.h"
#include "shell/shortcuts/Shortcuts.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/Env.h"

// Last: Xlib's macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qm::shell::shortcuts {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Accepted texts are compared as whole Accelerator values, in both modifier orders; refused ones
// by their full message.
TEST(Accelerator, Texts) {
  struct Good {
    const char* text;
    unsigned modifiers;
    const char* code;
    unsigned long keysym;
  };
  for (const Good& c : std::vector<Good>{
           {"Control+Alt+KeyV", kControl | kAlt, "KeyV", XK_v},
           {"Shift+Super+KeyZ", kShift | kSuper, "KeyZ", XK_z},
           {"Alt+Control+Digit0", kControl | kAlt, "Digit0", XK_0},
           {"F5", 0, "F5", XK_F5},
           {"F24", 0, "F24", XK_F24},
           {"Control+Escape", kControl, "Escape", XK_Escape},
           {"Super+Numpad1", kSuper, "Numpad1", XK_KP_1},
           {"Control+NumpadAdd", kControl, "NumpadAdd", XK_KP_Add},
           {"Alt+ArrowUp", kAlt, "ArrowUp", XK_Up},
           {"Control+PageDown", kControl, "PageDown", XK_Page_Down},
           {"Shift+Space", kShift, "Space", XK_space},
           {"Control+Shift+Backquote", kControl | kShift, "Backquote", XK_grave},
           {"Alt+Quote", kAlt, "Quote", XK_apostrophe},
           {"Control+BracketRight", kControl, "BracketRight", XK_bracketright},
       }) {
    const auto parsed = ParseAccelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), (Accelerator{c.modifiers, c.code, c.keysym})) << c.text;
  }
  struct Bad {
    const char* text;
    const char* why;
  };
  // Where a text breaks two rules, the expected message fixes which check comes first: "F25" lacks
  // a modifier as well, but is reported as an unknown code.
  for (const Bad& c : std::vector<Bad>{
           {"", "no key"},
           {"Control+", "no key"},
           {"+KeyA", "an empty part"},
           {"Control++KeyA", "an empty part"},
           {"KeyA", "a key other than F1 to F24 needs a modifier"},
           {"Digit1", "a key other than F1 to F24 needs a modifier"},
           {"Control+Control+KeyA", "\"Control\" is given twice"},
           {"Ctrl+KeyA", "\"Ctrl\" is not a modifier"},
           {"Control+KeyV+Alt", "\"KeyV\" is not a modifier"},
           {"Control+Shift", "a modifier alone is not a key"},
           {"Control+ShiftLeft", "unknown key code \"ShiftLeft\""},
           {"Control+keya", "unknown key code \"keya\""},
           {"Control+KeyAB", "unknown key code \"KeyAB\""},
           {"F25", "unknown key code \"F25\""},
           {"F05", "unknown key code \"F05\""},
           {"Control+Numpad10", "unknown key code \"Numpad10\""},
       }) {
    const auto parsed = ParseAccelerator(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), "Invalid shortcut \"" + std::string(c.text) + "\": " + c.why);
  }
}

// Each case fails while the arguments are checked, before KeyGrabs looks for a display, so the
// outcome does not depend on the session the test runs in.
TEST(ShortcutFacility, ArgumentsAreCheckedBeforeAnyGrab) {
  auto ops = ShortcutFacilities(std::make_shared<testing::RecordingPage>());
  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  // A channel of "1" is refused, while "qm-channel:1" gets as far as the accelerator check, so the
  // marker form is required. The unregister case with an array shows that arguments which are not
  // an object get the same error as a missing accelerator.
  for (const Case& c : std::vector<Case>{
           {"globalShortcut.register", Json::object(), "globalShortcut.register needs an accelerator"},
           {"globalShortcut.register", Json{{"accelerator", 5}, {"channel", "qm-channel:1"}},
            "globalShortcut.register needs an accelerator"},
           {"globalShortcut.register", Json{{"accelerator", "Control+KeyA"}}, "globalShortcut.register needs a channel"},
           {"globalShortcut.register", Json{{"accelerator", "Control+KeyA"}, {"channel", "1"}},
            "globalShortcut.register needs a channel"},
           {"globalShortcut.register", Json{{"accelerator", "KeyA"}, {"channel", "qm-channel:1"}},
            "Invalid shortcut \"KeyA\": a key other than F1 to F24 needs a modifier"},
           {"globalShortcut.unregister", Json::array(), "globalShortcut.unregister needs an accelerator"},
           {"globalShortcut.unregister", Json{{"accelerator", "Ctrl+KeyA"}},
            "Invalid shortcut \"Ctrl+KeyA\": \"Ctrl\" is not a modifier"},
       }) {
    const auto answer = ops.at(c.op)(c.args);
    ASSERT_FALSE(answer.ok()) << c.op << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
}

// A process whose toolkit has no display (each test is a process of its
// own under CTest; run together, the X tests below may have opened one).
TEST(ShortcutFacility, WithoutADisplayRegistrationIsUnavailable) {
  // Clearing the environment below would not close a display GDK already has, and registration
  // could then succeed.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display is already open in this process";
  testing::EnvGuard env;
  // Both variables are cleared because GDK can open a display through either backend.
  env.Set("DISPLAY", std::nullopt);
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  // Confirms the starting point of the test. The check variant returns false when no display
  // opens, where gdk_init would end the process.
  ASSERT_FALSE(gdk_init_check(nullptr, nullptr));
  auto page = std::make_shared<testing::RecordingPage>();
  auto ops = ShortcutFacilities(page);
  const auto registered =
      ops.at("globalShortcut.register")(Json{{"accelerator", "Control+Alt+KeyV"}, {"channel", "qm-channel:1"}});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), kShortcutsUnavailable);
  // Nothing can have been grabbed, so unregistering has nothing to do and still counts as success.
  EXPECT_TRUE(ops.at("globalShortcut.unregister")(Json{{"accelerator", "Control+Alt+KeyV"}}).ok());
}

// Another X client: a connection of its own that grabs Control+Alt+V.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  // Closing the connection makes the server drop this client's grabs, so they do not reach into
  // the next test.
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // To be asked before Grab, which uses the display without a check of its own.
  bool ok() const { return display_ != nullptr; }
  // The grab of Control+Alt+V with `locks` added: Success or the X error.
  int Grab(unsigned locks) {
    // Static because Xlib takes the handler as a plain function pointer: the lambda can capture
    // nothing and has no argument for user data. It is set back to Success on each call, so an
    // earlier refusal does not carry over.
    static int error;
    error = Success;
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
      error = event->error_code;
      return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, XK_v), ControlMask | Mod1Mask | locks, DefaultRootWindow(display_),
             False, GrabModeAsync, GrabModeAsync);
    // The grab request is buffered and its error arrives later. The sync brings the error in while
    // the handler above is still set; without it, a refusal would go to the previous handler.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return error;
  }

 private:
  Display* display_;
};

// Starts one private X server for the whole suite and gives each test its own page and operations.
// A problem during the suite's setup is kept in reason_ and reported by each test. The grabs of a
// test end when its ops_ is destroyed with the fixture.
class XShortcuts : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Missing programs make the tests fail with this reason; they are not skipped.
    if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xdotool")) {
      reason_ = "Xvfb or xdotool is not installed";
      return;
    }
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor, here standard output, once it accepts connections. Reading that line therefore
    // also waits for the start, and parallel runs do not fight over a number.
    xvfb_ = new qm::test::ChildProcess(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    const std::string number = xvfb_->ReadLine(20s);
    if (number.empty()) {
      reason_ = "Xvfb did not start";
      return;
    }
    // Has to be set before GDK is initialised. OtherClient opens its connection by the same
    // variable.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // Takes effect only before GDK opens its display, and KeyGrabs accepts nothing but an X11 one.
    gdk_set_allowed_backends("x11");
    if (!gdk_init_check(nullptr, nullptr)) reason_ = "GDK could not open the display :" + number;
  }
  static void TearDownTestSuite() {
    if (!xvfb_) return;
    // Runs after the last fixture is gone, so the server was still there when the grabs were
    // released.
    xvfb_->Kill(SIGTERM);
    xvfb_->Wait();
    delete xvfb_;
    xvfb_ = nullptr;
  }

 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without its display.
  void SetUp() override { ASSERT_TRUE(reason_.empty()) << reason_; }

  base::Result<Json> Register(const std::string& accelerator, int channel) {
    return ops_.at("globalShortcut.register")(
        Json{{"accelerator", accelerator}, {"channel", "qm-channel:" + std::to_string(channel)}});
  }
  base::Result<Json> Unregister(const std::string& accelerator) {
    return ops_.at("globalShortcut.unregister")(Json{{"accelerator", accelerator}});
  }

  // Runs xdotool with `args`, then the main loop until `expected` channel
  // messages came (10 s at most) and 300 ms more for any surplus; the
  // messages that came meanwhile.
  std::vector<std::string> Keys(const std::vector<std::string>& args, std::size_t expected = 2) {
    // The log grows over the whole test; remembering its length lets the call return the new
    // messages alone.
    const std::size_t before = page_->sent.Calls().size();
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    qm::test::ChildProcess xdotool(argv);
    EXPECT_EQ(xdotool.Wait(20s), 0) << args.front();
    // The key events are handled when the main loop runs, not while xdotool does. With `expected`
    // 0 this returns at once and the 300 ms below are the whole wait, long enough for an unwanted
    // message to show up.
    Pump([&] { return page_->sent.Calls().size() >= before + expected; }, 10s);
    Pump([] { return false; }, 300ms);
    const auto calls = page_->sent.Calls();
    return {calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()};
  }

  // Runs the main loop until `done` or for `limit`.
  static void Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Handles what is pending without blocking, then asks `done` again. The short sleep keeps
      // the wait from using a full processor core.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // The locked modifiers of the keyboard (NumLock, CapsLock).
  static unsigned LockedModifiers() {
    // Asks the X server itself, and reads the locked modifiers apart from those merely held down.
    XkbStateRec state{};
    XkbGetState(gdk_x11_display_get_xdisplay(gdk_display_get_default()), XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

  static inline qm::test::ChildProcess* xvfb_ = nullptr;
  static inline std::string reason_;
  // Declared before ops_, whose initialiser uses it; members are initialised in the order of
  // declaration.
  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
  std::map<std::string, webview::FacilityBody, std::less<>> ops_ = ShortcutFacilities(page_);
};

// An entry is the channel number followed by the message, so a message sent to a channel other
// than 3 makes the comparison fail.
const std::vector<std::string> kPressAndRelease{"3 {\"state\":\"Pressed\"}", "3 {\"state\":\"Released\"}"};

TEST_F(XShortcuts, EachPressAndReleaseReachesTheChannelOnce) {
  ASSERT_TRUE(Register("Control+Alt+KeyV", 3).ok());
  struct Case {
    const char* name;
    std::vector<std::string> locks;  // lock keys toggled on before, off after
    std::vector<std::string> keys;
  };
  // In the held case the key stays down for 1.2 s, and the repeated presses must still give one
  // message. In the last case Control and Alt go up before V, so its release comes without them
  // and has to match by key code alone.
  for (const Case& c : std::vector<Case>{
           {"tapped", {}, {"key", "ctrl+alt+v"}},
           {"with NumLock on", {"Num_Lock"}, {"key", "ctrl+alt+v"}},
           {"with CapsLock on", {"Caps_Lock"}, {"key", "ctrl+alt+v"}},
           {"with both locks on", {"Num_Lock", "Caps_Lock"}, {"key", "ctrl+alt+v"}},
           {"held past the repeat delay", {}, {"keydown", "ctrl+alt+v", "sleep", "1.2", "keyup", "v", "alt", "ctrl"}},
           {"modifiers let go first", {}, {"keydown", "ctrl+alt+v", "keyup", "ctrl", "alt", "v"}},
       }) {
    for (const std::string& lock : c.locks) Keys({"key", lock}, 0);
    if (!c.locks.empty()) {
      // Without this check a lock key that did nothing would let the case pass without trying its
      // variant.
      EXPECT_NE(LockedModifiers(), 0u) << c.name;
    }
    EXPECT_EQ(Keys(c.keys), kPressAndRelease) << c.name;
    for (const std::string& lock : c.locks) Keys({"key", lock}, 0);
    // Stops the test here, since a lock left on would change the conditions of the cases that
    // follow.
    ASSERT_EQ(LockedModifiers(), 0u) << c.name;
  }
  // Other combinations of the key are not the shortcut.
  EXPECT_TRUE(Keys({"key", "ctrl+v", "alt+v", "ctrl+alt+shift+v"}, 0).empty());
}

TEST_F(XShortcuts, AGrabHeldByAnotherClientFailsThatAcceleratorOnly) {
  OtherClient other;
  ASSERT_TRUE(other.ok());
  // Takes the variant without locks and leaves the others free, so the registration below is
  // granted in part before it is refused as a whole.
  ASSERT_EQ(other.Grab(0), Success);
  const auto refused = Register("Control+Alt+KeyV", 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Shortcut Control+Alt+KeyV is in use by another app");
  ASSERT_TRUE(Register("Control+Alt+KeyB", 3).ok());
  // V is pressed too but belongs to the other client. The single pair comes from B, which shows
  // that the failed registration left KeyGrabs usable.
  EXPECT_EQ(Keys({"key", "ctrl+alt+v", "ctrl+alt+b"}), kPressAndRelease);
  // The lock variants granted before the refusal were given back.
  EXPECT_EQ(other.Grab(LockMask), Success);
}

TEST_F(XShortcuts, UnregisterReleasesEveryGrab) {
  ASSERT_TRUE(Register("Control+Alt+KeyV", 3).ok());
  OtherClient other;
  ASSERT_TRUE(other.ok());
  // BadAccess is what X answers when another client holds the same key and modifiers, so it proves
  // the grab is in place. The same calls succeed after the unregistering.
  EXPECT_EQ(other.Grab(0), BadAccess);
  EXPECT_EQ(other.Grab(LockMask), BadAccess);
  ASSERT_TRUE(Unregister("Control+Alt+KeyV").ok());
  EXPECT_EQ(other.Grab(0), Success);
  EXPECT_EQ(other.Grab(LockMask), Success);
  // Again, and one never registered: no error.
  EXPECT_TRUE(Unregister("Control+Alt+KeyV").ok());
  EXPECT_TRUE(Unregister("Shift+F5").ok());
}

TEST_F(XShortcuts, ASecondRegistrationMovesTheShortcutToItsChannel) {
  ASSERT_TRUE(Register("Control+Alt+KeyV", 1).ok());
  // The order of the modifiers does not matter: both texts lead to the same Combo, so this call
  // replaces the channel and adds no grab.
  ASSERT_TRUE(Register("Alt+Control+KeyV", 3).ok());
  // An extra message on channel 1 would show in the result, so equality also proves that the old
  // channel gets nothing.
  EXPECT_EQ(Keys({"key", "ctrl+alt+v"}), kPressAndRelease);
  // One registration: one unregister frees the key.
  ASSERT_TRUE(Unregister("Control+Alt+KeyV").ok());
  OtherClient other;
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.Grab(0), Success);
}

}  // namespace
}  // namespace qm::shell::shortcuts
