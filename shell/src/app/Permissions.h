// Which facility operations the page may call. Shell commands need no
// permission (the dispatcher alone decides whether a name is known); a
// facility operation runs only when the allow table grants it to the calling
// window ("main") for content of the application's own origin. Everything
// not in the table is refused with the access error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::app {

struct Grant {
  bool local_only = true;        // the application's own origin only
  std::string window = "main";   // the window label it is granted to
  // The opener's scope: the one address it may open.
  std::optional<std::string> url_scope;
};

// Operation name ("window.close", "opener.openUrl", ...) to its grants.
using AllowTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// The grants of window "main": window close, minimize, startDragging,
// toggleMaximize, isMaximized and onResized (the resize notice); the
// opener's openUrl for the site root; the updater's check, download, install
// and downloadAndInstall; globalShortcut register and unregister.
const AllowTable& MainAllowTable();

struct Caller {
  std::string window;  // the calling window's label
  bool local = false;  // the page shows the application's origin
};

// "<op> not allowed": the access error.
std::string AccessError(std::string_view op);

// Done when `op` may run for `caller` with `args`; the access error, or for
// the opener the scope error ("Not allowed to open url <url>"), otherwise.
base::Status DecideFacilityCall(const AllowTable& table, std::string_view op, const Caller& caller,
                                const base::Json& args);

}  // namespace qm::shell::app
