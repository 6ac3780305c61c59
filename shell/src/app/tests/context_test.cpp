// The shipped context: identity and version, the window, the policy text,
// the updater entry, the icon sizes.
#include <gtest/gtest.h>

#include "shell/app/AppContext.h"
#include "shell/commands/Bodies.h"

namespace qm::shell::app {
namespace {

// Uses the real embedded stores with an invented library folder. That folder need not exist,
// because building the context only appends "/icon" to its name.
AppContext Shipped() { return BuildAppContext(EmbeddedAssets(), EmbeddedIcons(), "/opt/q/resources/library"); }

TEST(AppContext, IdentityWindowAndScope) {
  const AppContext c = Shipped();
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.identifier, "com.orvena.quillmere");
  EXPECT_EQ(c.version, QM_APP_VERSION);
  EXPECT_EQ(c.package.version, c.version);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Quillmere");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(760, 600));
  EXPECT_FALSE(c.window.decorations);
  EXPECT_FALSE(c.window.visible);
  EXPECT_EQ(c.asset_scope, std::vector<std::string>{"/opt/q/resources/library/icon"});
  // Compares addresses: the context must refer to the embedded store itself, not to a copy.
  EXPECT_EQ(c.assets, &EmbeddedAssets());
  EXPECT_EQ(ConfigJson(c)["version"], c.version);
}

// The whole string is compared, so a reordered directive or changed separator fails as well as a
// changed source.
TEST(AppContext, PolicyText) {
  const AppContext c = Shipped();
  EXPECT_EQ(c.csp.size(), 10u);
  EXPECT_EQ(PolicyText(c),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' quillmere-asset: data: blob: https:; media-src 'self' quillmere-asset: blob: https:; "
            "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  // Hashes go to script-src only; style-src keeps 'unsafe-inline' alone.
  const std::string_view hashes[] = {"'sha256-abc='"};
  const std::string with = PolicyText(c, hashes);
  // The search text runs on into style-src, which proves both where the hash lands and that the
  // next directive did not receive it.
  EXPECT_NE(with.find("script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline';"), std::string::npos) << with;
}

// Checks the endpoint by its start and end, leaving the host open. The key is checked by length
// alone, so a different key of 152 characters would still pass here.
TEST(AppContext, UpdaterEntryAndUpdatesConfigured) {
  const AppContext c = Shipped();
  const auto updater = c.Facility("updater");
  ASSERT_TRUE(updater);
  const std::string endpoint = (*updater)["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"));
  const std::string key = (*updater)["pubkey"];
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ((*c.Facility("deep-link"))["desktop"]["schemes"], base::Json::array({"quillmere"}));
  // A name that was never configured must give nothing, not an empty object.
  EXPECT_FALSE(c.Facility("log"));
  EXPECT_TRUE(commands::bodies::UpdaterConfigured(c.facilities));
}

TEST(AppContext, IconSizes) {
  const AppContext c = Shipped();
  ASSERT_EQ(c.icons.size(), 3u);
  std::vector<unsigned> widths;
  for (const std::string& png : c.icons) {
    // The width is read from bytes 16 to 19, so a shorter file has to stop the test before the
    // indexing below.
    ASSERT_GT(png.size(), 24u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const auto* b = reinterpret_cast<const unsigned char*>(png.data());
    // A PNG has an 8-byte signature, then the header chunk's 4-byte length and 4-byte type, so the
    // width starts at byte 16, highest byte first. The bytes 0, 0, 1, 0 give 1 << 8 = 256.
    widths.push_back((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19]);
  }
  // Sorting first makes the check independent of the order in which the store lists the icons.
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<unsigned>{32, 128, 256}));
}

TEST(AppContext, VersionParse) {
  EXPECT_TRUE(ParseVersion("1.0.0"));
  EXPECT_EQ(ParseVersion("12.3.45")->minor, 3u);
  // The list covers too few parts, a fourth part, a letter, an empty part, a sign and a trailing
  // space; each must fail as a whole, with no partial version returned.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "1.0.x", "1..0", "-1.0.0", "1.0.0 "}) EXPECT_FALSE(ParseVersion(bad)) << bad;
}

}  // namespace
}  // namespace qm::shell::app
