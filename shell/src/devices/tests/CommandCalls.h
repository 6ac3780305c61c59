// The volume commands bound into a dispatcher's table over a worker, called
// by name as the page calls them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/commands/testing/Harness.h"
#include "shell/devices/VolumeCommands.h"

namespace qm::shell::devices::test {

// The JSON text of a value, or the sentence of a failure.
inline std::string Answer(const commands::testing::Outcome& outcome) {
  if (!outcome.answered) return "<no answer>";
  return outcome.ok ? outcome.json : outcome.error();
}

struct VolumeCommands {
  explicit VolumeCommands(WorkerHandle& worker) { EXPECT_TRUE(BindVolumeCommands(harness.table, worker)); }
  std::string Call(std::string_view name, const std::string& args) {
    return Answer(harness.Call(name, base::Json::parse(args)));
  }
  commands::testing::Harness harness;
};

}  // namespace qm::shell::devices::test
