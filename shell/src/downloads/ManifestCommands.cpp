/*
 * Connects manifests to the page's commands and to the shell's download service. Loading parses a
 * manifest on the blocking pool and turns it into JSON. Downloading parses the manifest, picks an
 * item by id, works out its target below the cache folder and hands a DownloadItem to
 * RunDownloadTask. DownloadService passes cancelling and listing on to the running-download
 * functions and the manifest folder.
 */
#include "shell/downloads/ManifestCommands.h"

#include "shell/base/TaskPool.h"
#include "shell/commands/Table.h"
#include "shell/downloads/ManifestList.h"
#include "shell/downloads/Task.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppFolders.h"

namespace qm::shell::downloads {
namespace {

using base::Json;

// An absent text becomes JSON null, so the key is still present in the answer.
Json OptionalText(const std::optional<std::string>& text) { return text ? base::JsonText(*text) : Json(nullptr); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

base::Result<std::string> ResolveCacheDir(const ManifestCommandPlaces& places) {
  // A supplied function takes precedence over the application folder, and its error is passed on
  // as it is.
  if (places.cache_dir) return places.cache_dir();
  auto dir = paths::AppCacheDir();
  if (!dir) return base::Fail("unknown path");
  return *dir;
}

// Turns the manifest's "empty means none" into the absent digest that the digest check skips.
// Without it the item would carry an expected digest with no text.
std::optional<std::string> NonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

base::Result<DownloadResult> DownloadItemOf(const ManifestCommandPlaces& places, const std::optional<std::string>& name,
                                            const std::string& item_id, services::AppHandle& app) {
  auto manifest = ParseManifest(name, places.manifests_dir);
  if (!manifest) return base::Fail(manifest.error());
  const ManifestItem* found = nullptr;
  for (const auto& item : manifest.value().items) {
    // Ids are compared exactly, and with duplicate ids the first item in the file wins.
    if (item.id == item_id) {
      found = &item;
      break;
    }
  }
  if (!found) return base::Fail("Manifest item not found: " + item_id);
  // Copied because `found` points into the manifest, which the next line replaces; `found` must
  // not be used after that.
  ManifestItem item = *found;
  manifest = base::Fail("");  // the rest of the manifest is released
  auto cache = ResolveCacheDir(places);
  if (!cache) return base::Fail("Failed to resolve app cache dir: " + cache.error());
  // Joined from the item's raw local path, so this is where the path rules are applied to the real
  // target. "packs/a.zip" ends up at <cache>/downloads/packs/a.zip.
  auto target = JoinRelativePath(cache.value() + "/downloads", item.local_path);
  if (!target) return base::Fail(target.error());
  if (item.unpack_rule != "none" && item.unpack_rule != "zip") {
    return base::Fail("Unsupported unpack rule: " + item.unpack_rule);
  }
  // Filled by position, so the values must follow the field order of DownloadItem: id, sources,
  // target, sha256, md5, size, unpack.
  DownloadItem download{item.id,          ItemSources(item), target.value(),           NonEmpty(item.sha256),
                        NonEmpty(item.md5), item.size,       item.unpack_rule == "zip"};
  return RunDownloadTask(std::move(download), app);
}

}  // namespace

Json ManifestJson(const DownloadManifest& manifest) {
  Json items = Json::array();
  for (const auto& item : manifest.items) {
    Json row = Json::object();
    row["id"] = base::JsonText(item.id);
    row["name"] = base::JsonText(item.name);
    row["type"] = base::JsonText(item.type);
    row["url"] = base::JsonText(item.url);
    row["backupUrl"] = OptionalText(item.backup_url);
    row["size"] = item.size;
    row["sha256"] = base::JsonText(item.sha256);
    row["md5"] = base::JsonText(item.md5);
    row["localPath"] = base::JsonText(item.local_path);
    row["unpackRule"] = base::JsonText(item.unpack_rule);
    row["appMode"] = item.app_mode;
    row["group"] = base::JsonText(item.group);
    row["groupId"] = OptionalText(item.group_id);
    row["sourceKind"] = base::JsonText(item.source_kind);
    items.push_back(std::move(row));
  }
  Json out = Json::object();
  out["version"] = manifest.version;
  out["baseUrl"] = OptionalText(manifest.base_url);
  out["items"] = std::move(items);
  return out;
}

std::vector<std::string> ItemSources(const ManifestItem& item) {
  std::vector<std::string> sources{item.url};
  if (item.backup_url && !EqualsAsciiNoCase(*item.backup_url, item.url)) sources.push_back(*item.backup_url);
  return sources;
}

// The body owns its copy of `places`, as it can run long after this function has returned.
services::CommandBody LoadDownloadManifestBody(ManifestCommandPlaces places) {
  return [places = std::move(places)](const services::CommandCall& call) -> base::Result<Json> {
    auto name = call.args.Optional<std::string>(0);
    // The step captures the body's locals by reference. That holds only because job.get() waits
    // for it before they go out of scope; without the wait they would have to be captured by
    // value.
    auto job = base::BlockingPool().Spawn([&] { return ParseManifest(name, places.manifests_dir); });
    auto manifest = job.get();
    if (!manifest) return base::Fail(manifest.error());
    return ManifestJson(manifest.value());
  };
}

services::CommandBody DownloadManifestItemBody(ManifestCommandPlaces places) {
  return [places = std::move(places)](const services::CommandCall& call) -> base::Result<Json> {
    auto name = call.args.Optional<std::string>(0);
    // Argument 0 is the optional manifest name and argument 1 the item id, in the order the page
    // must send them.
    const std::string& item_id = call.args.Get<std::string>(1);
    auto result = DownloadItemOf(places, name, item_id, call.app);
    if (!result) {
      // The failure is logged here and also returned with the same text, so the page sees the
      // reason too.
      logging::Log(logging::Level::Warn, logging::kShellTarget, "download {} failed: {}", item_id, result.error());
      return base::Fail(result.error());
    }
    return DownloadResultJson(result.value());
  };
}

void BindManifestCommands(services::CommandTable& table, const ManifestCommandPlaces& places) {
  commands::BindCommand(table, "load_download_manifest", LoadDownloadManifestBody(places));
  commands::BindCommand(table, "download_manifest_item", DownloadManifestItemBody(places));
}

std::vector<services::DownloadCancelResult> DownloadService::CancelAiDownloads() {
  std::vector<services::DownloadCancelResult> out;
  // One entry for each id the registry hands back, marked true; no match gives an empty list.
  for (auto& id : CancelActiveDownloads("ai.")) out.push_back({std::move(id), true});
  return out;
}

bool DownloadService::CancelDownload(std::string_view item_id) { return CancelActiveDownload(item_id); }

base::Result<std::vector<services::ManifestEntry>> DownloadService::ListManifests() {
  auto listed = downloads::ListManifests(manifests_dir_);
  if (!listed) return base::Fail(listed.error());
  std::vector<services::ManifestEntry> out;
  // The entries are moved out of `listed`, which is not used again.
  for (auto& entry : listed.value()) out.push_back({std::move(entry.name), std::move(entry.path)});
  return out;
}

services::Downloads& ShellDownloads() {
  // Built on the first call, which also fixes the manifest folder for the rest of the process.
  // Later calls return the same object, so callers hold a reference and do not own it.
  static DownloadService service;
  return service;
}

}  // namespace qm::shell::downloads
