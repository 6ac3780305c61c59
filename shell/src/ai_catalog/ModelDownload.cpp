/*
 * Downloads the model files of one catalog voice and reports the outcome as usage events and a
 * JSON reply. DownloadAiVoice records the start, takes the voice's lock, looks the voice up and
 * hands it to VoiceDownload, whose Run picks URLs and targets by model type and whose Fetch passes
 * each file to the download task and adds up the results. The first failure ends the run, and its
 * text travels back unchanged to be logged, recorded and returned.
 */
#include "shell/ai_catalog/ModelDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/ai_catalog/Catalog.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/base/Clock.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/downloads/Task.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::ai_catalog {
namespace {

using base::Json;

constexpr const char* kB2Suffixes[] = {".json", ".a", ".b", ".c", ".d", ".e"};

// One lock per voice id, alive while a call holds it.
std::shared_ptr<std::mutex> VoiceLock(const std::string& voice_id) {
  // Guards the map alone and is held briefly; the voice's own mutex is locked by the caller after
  // this returns, so a long download doesn't block other voices.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> hold(guard);
  for (auto it = locks.begin(); it != locks.end();) {
    // Drops locks no call holds any more, so the map doesn't grow with each voice ever asked for.
    // This voice's entry is left for the lookup below, which reuses or replaces it.
    it = (it->second.expired() && it->first != voice_id) ? locks.erase(it) : std::next(it);
  }
  // lock() yields null for a new or an expired entry. While a call holds or waits for the mutex,
  // its shared_ptr keeps it alive, so later calls get the same one.
  std::shared_ptr<std::mutex> lock = locks[voice_id].lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    locks[voice_id] = lock;
  }
  return lock;
}

bool ContainsOnnx(std::string_view url) { return base::AsciiLower(url).find(".onnx") != std::string::npos; }

base::Status RemoveStale(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is removed even if its target is gone. A
  // path it can't find needs no removal, as on a first install.
  if (::lstat(path.c_str(), &st) != 0) return base::Done{};
  if (::unlink(path.c_str()) != 0) {
    return base::Fail("Failed to remove stale B2 file " + base::ToValidUtf8(path) + ": " + base::OsErrorText(errno));
  }
  return base::Done{};
}

struct Fetched {
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  std::string model_path;
};

class VoiceDownload {
 public:
  VoiceDownload(const std::string& voice_id, services::AppHandle& app) : voice_id_(voice_id), app_(app) {}

  base::Status Fetch(const std::string& kind, const std::string& url, const std::string& target) {
    auto result = DownloadAiModelFile("ai." + voice_id_ + "." + kind, url, target, app_);
    if (!result) return base::Fail(result.error());
    fetched_.paths.push_back(result.value().path);
    fetched_.bytes += result.value().bytes;
    // Overwritten by each file, so it ends as the last one fetched; Run must therefore fetch the
    // model last.
    fetched_.model_path = result.value().path;
    return base::Done{};
  }

  base::Status Run(const AiCatalogVoice& voice, std::int32_t type) {
    if (type < 2 || type > 4) {
      return base::Fail("Unsupported AI model type " + std::to_string(type) +
                        "; expected 2 (VVC), 3 (QRTVC), or 4 (B2)");
    }
    // The record keeps a name only when it is one plain file-name component.
    if (voice.model_file.empty()) return base::Fail("AI voice " + voice_id_ + " has no usable model file name");
    const auto models = paths::AiVoiceDirs(voice.model_file, AiInstallDir());
    switch (type) {
      case 2: {
        auto url = RequireCatalogUrl(voice_id_, voice.model_onnx_url, "model_onnx_url");
        if (!url) return base::Fail(url.error());
        return Fetch("vvc.model", url.value(), models[0]);
      }
      case 3: {
        auto url = RequireCatalogUrl(voice_id_, voice.model_qrtvc_url, "model_qrtvc_url");
        if (!url) return base::Fail(url.error());
        auto json_url = ReplaceOnnxSuffix(url.value(), ".json");
        if (!json_url) return base::Fail(json_url.error());
        if (auto s = Fetch("qrtvc.json", json_url.value(), paths::PathWithSuffix(models[1], ".json")); !s) return s;
        return Fetch("qrtvc.model", url.value(), models[1]);
      }
      default: {  // 4
        auto url = RequireCatalogUrl(voice_id_, voice.model_b2_url, "model_b2_url");
        if (!url) return base::Fail(url.error());
        // A URL with no .onnx gets one, so the replacements below have something to replace:
        // dir/v1 becomes dir/v1.onnx and its companions dir/v1.json, dir/v1.a and so on.
        const std::string base_url = ContainsOnnx(url.value()) ? url.value() : url.value() + ".onnx";
        // The old files go before the first download, the model first, so a run that breaks off
        // can't leave an old model beside new companions.
        if (auto s = RemoveStale(models[2]); !s) return s;
        for (const char* suffix : kB2Suffixes) {
          if (auto s = RemoveStale(paths::PathWithSuffix(models[2], suffix)); !s) return s;
        }
        for (const char* suffix : kB2Suffixes) {
          auto companion = ReplaceOnnxSuffix(base_url, suffix);
          if (!companion) return base::Fail(companion.error());
          auto s = Fetch(std::string("b2.") + (suffix + 1), companion.value(), paths::PathWithSuffix(models[2], suffix));
          if (!s) return s;
        }
        return Fetch("b2.model", base_url, models[2]);
      }
    }
  }

  const Fetched& fetched() const { return fetched_; }

 private:
  // A reference: the id passed to the constructor must outlive this object.
  const std::string& voice_id_;
  services::AppHandle& app_;
  Fetched fetched_;
};

}  // namespace

base::Result<std::string> RequireCatalogUrl(std::string_view voice_id, const std::optional<std::string>& value,
                                            std::string_view field) {
  if (value && !value->empty()) return *value;
  return base::Fail("AI voice " + std::string(voice_id) + " has no " + std::string(field) +
                    "; refresh the online catalog first");
}

base::Result<std::string> ReplaceOnnxSuffix(std::string_view url, std::string_view suffix) {
  // The position found in the lowercased copy is used on the original, which works because
  // lowering ASCII letters keeps the length. With .json, m/V.ONNX?x=1 becomes m/V.json?x=1.
  const auto at = base::AsciiLower(url).find(".onnx");
  if (at == std::string::npos) return base::Fail("AI model URL has no .onnx suffix to replace: " + std::string(url));
  return std::string(url.substr(0, at)) + std::string(suffix) + std::string(url.substr(at + 5));
}

base::Result<downloads::DownloadResult> DownloadAiModelFile(std::string id, std::string url, std::string target,
                                                            services::AppHandle& app) {
  downloads::DownloadItem item;
  item.id = std::move(id);
  item.sources = {std::move(url)};
  item.target = std::move(target);
  return downloads::RunDownloadTask(std::move(item), app);
}

base::Result<Json> DownloadAiVoice(const std::string& voice_id, std::optional<std::int32_t> model_type,
                                   services::AppHandle& app, services::UsageRecorder& usage) {
  const auto cache_dir = AiCacheDir();
  // Taken before the lock, so duration_ms includes any wait for another download of the same
  // voice.
  const base::Instant start = base::GetClock().Now();
  // Usage events keep a missing type apart as -1, while the download and the reply use the default
  // of 2.
  const std::int64_t event_type = model_type ? *model_type : -1;
  Json start_properties = Json::object();
  start_properties["voice_id"] = voice_id;
  start_properties["model_type"] = event_type;
  usage.TrackEvent("ai_download_start", start_properties);

  const std::int32_t type = model_type.value_or(2);
  VoiceDownload download(voice_id, app);
  base::Status status = base::Done{};
  {
    // A later type-4 call would otherwise remove files an earlier one fetched.
    const auto lock = VoiceLock(voice_id);
    // Released before lock, which is declared earlier and keeps the mutex alive until then.
    std::lock_guard<std::mutex> hold(*lock);
    auto voice = FindCatalogVoice(cache_dir, voice_id);
    status = voice ? download.Run(voice.value(), type) : base::Status(base::Fail(voice.error()));
  }
  if (!status) {
    const std::string& error = status.error();
    logging::Log(logging::Level::Warn, logging::kShellTarget, "AI voice {} (model type {}) download failed: {}", voice_id,
                 model_type ? "Some(" + std::to_string(*model_type) + ")" : std::string("None"), error);
    Json properties = Json::object();
    properties["voice_id"] = voice_id;
    properties["model_type"] = event_type;
    // A prefix test on the error text; it works because Fetch and Run pass the task's error on
    // with nothing put before it.
    properties["reason"] = error.rfind("Download cancelled", 0) == 0 ? "cancelled" : "error";
    properties["error"] = error;
    usage.TrackEvent("ai_download_failure", properties);
    return base::Fail(error);
  }
  const Fetched& fetched = download.fetched();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::GetClock().Now() - start);
  Json properties = Json::object();
  properties["voice_id"] = voice_id;
  properties["model_type"] = event_type;
  properties["bytes"] = fetched.bytes;
  properties["duration_ms"] = static_cast<std::uint64_t>(elapsed.count());
  usage.TrackEvent("ai_download_success", properties);

  Json reply = Json::object();
  reply["voiceId"] = voice_id;
  reply["modelType"] = type;
  reply["modelPath"] = fetched.model_path;
  reply["modelBytes"] = fetched.bytes;
  reply["downloadedFiles"] = fetched.paths;
  return reply;
}

}  // namespace qm::shell::ai_catalog
