// The status event: each state's log line (or none) and its payload.
#include "shell/engine/Status.h"

#include <gtest/gtest.h>

#include "shell/testing/Doubles.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::engine {
namespace {

using logging::Level;

// A case without a level expects no log line at all, yet the event must still go out.
// "something-new" stands for a state the code has no entry for, which logs at Info.
TEST(EngineStatus, EveryStateLogsAtItsLevelAndIsEmitted) {
  const struct {
    const char* state;
    std::optional<Level> level;
  } cases[] = {
      {"crashed", Level::Error},      {"restarting", std::nullopt},   {"port-busy", std::nullopt},
      {"recovered", Level::Info},     {"failed", Level::Error},       {"vst-down", Level::Warn},
      {"vst-recovered", Level::Info}, {"passthrough", Level::Warn},   {"passthrough-cleared", Level::Info},
      {"something-new", Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    testing::LogCapture logs;
    testing::RecordingAppHandle app;
    EmitEngineStatus(app, c.state, "Voice engine stopped (exit code 1).", 3);
    // The call log is compared as a whole, so a second emit or a changed key order in the payload
    // fails too.
    EXPECT_EQ(app.log.Calls(), std::vector<std::string>{std::string("Emit engine-status {\"state\":\"") + c.state +
                                                        "\",\"message\":\"Voice engine stopped (exit code 1).\","
                                                        "\"attempt\":3}"});
    const auto records = logs.Records();
    if (!c.level) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index records[0].
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, *c.level);
    EXPECT_EQ(records[0].target, kWatchdogTarget);
    EXPECT_EQ(records[0].message, std::string("engine status ") + c.state + ": Voice engine stopped (exit code 1).");
  }
  // Without a window nothing listens, and the caller goes on.
  services::NullAppHandle nobody;
  // Nothing is expected of the result: the test passes when the call returns although no window
  // takes the event.
  EmitEngineStatus(nobody, "recovered", "Voice engine restarted.", 1);
}

}  // namespace
}  // namespace qm::shell::engine
