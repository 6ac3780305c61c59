// The download manager's task registry and the download manifests.
#pragma once

#include <string_view>
#include <vector>

#include "shell/base/Result.h"

#include "shell/services/Records.h"

namespace qm::shell::services {

class Downloads {
 public:
  virtual ~Downloads() = default;
  // Sets the cancel flag of every running download whose id begins "ai.".
  virtual std::vector<DownloadCancelResult> CancelAiDownloads() = 0;
  // Sets the cancel flag of the running download `item_id` (compared
  // exactly); false when none runs under that id, no download was ever
  // registered or the registry's lock is poisoned.
  virtual bool CancelDownload(std::string_view item_id) {
    (void)item_id;
    return false;
  }
  // The manifests of the manifests folder, sorted by name; the error is the
  // listing's sentence. Blocking file work.
  virtual base::Result<std::vector<ManifestEntry>> ListManifests() { return std::vector<ManifestEntry>{}; }
};

}  // namespace qm::shell::services
