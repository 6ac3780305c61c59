// CreateConvBridge and ai_config.json beside the host program: a present
// file that is not JSON makes the factory answer null (and print why)
// instead of letting the error leave the library.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testkit/ScratchDir.h"

namespace {

// Runs the probe copied into `dir` (with ai_config.json `config`, none when
// empty); its standard output and error.
std::string RunProbe(const qm::testkit::ScratchDir& dir, const std::string& config) {
  namespace fs = std::filesystem;
  fs::copy_file(QM_CONFIG_PROBE, dir.File("probe"), fs::copy_options::overwrite_existing);
  fs::create_symlink(QM_ORT_LIBRARY, dir.File("libonnxruntime.so"));
  if (!config.empty()) qm::testkit::WriteFile(dir.File("ai_config.json"), config);
  const std::string command = dir.File("probe") + " " + QM_BRIDGE_LIBRARY + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  return output;
}

TEST(BridgeConfig, BrokenConfigGivesNoBridge) {
  struct Case {
    const char* name;
    const char* config;
    const char* answer;
  };
  for (const Case c : {Case{"absent", "", "bridge\n"}, Case{"engine's only", "{\"webrtc\": {}}", "bridge\n"},
                       Case{"flags", "{\"gtcrn\": {\"vvc\": true, \"qrtvc\": true, \"b2\": false}}", "bridge\n"},
                       Case{"not json", "{ broken", "null\n"}, Case{"empty", "\n", "null\n"},
                       Case{"comments", "// x\n{}", "null\n"}}) {
    SCOPED_TRACE(c.name);
    qm::testkit::ScratchDir dir("qm-bridge-config");
    const std::string output = RunProbe(dir, c.config);
    EXPECT_NE(output.find(c.answer), std::string::npos) << output;
    if (std::string(c.answer) == "null\n") {
      EXPECT_NE(output.find("CreateConvBridge: "), std::string::npos) << output;
    }
  }
}

}  // namespace
