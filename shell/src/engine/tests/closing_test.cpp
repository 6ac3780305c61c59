// While the app closes, a start probes nothing and starts nothing (its own
// binary: the flag never clears).
#include <gtest/gtest.h>

#include "FakeEngineFixture.h"
#include "shell/base/Flags.h"
#include "shell/engine/Start.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::engine::test {
namespace {

using Closing = FakeEngineTest;

TEST_F(Closing, AStartWhileTheAppClosesProbesNothing) {
  testing::FakeEngineService service(port_);
  testing::LogCapture logs;
  testing::RecordingUsage usage;
  base::APP_CLOSING.Set();
  auto started = StartEngine(usage);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The app is closing");
  EXPECT_TRUE(service.Calls().empty());
  EXPECT_TRUE(usage.log.Calls().empty());
  EXPECT_TRUE(Starts().empty());
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_EQ(logs.Records()[0].level, logging::Level::Error);
  EXPECT_EQ(logs.Records()[0].message, "start_engine failed: The app is closing");
}

}  // namespace
}  // namespace qm::shell::engine::test
