// The window facts through GDK on a private X display: the monitors, the
// window's monitor and its inner size, asked from another thread while the
// main loop runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "shell/feedback/GdkWindow.h"

namespace qm::shell::feedback {
namespace {

using namespace std::chrono_literals;

class PrivateDisplay : public ::testing::Environment {
 public:
  // Each early return leaves `ok` false, so the tests fail at their first assertion instead of
  // reaching whatever display the environment names.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    // With -displayfd 1 the server picks a free display number and prints it on stdout; if it
    // prints 5, DISPLAY becomes ":5".
    xvfb_ = std::make_unique<qm::test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x900x24"});
    const std::string number = xvfb_->ReadLine(std::chrono::seconds(20));
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // DISPLAY and the backend choice must be set before GTK opens the display. gtk_init_check
    // reports a failure, where gtk_init would end the process.
    gdk_set_allowed_backends("x11");
    ok = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    if (!xvfb_) return;
    xvfb_->Kill(SIGTERM);
    xvfb_->Wait();
  }
  static inline bool ok = false;

 private:
  std::unique_ptr<qm::test::ChildProcess> xvfb_;
};

// googletest takes ownership of the environment and deletes it. Registering it during static
// initialization puts it in place before the tests run.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// Runs `source` on another thread while this one runs the main loop.
std::optional<WindowFacts> AskWhilePumping(const WindowSource& source) {
  // The source gets its answer through the main loop, so calling it on this thread would block the
  // loop it waits for. After 10 s the pumping stops and get() waits for the source to return by
  // itself.
  auto answer = std::async(std::launch::async, source);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (answer.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return answer.get();
}

TEST(GdkWindowFacts, MonitorsAndSizeOfTheMainWindow) {
  ASSERT_TRUE(PrivateDisplay::ok) << "no private X display (Xvfb)";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_widget_show(window);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!gtk_widget_get_mapped(window) && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }

  const std::optional<WindowFacts> facts = AskWhilePumping(GdkWindowSource([window] { return GTK_WINDOW(window); }));
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->monitors);
  ASSERT_EQ(facts->monitors->size(), 1u);
  const Monitor& only = facts->monitors->front();
  EXPECT_EQ(only.width, 1600u);
  EXPECT_EQ(only.height, 900u);
  EXPECT_EQ(only.x, 0);
  EXPECT_EQ(only.y, 0);
  EXPECT_EQ(only.scale_factor, 1.0);
  ASSERT_TRUE(facts->current);
  EXPECT_EQ(facts->current->width, 1600u);
  ASSERT_TRUE(facts->inner_size);
  // No window manager is started on this display, so nothing changes the requested 800 by 600.
  EXPECT_EQ(*facts->inner_size, std::make_pair(std::uint64_t{800}, std::uint64_t{600}));

  // No window gives no facts at all, unlike the unanswered ask below, which gives facts with empty
  // fields.
  EXPECT_FALSE(AskWhilePumping(GdkWindowSource([] { return static_cast<GtkWindow*>(nullptr); })));
  gtk_widget_destroy(window);
}

TEST(GdkWindowFacts, UnansweredAskReadsNothing) {
  ASSERT_TRUE(PrivateDisplay::ok) << "no private X display (Xvfb)";
  // Nobody runs the main loop: the ask gives up after its wait.
  const auto facts = GdkWindowSource([] { return static_cast<GtkWindow*>(nullptr); }, 200ms)();
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->monitors || facts->current || facts->inner_size);
  // Runs whatever the ask may have left queued on the default main context.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace qm::shell::feedback
