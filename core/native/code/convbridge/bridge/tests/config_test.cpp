// CreateConvBridge and ai_config.json beside the host program: a present
// file that is not JSON makes the factory answer null (and print why)
// instead of letting the error leave the library.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testkit/ScratchDir.h"

namespace {

// Runs the probe copied into `dir` (with ai_config.json `config`, none when
// empty); its standard output and error.
std::string RunProbe(const qm::testkit::ScratchDir& dir, const std::string& config,
                     const std::string& library = QM_BRIDGE_LIBRARY, const std::string& mode = "") {
  namespace fs = std::filesystem;
  fs::copy_file(QM_CONFIG_PROBE, dir.File("probe"), fs::copy_options::overwrite_existing);
  fs::create_symlink(QM_ORT_LIBRARY, dir.File("libonnxruntime.so"));
  if (!config.empty()) qm::testkit::WriteFile(dir.File("ai_config.json"), config);
  // From the folder: the denoiser's model is looked for in the current one.
  const std::string command = "cd " + dir.path() + " && " + dir.File("probe") + " " + library + " " + mode + " 2>&1";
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

// The denoiser runs on the 16 kHz signal of the outside backend only when
// gtcrn.b2 is set: with a model that removes everything the output goes
// silent.
TEST(BridgeConfig, DenoiserFlagOfTheOutsideBackend) {
  namespace fs = std::filesystem;
  struct Case {
    const char* config;
    bool silent;
  };
  for (const Case c : {Case{"{\"gtcrn\": {\"vvc\": false, \"qrtvc\": false, \"b2\": true}}", true},
                       Case{"{\"gtcrn\": {\"vvc\": true, \"qrtvc\": true, \"b2\": false}}", false},
                       Case{"{\"gtcrn\": {\"b2\": true}}", false}}) {  // reading stops at the missing vvc
    SCOPED_TRACE(c.config);
    qm::testkit::ScratchDir dir("qm-bridge-denoise");
    fs::create_directory(dir.File("lib"));
    fs::copy_file(QM_BRIDGE_LIBRARY, dir.File("lib/libConvBridge.so"));
    fs::copy_file(QM_CONVRUNTIME_LIBRARY, dir.File("lib/libConvRuntime.so"));
    fs::copy_file(QM_TEST_B2, dir.File("lib/libb2.so"));
    fs::copy_file(QM_SILENT_GTCRN, dir.File("gtcrn_simple.onnx"));
    const std::string output = RunProbe(dir, c.config, dir.File("lib/libConvBridge.so"), "convert");
    const std::size_t at = output.find("rms ");
    ASSERT_NE(at, std::string::npos) << output;
    const double rms = std::stod(output.substr(at + 4));
    ASSERT_GE(rms, 0.0) << output;  // -1: the model or the start failed
    if (c.silent) {
      EXPECT_LT(rms, 1e-4) << output;
    } else {
      EXPECT_NEAR(rms, 0.5 * 0.5 / std::sqrt(2.0), 0.02) << output;  // halved by the stand-in
    }
  }
}

}  // namespace
