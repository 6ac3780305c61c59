// Records that cross subsystems, and their compact JSON forms (members in the
// order written here; see shell/base/Json.h for the text rules).
#pragma once

#include <string>
#include <vector>

#include "shell/base/Json.h"

namespace qm::shell::services {

// A row of featured AI voices.
struct FeaturedRow {
  std::string id;
  std::string title;
  std::vector<std::string> keys;
};

// An audio device as the engine lists it.
struct DeviceEntry {
  std::string id;
  std::string name;
};

struct DownloadCancelResult {
  std::string id;
  bool cancelled = false;
};

enum class AiMode { Auto, Performance, Quality };

base::Json ToJson(const FeaturedRow& row);       // {"id","title","keys"}
base::Json ToJson(const std::vector<FeaturedRow>& rows);
base::Json ToJson(const DeviceEntry& device);    // {"id","name"}
base::Json ToJson(const DownloadCancelResult& result);  // {"id","cancelled"}
// "quality" for the quality mode, "performance" for every other.
base::Json ToJson(AiMode mode);
// The member "devices" of a device-list reply, added to `reply`.
void AddDevices(base::Json& reply, const std::vector<DeviceEntry>& devices);

}  // namespace qm::shell::services
