// The allow table of window "main".
#include <gtest/gtest.h>

#include "shell/app/AppContext.h"
#include "shell/app/Permissions.h"

namespace qm::shell::app {
namespace {

// The second Caller field is true here and false for the refused "main" caller in the next test,
// so both label and flag have to match.
TEST(Permissions, MainWindowFromItsOrigin) {
  const Caller main{"main", true};
  const base::Json none = base::Json::object();
  for (const char* op : {"window.minimize", "window.toggleMaximize", "window.close", "window.startDragging",
                         "window.isMaximized", "window.onResized", "globalShortcut.register",
                         "globalShortcut.unregister", "updater.check", "updater.download", "updater.install",
                         "updater.downloadAndInstall"}) {
    // The arguments are an empty object, so these operations are granted by name alone.
    EXPECT_TRUE(DecideFacilityCall(MainAllowTable(), op, main, none).ok()) << op;
  }
  // Close neighbours of granted names are included: "globalShortcut.register" passes above while
  // "globalShortcut.isRegistered" does not, so a grant covers one operation and not its whole
  // group.
  for (const char* op : {"window.show", "window.setFocus", "window.hide", "window.setSize", "window.setTitle",
                         "window.create", "globalShortcut.isRegistered", "globalShortcut.unregisterAll",
                         "opener.revealItemInDir", "opener.openPath", "deepLink.getCurrent", "log.log",
                         "path.join", "event.emit", "app.version", "start_engine"}) {
    const auto decided = DecideFacilityCall(MainAllowTable(), op, main, none);
    // Stops the test on a wrongly granted call, before error() is read from a result that holds
    // none.
    ASSERT_FALSE(decided.ok()) << op;
    EXPECT_EQ(decided.error(), AccessError(op));
  }
}

TEST(Permissions, OtherWindowsAndOriginsAreRefused) {
  const base::Json none = base::Json::object();
  // "mainx" would pass if the label were compared by prefix.
  for (const Caller& caller : {Caller{"main", false}, Caller{"other", true}, Caller{"mainx", true}}) {
    EXPECT_EQ(DecideFacilityCall(MainAllowTable(), "window.minimize", caller, none).error(), "window.minimize not allowed");
    // The next test grants this same URL to the main window, so the refusal here comes from the
    // caller and not from the URL.
    EXPECT_FALSE(DecideFacilityCall(MainAllowTable(), "opener.openUrl", caller, {{"url", kSiteRoot}}).ok());
  }
}

TEST(Permissions, OpenerScopeIsTheSiteRootExactly) {
  const Caller main{"main", true};
  EXPECT_TRUE(DecideFacilityCall(MainAllowTable(), "opener.openUrl", main, {{"url", kSiteRoot}}).ok());
  // Each entry differs from the root in one respect: a longer path, no final slash, another host,
  // another scheme, or an added query.
  for (const char* url : {"https://quillmere.app/help", "https://quillmere.app", "https://other.example/",
                          "http://quillmere.app/", "https://quillmere.app/?a=1"}) {
    const auto decided = DecideFacilityCall(MainAllowTable(), "opener.openUrl", main, {{"url", url}});
    ASSERT_FALSE(decided.ok()) << url;
    // A refused URL is named in the message, unlike the operation name in the other refusals.
    EXPECT_EQ(decided.error(), std::string("Not allowed to open url ") + url);
  }
  // A call without a url member must be refused, not treated as unrestricted.
  EXPECT_FALSE(DecideFacilityCall(MainAllowTable(), "opener.openUrl", main, base::Json::object()).ok());
}

}  // namespace
}  // namespace qm::shell::app
