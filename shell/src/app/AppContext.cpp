/*
 * Assembles the shell's start-up description from build constants, a fixed policy list and two
 * embedded stores, then renders parts of it for others. BuildAppContext comes first: it checks the
 * version, fills the policy, facilities and icons, and keeps a pointer to the page store.
 * PolicyText and ConfigJson then read the finished context without changing it. Both walk the same
 * directive list, so an edit there reaches the served policy and the configuration copy alike.
 */
#include "shell/app/AppContext.h"

#include <charconv>
#include <stdexcept>

#include "shell/logging/Log.h"

#ifndef QM_APP_VERSION
#error "QM_APP_VERSION comes from the build"
#endif

namespace qm::shell::app {
namespace {

// The update server and the update-signing public key (minisign, Ed25519):
// the base64 text of its two-line key file. The secret key is not kept here.
constexpr std::string_view kUpdateEndpoint =
    "https://updates.quillmere.app/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEU1NUY1QzA5NEQ5N0IwQTgKUldTb3NKZE5DVnhmNWRkcjRNeVFCRXJy"
    "NHl2dk9NSVVHdGhwcDJveEJwN1VXZnJMWnNRU214ekgK";

}  // namespace

// Walks the text once with `at`, taking three numbers with a dot before the second and third.
// "12.3.45" gives 12, 3 and 45; "1.0" fails at the missing second dot.
std::optional<Version> ParseVersion(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // Demanding a digit here rejects an empty part, as in "1..0", as well as signs and spaces.
    if (at == end || *at < '0' || *at > '9') return std::nullopt;
    const auto [next, ec] = std::from_chars(at, end, *parts[i]);
    // A number too large for unsigned ends here as a range error instead of wrapping.
    if (ec != std::errc()) return std::nullopt;
    at = next;
  }
  // Anything left after the third number, such as ".0" or a space, makes the whole text invalid.
  if (at != end) return std::nullopt;
  return v;
}

std::optional<base::Json> AppContext::Facility(std::string_view name) const {
  const auto found = facilities.find(std::string(name));
  if (found == facilities.end()) return std::nullopt;
  return *found;
}

// A malformed version stops the start with an exception, while missing icons only cause a warning.
AppContext BuildAppContext(const AssetStore& assets, const AssetStore& icons, const std::string& library_dir) {
  AppContext c;
  c.version = QM_APP_VERSION;
  const auto parsed = ParseVersion(c.version);
  if (!parsed) throw std::runtime_error("the application version " + c.version + " is not major.minor.patch");
  c.semver = *parsed;
  c.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' " + std::string(kAssetScheme) + ": data: blob: https:"},
      {"media-src", "'self' " + std::string(kAssetScheme) + ": blob: https:"},
      {"font-src", "'self' data:"},
      {"connect-src", "'self'"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  };
  c.asset_scope = {library_dir + "/icon"};
  c.facilities["deep-link"] = {{"desktop", {{"schemes", {"quillmere"}}}}};
  c.facilities["updater"] = {{"endpoints", {kUpdateEndpoint}}, {"pubkey", kUpdatePublicKey}};
  for (const AssetEntry& icon : icons.files) {
    // An icon that fails to decompress is skipped, so the list can be shorter than the store.
    auto png = GetAsset(icons, icon.path);
    if (png) c.icons.push_back(std::move(*png));
  }
  if (c.icons.empty()) logging::Log(logging::Level::Warn, logging::kShellTarget, "The default window icon could not be loaded");
  c.package.version = c.version;
  // Only the address is kept, so the page store must outlive the context and its copies.
  c.assets = &assets;
  return c;
}

std::string PolicyText(const AppContext& context, std::span<const std::string_view> script_hashes) {
  std::string text;
  for (const auto& [directive, sources] : context.csp) {
    if (!text.empty()) text += "; ";
    text += directive;
    text += ' ';
    text += sources;
    // Hashes follow the configured sources: "script-src 'self'" with one hash becomes "script-src
    // 'self' 'sha256-...'".
    if (directive == "script-src") {
      for (std::string_view hash : script_hashes) {
        text += ' ';
        text += hash;
      }
    }
  }
  return text;
}

// The asset scope pattern below is a literal, not derived from asset_scope, so a change of the
// icon folder has to be made in both places.
base::Json ConfigJson(const AppContext& c) {
  base::Json csp = base::Json::object();
  for (const auto& [directive, sources] : c.csp) csp[directive] = sources;
  const WindowConfig& w = c.window;
  return {
      {"productName", c.product_name},
      {"mainBinaryName", c.main_binary_name},
      {"version", c.version},
      {"identifier", c.identifier},
      {"app",
       {{"windows",
         {{{"label", w.label}, {"url", w.url}, {"title", w.title}, {"width", w.width}, {"height", w.height},
           {"minWidth", w.min_width}, {"minHeight", w.min_height}, {"decorations", w.decorations},
           {"visible", w.visible}, {"dragDropEnabled", w.drag_drop}}}},
        {"security", {{"csp", csp}, {"assetProtocol", {{"enable", true}, {"scope", {"$RESOURCE/resources/library/icon/**"}}}}}}}},
      {"plugins", c.facilities},
      {"package",
       {{"name", c.package.name}, {"version", c.package.version}, {"authors", c.package.authors},
        {"description", c.package.description}, {"buildName", c.package.build_name}}},
  };
}

}  // namespace qm::shell::app
