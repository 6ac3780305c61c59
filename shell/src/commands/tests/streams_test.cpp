/*
 * Tests the event stream's single-reader rule and the download commands. The stream marks itself
 * running while a reader consumes events, refuses a second start, and clears the mark when the
 * reader returns or throws. As the reader runs beside the test, the tests wait for starts and
 * stops before they go on. The download tests set what the registry double answers and compare the
 * JSON replies and the calls recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

using namespace qm::shell;
using base::Json;
using commands::testing::Harness;
using commands::testing::PanicLog;

namespace {

// Polls every 5 ms for about 10 s at most, so a mark that is never cleared fails the test instead
// of hanging it.
bool WaitUntilStopped(commands::EventStream& events) {
  for (int i = 0; i < 2000; ++i) {
    if (!events.Running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Fails on each run; the counter is atomic because the reader runs on another thread than the test
// that reads it.
class ThrowingReader final : public services::EventReader {
 public:
  void Consume(services::AppHandle&) override {
    ++calls;
    throw std::runtime_error("stream broke");
  }
  std::atomic<int> calls{0};
};

}  // namespace

TEST(EventStream, OneReaderAtATimeANewOneAfterItEnded) {
  Harness h;
  const auto first = h.Call("start_event_stream");
  EXPECT_TRUE(first.before_return);
  EXPECT_EQ(first.json, R"({"started":true,"alreadyRunning":false})");
  ASSERT_TRUE(h.reader.WaitForStarts(1));
  EXPECT_EQ(h.Call("start_event_stream").json, R"({"started":false,"alreadyRunning":true})");
  h.reader.End();
  // End lets the reader finish, but the mark is cleared a little later; without this wait the next
  // call could still answer alreadyRunning.
  ASSERT_TRUE(WaitUntilStopped(h.events));
  EXPECT_EQ(h.Call("start_event_stream").json, R"({"started":true,"alreadyRunning":false})");
  ASSERT_TRUE(h.reader.WaitForStarts(2));
  EXPECT_EQ(h.reader.Starts(), 2);
}

TEST(EventStream, PoisonedLockStartsNothing) {
  Harness h;
  try {
    // The exception unwinds past the guard, and a lock released that way counts as poisoned.
    auto guard = h.events.state().Lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto o = h.Call("start_event_stream");
  EXPECT_TRUE(o.before_return);
  EXPECT_EQ(o.error(), "Event stream state lock was poisoned");
  // Gives a reader started by mistake 50 ms to show itself before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.reader.Starts(), 0);
}

TEST(EventStream, AReaderThatFailsFreesTheMark) {
  ThrowingReader reader;
  commands::EventStream events(reader);
  services::NullAppHandle app;
  PanicLog panics;
  ASSERT_TRUE(events.Start(app).ok());
  ASSERT_TRUE(WaitUntilStopped(events));
  const auto again = events.Start(app);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().started);
  ASSERT_TRUE(WaitUntilStopped(events));
  EXPECT_EQ(reader.calls.load(), 2);
  // The reader's exception must not unwind through the state lock, or later starts would be
  // refused as in the test above.
  EXPECT_FALSE(events.state().Poisoned());
  EXPECT_EQ(panics.Panics(), (std::vector<std::string>{"stream broke", "stream broke"}));
}

TEST(CancelDownload, ExactIdsOnly) {
  Harness h;
  h.doubles.downloads.running = {"ai.alto.b2", "sound.rain"};
  struct Case {
    const char* id;
    const char* answer;
  };
  // Ids are compared with their case. Cancelling the same running id twice answers true both
  // times, and unknown ids are handed to the registry as well, which answers false.
  const Case cases[] = {
      {"ai.unknown", R"({"id":"ai.unknown","cancelled":false})"},
      {"AI.ALTO.B2", R"({"id":"AI.ALTO.B2","cancelled":false})"},
      {"ai.alto.b2", R"({"id":"ai.alto.b2","cancelled":true})"},
      {"ai.alto.b2", R"({"id":"ai.alto.b2","cancelled":true})"},
      {"sound.rain", R"({"id":"sound.rain","cancelled":true})"},
  };
  for (const auto& c : cases) {
    const auto o = h.Call("cancel_download", {{"itemId", c.id}});
    EXPECT_TRUE(o.before_return);
    EXPECT_EQ(o.json, c.answer);
  }
  EXPECT_EQ(h.doubles.downloads.log.Calls(),
            (std::vector<std::string>{"CancelDownload ai.unknown", "CancelDownload AI.ALTO.B2", "CancelDownload ai.alto.b2",
                                      "CancelDownload ai.alto.b2", "CancelDownload sound.rain"}));
}

TEST(CancelAiDownloads, ListsWhatTheRegistryCancelled) {
  Harness h;
  const auto none = h.Call("cancel_ai_downloads");
  EXPECT_TRUE(none.before_return);
  EXPECT_EQ(none.json, "[]");
  // The reply keeps the registry's order.
  h.doubles.downloads.cancelled = {{"ai.base-module", true}, {"ai.alto.b2", true}};
  EXPECT_EQ(h.Call("cancel_ai_downloads").json,
            R"([{"id":"ai.base-module","cancelled":true},{"id":"ai.alto.b2","cancelled":true}])");
}

TEST(ListDownloadManifests, ListedOnTheBlockingPoolErrorsUnprefixed) {
  Harness h;
  h.doubles.downloads.manifests = std::vector<services::ManifestEntry>{
      {"Pack_2", "/opt/q/downloads/manifests/Pack_2.manifest.json"},
      {"local-test", "/opt/q/downloads/manifests/local-test.manifest.json"}};
  const auto listed = h.Call("list_download_manifests");
  EXPECT_FALSE(listed.on_caller_thread);
  EXPECT_EQ(listed.json, R"([{"name":"Pack_2","path":"/opt/q/downloads/manifests/Pack_2.manifest.json"},)"
                         R"({"name":"local-test","path":"/opt/q/downloads/manifests/local-test.manifest.json"}])");
  // The listing runs on a pool thread, not on the caller's.
  EXPECT_EQ(h.doubles.downloads.list_thread_name, "qm-blocking");

  const std::string missing = "Failed to read manifest dir /opt/q/downloads/manifests: No such file or directory (os error 2)";
  h.doubles.downloads.manifests = base::Fail(missing);
  EXPECT_EQ(h.Call("list_download_manifests").error(), missing);

  PanicLog panics;
  h.doubles.downloads.list_throws = "listing job broke";
  // Unlike a command body that throws, a listing job that throws answers with the exception's own
  // text; the panic log gets it too.
  EXPECT_EQ(h.Call("list_download_manifests").error(), "listing job broke");
  EXPECT_EQ(panics.Panics(), std::vector<std::string>{"listing job broke"});
}
