/*
 * Decides facility calls by looking up the operation's grants and testing each against the caller.
 * MainAllowTable supplies the standard table, and an operation without an entry is refused.
 */
#include "shell/app/Permissions.h"

#include "shell/app/AppContext.h"

namespace qm::shell::app {

const AllowTable& MainAllowTable() {
  // Built on the first call and deliberately never deleted, so the reference stays valid until the
  // process ends.
  static const AllowTable* table = [] {
    auto* t = new AllowTable;
    for (const char* op : {"window.close", "window.minimize", "window.startDragging", "window.toggleMaximize",
                           "window.isMaximized", "window.onResized", "updater.check", "updater.download",
                           "updater.install", "updater.downloadAndInstall", "globalShortcut.register",
                           "globalShortcut.unregister"}) {
      (*t)[op].push_back(Grant{});
    }
    (*t)["opener.openUrl"].push_back(Grant{true, "main", std::string(kSiteRoot)});
    return t;
  }();
  return *table;
}

std::string AccessError(std::string_view op) { return std::string(op) + " not allowed"; }

base::Status DecideFacilityCall(const AllowTable& table, std::string_view op, const Caller& caller,
                                const base::Json& args) {
  const auto found = table.find(op);
  if (found == table.end()) return base::Fail(AccessError(op));
  std::optional<std::string> url;
  if (args.is_object()) {
    const auto u = args.find("url");
    // A missing or non-string "url" leaves this empty, which can never satisfy a grant with a
    // scope.
    if (u != args.end() && u->is_string()) url = u->get<std::string>();
  }
  // Tells the two refusals apart: no grant fits the caller, or one fits but its scope does not.
  bool matched = false;
  for (const Grant& grant : found->second) {
    if (grant.local_only && !caller.local) continue;
    if (grant.window != caller.window) continue;
    matched = true;
    if (!grant.url_scope || (url && *url == *grant.url_scope)) return base::Done{};
  }
  if (!matched) return base::Fail(AccessError(op));
  return base::Fail("Not allowed to open url " + url.value_or(""));
}

}  // namespace qm::shell::app
