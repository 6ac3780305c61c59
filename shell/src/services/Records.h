// Records that cross subsystems, and their compact JSON forms (members in the
// order written here; see shell/base/Json.h for the text rules).
#pragma once

#include <cstdint>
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

// The answer of a command whose outcome is that of one engine call.
struct EngineResult {
  std::string endpoint;
  std::uint64_t code = 0;
};

// A download manifest of the manifests folder.
struct ManifestEntry {
  std::string name;  // the file name without ".manifest.json"
  std::string path;  // the file's full path
};

// The answer of the event-stream start; exactly one of the two is true.
struct EventStreamStart {
  bool started = false;
  bool already_running = false;
};

base::Json ToJson(const FeaturedRow& row);       // {"id","title","keys"}
base::Json ToJson(const std::vector<FeaturedRow>& rows);
base::Json ToJson(const DeviceEntry& device);    // {"id","name"}
base::Json ToJson(const DownloadCancelResult& result);  // {"id","cancelled"}
// "quality" for the quality mode, "performance" for every other.
base::Json ToJson(AiMode mode);
base::Json ToJson(const EngineResult& result);    // {"endpoint","code","codeText"}
base::Json ToJson(const ManifestEntry& entry);    // {"name","path"}
base::Json ToJson(const EventStreamStart& start); // {"started","alreadyRunning"}
// A 32-bit float as a JSON number: the double nearest to its shortest
// decimal form, which the reply writer prints as that form again (37.5,
// 100.0, 0.1); non-finite as null.
base::Json F32Json(float value);
// The member "devices" of a device-list reply, added to `reply`.
void AddDevices(base::Json& reply, const std::vector<DeviceEntry>& devices);

}  // namespace qm::shell::services
