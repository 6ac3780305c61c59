#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/logging/Throttle.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/LogCapture.h"

using namespace qm::shell::logging;
using namespace std::chrono_literals;
using qm::shell::testing::FakeClock;
using qm::shell::testing::LogCapture;

TEST(LogThrottled, OneLinePerKeyPerTenSeconds) {
  FakeClock clock;
  LogCapture capture;
  auto call = [] { LogThrottled(Level::Warn, "engine::rpc", "connect", "connect failed: {}", "refused"); };
  call();  // 0 s
  clock.Advance(5s);
  call();  // 5 s: suppressed
  clock.Advance(7s);
  call();  // 12 s
  clock.Advance(9999ms);
  call();  // 21.999 s: 9 whole seconds after the last line, suppressed
  clock.Advance(1ms);
  call();  // 22 s
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"connect failed: refused",
                                                          "connect failed: refused (repeated 1 more times before this)",
                                                          "connect failed: refused (repeated 1 more times before this)"}));
}

// Suppressed calls count even while their level is filtered out.
TEST(LogThrottled, CountsWhileFilteredOut) {
  FakeClock clock;
  LogCapture capture;
  LogThrottled(Level::Debug, "webview", "k", "hidden");
  LogThrottled(Level::Debug, "webview", "k", "hidden");
  clock.Advance(10s);
  LogThrottled(Level::Warn, "webview", "k", "shown");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"shown (repeated 1 more times before this)"});
}

TEST(LogThrottled, A257thKeyEmptiesTheTable) {
  FakeClock clock;
  LogCapture capture;
  for (int i = 0; i < 256; ++i) LogThrottled(Level::Warn, "t", "key" + std::to_string(i), "first {}", i);
  ASSERT_EQ(capture.Records().size(), 256u);
  LogThrottled(Level::Warn, "t", "key0", "again");  // still throttled: 256 keys fit
  EXPECT_EQ(capture.Records().size(), 256u);
  LogThrottled(Level::Warn, "t", "key256", "new key");
  LogThrottled(Level::Warn, "t", "key1", "old key");  // forgotten, so logged at once
  LogThrottled(Level::Warn, "t", "key1", "old key");
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 258u);
  EXPECT_EQ(messages[256], "new key");
  EXPECT_EQ(messages[257], "old key");
}

TEST(LogThrottled, BackwardsClockSuppresses) {
  FakeClock clock;
  LogCapture capture;
  LogThrottled(Level::Warn, "t", "k", "a");
  clock.Advance(-1s);
  LogThrottled(Level::Warn, "t", "k", "b");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"a"});
}
