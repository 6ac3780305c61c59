/*
 * Checks that the cache and config folders come from the XDG variables when these are usable, and
 * from folders under HOME otherwise.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/paths/AppFolders.h"
#include "shell/testing/Env.h"

using namespace qm::shell::paths;
using qm::shell::testing::EnvGuard;

TEST(AppFolders, XdgVariablesThenHome) {
  struct Case {
    std::optional<std::string> cache, config;
    std::string want_cache, want_config;
  };
  // Unset, empty and relative values all fall back: "relative/dir" gives
  // /home/q/.config/com.orvena.quillmere, not a folder under the working directory.
  const Case cases[] = {
      {"/x/cache", "/x/config", "/x/cache/com.orvena.quillmere", "/x/config/com.orvena.quillmere"},
      {std::nullopt, std::nullopt, "/home/q/.cache/com.orvena.quillmere", "/home/q/.config/com.orvena.quillmere"},
      {"", "relative/dir", "/home/q/.cache/com.orvena.quillmere", "/home/q/.config/com.orvena.quillmere"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.Set("HOME", "/home/q");
    env.Set("XDG_CACHE_HOME", c.cache);
    env.Set("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(AppCacheDir(), c.want_cache);
    EXPECT_EQ(AppConfigDir(), c.want_config);
  }
}
