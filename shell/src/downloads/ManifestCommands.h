// The manifest commands of the page: load_download_manifest answers one
// manifest, download_manifest_item downloads one of its items through the
// download task. And the shell's download service (the running-download
// registry and the manifest listing) for the other commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/downloads/Manifest.h"
#include "shell/services/Commands.h"
#include "shell/services/Downloads.h"

namespace qm::shell::downloads {

struct ManifestCommandPlaces {
  std::string manifests_dir = ManifestsDir();
  // The application cache folder (downloads go below its "downloads").
  std::function<base::Result<std::string>()> cache_dir;  // empty: paths::AppCacheDir()
};

// {"version","baseUrl","items":[{"id",...,"sourceKind"}]}.
base::Json ManifestJson(const DownloadManifest& manifest);
// The url, then the backup URL when it differs from it apart from ASCII case.
std::vector<std::string> ItemSources(const ManifestItem& item);

services::CommandBody LoadDownloadManifestBody(ManifestCommandPlaces places = {});
services::CommandBody DownloadManifestItemBody(ManifestCommandPlaces places = {});
// Binds both bodies into `table`.
void BindManifestCommands(services::CommandTable& table, const ManifestCommandPlaces& places = {});

class DownloadService final : public services::Downloads {
 public:
  explicit DownloadService(std::string manifests_dir = ManifestsDir()) : manifests_dir_(std::move(manifests_dir)) {}
  std::vector<services::DownloadCancelResult> CancelAiDownloads() override;
  bool CancelDownload(std::string_view item_id) override;
  base::Result<std::vector<services::ManifestEntry>> ListManifests() override;

 private:
  std::string manifests_dir_;
};

// The process-wide service over ManifestsDir(): what the program puts in
// its services bundle.
services::Downloads& ShellDownloads();

}  // namespace qm::shell::downloads
