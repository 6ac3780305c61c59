// prepare_update_install against the fake engine program, with the engine
// watchdog running. A binary of its own: the command disarms the process's
// watchdog for good.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/Flags.h"
#include "shell/commands/testing/Harness.h"
#include "shell/engine/Client.h"
#include "shell/engine/Process.h"
#include "shell/engine/Start.h"
#include "shell/engine/Watchdog.h"
#include "shell/engine_commands/Realtime.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine::realtime {
namespace {

using namespace std::chrono_literals;

// Cuts each line after the first "] ", leaving only the message for comparison. Every line must
// contain that mark. A log that doesn't exist yet gives an empty list.
std::vector<std::string> ShutdownLog() {
  std::vector<std::string> out;
  std::ifstream in(ShutdownLogPath());
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
  return out;
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// wasn't waited for still exists, so true also means the engine was reaped.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(PrepareUpdateInstall, DisarmsTheWatchdogThenStopsTheEngine) {
  qm::testkit::ScratchDir scratch("qm-shell-prepare");
  const std::string root = scratch.path();
  std::filesystem::create_directories(root + "/library");
  testing::EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", root);
  env.Set("TMPDIR", root);
  env.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root + "/local");
  env.Set("QUILLMERE_DESK_MATERIALS_DIR", root + "/materials");
  env.Set("ProgramData", root + "/programdata");
  env.Set("QUILLMERE_DESK_LIBRARY_DIR", root + "/library");
  env.Set("QUILLMERE_DESK_ENGINE_EXE", testing::FakeEngineProgram());
  env.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
  // The port has to be settled before the start, because the engine is a separate program and both
  // sides take it from the environment.
  env.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(testing::FreeLoopbackPort()));
  env.Set("QM_FAKE_ENGINE_SERVE", "grpc");
  env.Set("QM_FAKE_ENGINE_EXIT_EVENT", "ignore");
  InvalidateChannel();

  commands::testing::Harness harness;
  ASSERT_TRUE(BindRealtimeCommands(harness.table, [](std::string_view) { return false; }));
  auto started = StartEngine(harness.doubles.usage);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started.value().ready);
  const auto pid = static_cast<pid_t>(started.value().pid);
  // The lambda holds the harness by reference, so the thread has to be joined before the harness
  // is destroyed.
  std::thread watchdog([&] { EngineWatchdog({harness.doubles.app, harness.doubles.usage, harness.events}); });

  // The engine ignores its exit event: terminated after 1.5 s.
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = harness.Call("prepare_update_install");
  // The lower bound proves that the engine was given its full grace period and not killed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(out.json, "null");
  EXPECT_TRUE(Gone(pid));
  // A cleared flag marks the stop as intended. Were it still set, the watchdog could report the
  // missing process as a crash.
  EXPECT_FALSE(base::ENGINE_WATCHDOG_ENABLED.Get());
  const auto log = ShutdownLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(" ms (terminated)"), std::string::npos) << log.back();
  // The watchdog ends on its next tick without taking the end for a crash.
  watchdog.join();
  // The watchdog reports through the app double, so its log must hold no status event.
  for (const auto& call : harness.doubles.app.log.Calls()) {
    EXPECT_EQ(call.find("engine-status"), std::string::npos) << call;
  }

  // Nothing left to stop, twice.
  for (int i = 0; i < 2; ++i) {
    // The count is taken before each call, so exactly one new line per call is required. Repeating
    // the command is harmless and answers null again.
    const std::size_t lines = ShutdownLog().size();
    EXPECT_EQ(harness.Call("prepare_update_install").json, "null");
    EXPECT_EQ(ShutdownLog().size(), lines + 1);
    EXPECT_EQ(ShutdownLog().back(), "shutdown_engine: no tracked engine");
  }
  InvalidateChannel();
}

}  // namespace
}  // namespace qm::shell::engine::realtime
