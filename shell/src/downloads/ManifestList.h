// The installed download manifests: every <name>.manifest.json regular file
// (links followed) of the manifests folder whose name is a manifest name,
// sorted by name bytewise.
#pragma once

#include <string>
#include <vector>

#include "shell/base/Result.h"

namespace qm::shell::downloads {

struct ManifestFileEntry {
  std::string name;
  std::string path;
  bool operator==(const ManifestFileEntry&) const = default;
};

// The listing of ManifestsDir(); fails with "Failed to read manifest dir
// <dir>: <error>" or "Failed to read manifest dir entry: <error>".
base::Result<std::vector<ManifestFileEntry>> ListManifests();
base::Result<std::vector<ManifestFileEntry>> ListManifests(const std::string& dir);

}  // namespace qm::shell::downloads
