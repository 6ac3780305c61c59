// The signed self-updater behind the page's updater operations: check (the
// endpoint template filled with the system, the architecture and the
// running version; 204 is no update, 200 the update's JSON), download with
// progress (Started with the length, Progress per chunk, Finished) and the
// signature checked against the configured key, install (the package's tree
// swapped in beside the running one) and release. Control code: every
// operation blocks its caller; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Commands.h"

namespace qm::shell::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{30000};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // the minisign public key as configured
  std::string current_version;         // major.minor.patch
  std::string install_dir;             // the tree an installation replaces
  std::optional<std::string> ca_file;  // a PEM bundle instead of the system's
};

// The context's "updater" entry ({"endpoints": [...], "pubkey"}) with the
// running version and the tree; an error when either key is missing.
base::Result<UpdaterConfig> ConfigFromFacility(const base::Json& updater, std::string current_version,
                                               std::string install_dir);

// The folder of the running program (the tree an installation replaces);
// "" when the system cannot tell.
std::string RunningInstallTree();
// Removes the tree an installation replaced (`tree` + ".old"), if any: for
// the start after an update. Nothing for "" (an unknown tree).
void RemoveOldTree(const std::string& tree);

// The endpoint with its placeholders (also percent-encoded) filled in.
std::string FillEndpoint(std::string_view endpoint, std::string_view version);

struct UpdateInfo {
  std::uint32_t rid = 0;  // names the update in later operations
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;
  base::Json raw;  // the server's JSON
};

// {"rid", "version", "currentVersion", "date", "body", "rawJson"}.
base::Json UpdateJson(const UpdateInfo& update);

// {"event": "Started", "data": {"contentLength": n|null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
using ProgressSink = std::function<void(const base::Json& message)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  // The newest update above the running version, or none; the endpoints in
  // order until one answers. A found update replaces (releases) the ones
  // found before.
  base::Result<std::optional<UpdateInfo>> Check(std::chrono::milliseconds timeout = kDefaultCheckTimeout);
  // Fetches the package and checks its signature; kept for Install.
  base::Status Download(std::uint32_t rid, const ProgressSink& progress,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Installs the downloaded package: "The update has not been downloaded"
  // before a download.
  base::Status Install(std::uint32_t rid);
  // Forgets the update and its package.
  void Release(std::uint32_t rid);

 private:
  struct Pending {
    UpdateInfo info;
    std::optional<std::string> package;  // verified bytes
  };
  base::Result<std::optional<UpdateInfo>> CheckOne(const std::string& url, std::chrono::milliseconds timeout);

  UpdaterConfig config_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Pending> pending_;
};

// The page's facility operations (updater.check {timeout?},
// updater.download {rid, channel, timeout?}, updater.install {rid},
// updater.downloadAndInstall {rid, channel, timeout?}), for
// HostOptions::facilities. `page` gives the senders of the calling page's
// channels. Each runs its work on a thread of its own and, while it waits,
// keeps GLib's default main context going, so that progress reaches the
// page while the download runs.
using FacilityExecutor = std::function<base::Result<base::Json>(const base::Json& args)>;
std::map<std::string, FacilityExecutor, std::less<>> UpdaterFacilities(std::shared_ptr<Updater> updater,
                                                                       std::shared_ptr<services::Page> page);

}  // namespace qm::shell::updater
