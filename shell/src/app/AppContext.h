// The application context: the fixed description of the shell that the
// window host needs before it opens the page (identity, the window "main",
// the page's security policy, the asset scope's first root, the facility
// configuration, the icon, the package record) and the page's file store.
// Built once at start; read-only afterwards.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app/Assets.h"
#include "shell/base/Json.h"

namespace qm::shell::app {

// The page's origin and the scheme of library files.
inline constexpr std::string_view kAppScheme = "quillmere-app";
inline constexpr std::string_view kAppOrigin = "quillmere-app://localhost";
inline constexpr std::string_view kAssetScheme = "quillmere-asset";
inline constexpr std::string_view kAssetOrigin = "quillmere-asset://localhost";
// The maker's web site root, the one address the page may open.
inline constexpr std::string_view kSiteRoot = "https://quillmere.app/";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Quillmere";
  int width = 1440, height = 900;          // inner size, logical pixels
  int min_width = 760, min_height = 600;   // minimum inner size
  bool decorations = false;
  bool visible = false;                    // created hidden
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, shadow = true;
  bool drag_drop = true;                   // files may be dropped onto the page
  bool zoom_hotkeys = false, incognito = false;
};

struct PackageInfo {
  std::string name = "Quillmere";
  std::string version;
  std::string authors = "Orvena";
  std::string description = "Quillmere desktop voice changer";
  std::string build_name = "quillmere-desk";
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name = "Quillmere";
  std::string main_binary_name = "Quillmere";
  std::string version;  // the build's one version (CMake)
  Version semver;
  std::string identifier = "com.orvena.quillmere";
  WindowConfig window;
  // The security policy's directives, in their configured order.
  std::vector<std::pair<std::string, std::string>> csp;
  // The asset scope's roots at start: the library's icon folder.
  std::vector<std::string> asset_scope;
  // One object per facility name ("deep-link", "updater").
  base::Json facilities = base::Json::object();
  PackageInfo package;
  // The default window icon: PNG files, smallest first.
  std::vector<std::string> icons;
  const AssetStore* assets = nullptr;

  // The facility's object, or nothing.
  std::optional<base::Json> Facility(std::string_view name) const;
};

// `library_dir`: the resources/library folder beside the executable.
AppContext BuildAppContext(const AssetStore& assets, const AssetStore& icons, const std::string& library_dir);

// "major.minor.patch" with decimal numbers; nothing otherwise.
std::optional<Version> ParseVersion(std::string_view text);

// The policy as served with an HTML document: the directives in order,
// "; "-separated; `script_hashes` are appended to script-src only.
std::string PolicyText(const AppContext& context, std::span<const std::string_view> script_hashes = {});

// The configuration copy the page carries (identity, window, policy,
// facilities, package); written by the build for the page's build.
base::Json ConfigJson(const AppContext& context);

}  // namespace qm::shell::app
