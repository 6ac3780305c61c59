// A scratch home for the telemetry tests: the local data, roaming and config
// folders pointed into a scratch folder, a fixed wall clock, and readers of
// the store files.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "shell/telemetry/Records.h"
#include "shell/telemetry/Store.h"
#include "shell/telemetry/Telemetry.h"
#include "shell/testing/Env.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::telemetry::testing {

// 2024-03-05T14:07:09Z plus `ticks` of 100 ns.
inline std::chrono::system_clock::time_point At(std::int64_t ticks = 0) {
  using namespace std::chrono;
  // The sum counts nanoseconds, so it converts to the return type without a cast only where
  // system_clock does too, as in libstdc++. At(5'200'000) adds 520,000,000 ns and gives
  // 14:07:09.52.
  return sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9} + nanoseconds{ticks * 100};
}

class TelemetryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    env_.Set("LOCALAPPDATA", root_ + "/local");
    env_.Set("APPDATA", root_ + "/roam");
    env_.Set("XDG_CONFIG_HOME", root_ + "/config");
    config_ = DefaultTelemetryConfig();
    config_.endpoint = "https://collect.example.test/v1/events";
    config_.first_party_domain = "example.test";
    // Reads now_ through the fixture at each call, so a test moves the clock by assigning now_,
    // even after the config was handed on; no copy of it may be called once the fixture is gone.
    config_.now = [this] { return now_; };
  }

  std::string Dir() const { return root_ + "/local/Quillmere/Telemetry"; }
  std::string StoreFile() const { return Dir() + "/store.json"; }
  std::string MirrorFile() const { return root_ + "/config/Quillmere/Telemetry/State.json"; }
  StoreHandle Handle() const { return StoreHandle{Dir(), MirrorFile(), false}; }

  // A failure is recorded without ending the test, and null comes back, so callers assert the
  // pointer before using it.
  std::shared_ptr<TelemetryState> Start(std::string_view component = "app") {
    auto state = InitTelemetry(component, config_);
    EXPECT_TRUE(state.ok()) << state.error();
    return state.ok() ? state.value() : nullptr;
  }
  // Parses the file afresh on each call, so a Disk taken earlier doesn't follow later writes. An
  // unreadable store fails the test and yields a default Disk.
  Disk Stored() const {
    auto disk = ParseDisk(testkit::ReadFile(StoreFile()));
    EXPECT_TRUE(disk.ok()) << disk.error();
    return disk.ok() ? disk.value() : Disk{};
  }
  // Tells a replaced file from an untouched one even when the bytes are equal; 0 stands for a
  // failed stat.
  static ino_t Inode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  testkit::ScratchDir scratch_{"qm-telemetry"};
  std::string root_;
  qm::shell::testing::EnvGuard env_;
  TelemetryConfig config_;
  std::chrono::system_clock::time_point now_ = At();
};

}  // namespace qm::shell::telemetry::testing
