// What the engine tests with the fake engine program share: a private
// runtime folder and scratch folders, a free port, the fake engine as the
// engine executable with its start count file, and a stop of whatever is
// still tracked at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "shell/engine/Client.h"
#include "shell/engine/Process.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

extern char** environ;

namespace qm::shell::engine::test {

using namespace std::chrono_literals;

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether `pid` has ended (gone, or only its exit left to reap).
inline bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    ASSERT_TRUE(platform::MakeDirs(root_ + "/library"));
    env_.Set("XDG_RUNTIME_DIR", root_);
    env_.Set("TMPDIR", root_);
    env_.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root_ + "/local");
    env_.Set("QUILLMERE_DESK_MATERIALS_DIR", root_ + "/materials");
    env_.Set("ProgramData", root_ + "/programdata");
    env_.Set("QUILLMERE_DESK_LIBRARY_DIR", root_ + "/library");
    env_.Set("QUILLMERE_DESK_ENGINE_EXE", testing::FakeEngineProgram());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    port_ = testing::FreeLoopbackPort();
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(port_));
    env_.Set("QM_FAKE_ENGINE_STARTS", root_ + "/starts");
    InvalidateChannel();
  }

  void TearDown() override {
    ShutdownEngine();
    InvalidateChannel();
  }

  // A fake engine started by hand (not by a start, not tracked), with this
  // process's environment and `extra`, not counted in Starts().
  platform::Process StartByHand(const std::vector<std::string>& extra, const std::string& exe = "") {
    platform::SpawnOptions options;
    options.argv = {exe.empty() ? testing::FakeEngineProgram() : exe};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      if (std::string(*e).rfind("QM_FAKE_ENGINE_STARTS=", 0) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    options.env = std::move(env);
    options.out = options.err = platform::SpawnOptions::Stream::Null;
    platform::Process child;
    EXPECT_TRUE(child.Start(options));
    return child;
  }

  // The pids of the fake engines started so far.
  std::vector<std::string> Starts() const { return Lines(qm::testkit::ReadFile(root_ + "/starts")); }
  std::vector<std::string> ShutdownLog() const { return Lines(qm::testkit::ReadFile(ShutdownLogPath())); }

  qm::testkit::ScratchDir scratch_{"qm-shell-engine"};
  testing::EnvGuard env_;
  std::string root_;
  int port_ = 0;
};

}  // namespace qm::shell::engine::test
