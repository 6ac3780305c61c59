// A private application layout for the catalog's tests: cache, config,
// install and resource folders in a scratch folder, the variables that
// point there, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/ai_catalog/Commands.h"
#include "shell/commands/testing/Harness.h"
#include "shell/testing/Env.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::ai_catalog::testing {

// Writes `bytes` at `path`, creating its folders.
inline void Put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  qm::testkit::WriteFile(path, bytes);
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CACHE_HOME", scratch_.File("cache"));
    env_.Set("XDG_CONFIG_HOME", scratch_.File("config"));
    env_.Set("QUILLMERE_AI_INSTALL_DIR", Install());
    env_.Set("QUILLMERE_AI_RESOURCE_DIR", scratch_.File("resources"));
    env_.Set("QUILLMERE_AI_CATALOG_JSON", std::nullopt);
    env_.Set("QUILLMERE_AI_OPERATING_URL", std::nullopt);
    env_.Set("QUILLMERE_DESK_AI_MODULE_DIR", scratch_.File("module"));
  }

  std::string Cache() const { return scratch_.File("cache/com.orvena.quillmere/ai"); }
  std::string CacheFile(const std::string& name) const { return Cache() + "/" + name; }
  std::string Config() const { return scratch_.File("config/com.orvena.quillmere"); }
  std::string Install() const { return scratch_.File("install"); }
  std::string Shipped() const { return scratch_.File("resources/voices_ai.json"); }

  // Binds the catalog's commands (on a machine of `hardware`'s tree).
  void Bind(HardwareProbe& hardware, RefreshTimeouts timeouts = {}) {
    ASSERT_TRUE(BindAiCatalogCommands(harness_.table, harness_.doubles.usage, CommandSetup{&hardware, timeouts}));
  }
  commands::testing::Outcome Call(std::string_view name, const std::string& args = "{}") {
    return harness_.Call(name, base::Json::parse(args));
  }

  qm::testkit::ScratchDir scratch_;
  qm::shell::testing::EnvGuard env_;
  commands::testing::Harness harness_;
};

}  // namespace qm::shell::ai_catalog::testing
