// The asset scheme's scope: files below a scope folder after realpath, and
// nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/ScratchDir.h"
#include "shell/app/AssetScope.h"

namespace qm::shell::app {
namespace {

TEST(AssetScope, BelowTheRootsOnly) {
  testkit::ScratchDir dir;
  const std::string lib = dir.File("library");
  std::filesystem::create_directories(lib + "/icon/voices");
  std::filesystem::create_directories(dir.File("materials/icon"));
  testkit::WriteFile(lib + "/icon/a.png", "a");
  testkit::WriteFile(lib + "/icon/voices/b c%.png", "b");
  testkit::WriteFile(lib + "/top.png", "t");
  testkit::WriteFile(dir.File("secret.txt"), "s");
  testkit::WriteFile(dir.File("materials/icon/m.png"), "m");
  // The link's own path lies inside the scope folder, so its refusal depends on following it to
  // the target.
  ASSERT_EQ(symlink(dir.File("secret.txt").c_str(), (lib + "/icon/out.png").c_str()), 0);
  // The reverse case: the path is outside the scope but its target is inside.
  ASSERT_EQ(symlink((lib + "/icon").c_str(), dir.File("icons-link").c_str()), 0);

  // The materials folder exists but is not passed here, so its refusal below cannot be mistaken
  // for a missing file.
  AssetScope scope({lib + "/icon"});
  // Resolve returns the real path, and the scratch folder may itself sit below a link, so the
  // expected value is made canonical too.
  const std::string real_lib = std::filesystem::canonical(lib).string();
  struct Case {
    std::string path;
    bool allowed;
  };
  // Paths are given as they appear in a URL, percent-encoded. "/icon/voices/../../top.png" climbs
  // from voices to icon to the library and so names top.png outside the scope. "a%2" is an escape
  // cut short, and "%00" decodes to a zero byte, which would end a C path early.
  const Case cases[] = {
      {lib + "/icon/a.png", true},
      {lib + "/icon/voices/b%20c%25.png", true},      // percent-encoded name in a sub-folder
      {dir.File("icons-link") + "/a.png", true},     // a link into the scope
      {lib + "/top.png", false},                      // the library root itself
      {lib + "/icon/../top.png", false},
      {lib + "/icon/voices/../../top.png", false},
      {lib + "/icon/out.png", false},                 // a symbolic link out
      {lib + "/icon", false},                         // the root folder itself
      {lib + "/icon/missing.png", false},
      {dir.File("materials/icon/m.png"), false},      // not allowed yet
      {"relative/a.png", false},
      {lib + "/icon/a%2", false},
      {lib + "/icon/a%00.png", false},
  };
  for (const Case& c : cases) {
    const auto resolved = scope.Resolve(c.path);
    EXPECT_EQ(resolved.ok(), c.allowed) << c.path << (resolved.ok() ? "" : ": " + resolved.error());
  }
  EXPECT_EQ(scope.Resolve(lib + "/icon/voices/b%20c%25.png").value(), real_lib + "/icon/voices/b c%.png");

  // The same path was refused in the table above, so success now shows that Allow widens the scope
  // of an existing object.
  scope.Allow(dir.File("materials/icon"));
  EXPECT_TRUE(scope.Resolve(dir.File("materials/icon/m.png")).ok());
}

TEST(AssetScope, UrlsRoundTrip) {
  // Slashes stay as separators, the space becomes %20, the percent sign %25, and ü is written as
  // its two UTF-8 bytes, C3 and BC.
  EXPECT_EQ(AssetUrl("/a b/ü%.png"), "quillmere-asset://localhost/a%20b/%C3%BC%25.png");
  EXPECT_EQ(PercentDecode("/a%20b/%C3%BC%25.png"), "/a b/ü%.png");
  // Digits that are not hexadecimal and an escape that ends too soon give no value, instead of
  // being passed through as text.
  EXPECT_FALSE(PercentDecode("%zz"));
  EXPECT_FALSE(PercentDecode("%4"));
}

}  // namespace
}  // namespace qm::shell::app
