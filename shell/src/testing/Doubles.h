// Recording doubles of the shell's neighbours (shell/services/): each call is
// written to a CallLog as one text ("TrackEvent app_start {...}"), and the
// answers are fields a test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/services/Commands.h"
#include "shell/services/EventReader.h"
#include "shell/services/Services.h"

namespace qm::shell::testing {

class CallLog {
 public:
  void Add(std::string call);
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingAppHandle final : public services::AppHandle {
 public:
  void Emit(std::string_view event, const base::Json& payload) override;
  void ShowMain() override;
  void HideMain() override;
  std::optional<base::Json> PluginSettings() const override;
  base::Status OpenPath(const std::string& path) override;  // "OpenPath <path>"
  CallLog log;
  std::optional<base::Json> plugin_settings;
  base::Status open_answer = base::Done{};
};

class RecordingUsage final : public services::UsageRecorder {
 public:
  void TrackEvent(std::string_view name, const base::Json& properties) override;
  CallLog log;
};

class RecordingTelemetry final : public services::TelemetryStore {
 public:
  base::Status Init(std::string_view component) override;
  base::Status RecordInstall(std::string_view version, std::string_view previous_version) override;
  base::Status RecordUninstall() override;               // "RecordUninstall"
  base::Status DeliverInstallerEvents() override;        // "DeliverInstallerEvents"
  base::Status RecordAppStart() override;                // "RecordAppStart"
  bool HasUploadEndpoint() const override;
  bool MakeProcessWide() override;                       // "MakeProcessWide"
  void SpawnUploader() override;
  bool Initialised() const override;
  base::Result<bool> ReadEnabled() override;  // "ReadEnabled"
  CallLog log;
  base::Status init_answer = base::Done{};
  base::Status record_answer = base::Done{};  // RecordInstall, RecordUninstall, RecordAppStart
  base::Status deliver_answer = base::Done{};
  bool upload_endpoint = false;
  // MakeProcessWide succeeds once, and sets `initialised`.
  bool initialised = false;
  base::Result<bool> stored_enabled = base::Fail("store.json: No such file or directory");
};

class RecordingAiCatalog final : public services::AiCatalog {
 public:
  services::AiModeSettings ModeSettings() override;
  base::Result<services::AiCatalogEntry> FindVoice(std::string_view name) override;
  // "ResolveVoice <name> <type or none>"; records the thread it ran on.
  base::Result<services::AiVoiceSelection> ResolveVoice(std::string_view name,
                                                        std::optional<std::int32_t> model_type) override;
  // "BestGpuIndex"; records the thread it ran on.
  std::optional<std::uint32_t> BestGpuIndex() override;
  CallLog log;
  services::AiModeSettings mode;
  std::vector<services::AiCatalogEntry> entries;
  base::Result<services::AiVoiceSelection> resolution = base::Fail("no resolution scripted");
  std::optional<std::uint32_t> best_gpu;
  std::string resolve_thread_name;
  std::string gpu_thread_name;
};

class RecordingDownloads final : public services::Downloads {
 public:
  std::vector<services::DownloadCancelResult> CancelAiDownloads() override;
  // "CancelDownload <id>"; true when `running` holds the id (the flag is set).
  bool CancelDownload(std::string_view item_id) override;
  // "ListManifests"; records the thread it ran on.
  base::Result<std::vector<services::ManifestEntry>> ListManifests() override;
  CallLog log;
  std::vector<services::DownloadCancelResult> cancelled;
  std::set<std::string> running;
  base::Result<std::vector<services::ManifestEntry>> manifests = std::vector<services::ManifestEntry>{};
  // Thrown by ListManifests when not empty.
  std::string list_throws;
  std::string list_thread_name;
};

// An event reader that runs until the test ends it: each Consume waits for
// End() (or its time-out) and counts the readers that are running.
class GatedEventReader final : public services::EventReader {
 public:
  void Consume(services::AppHandle& app) override;
  // Waits until `count` readers have started in all (false on timeout).
  bool WaitForStarts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends every running reader and waits until they have returned.
  void End();
  int Starts() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
  int running_ = 0;
  int ends_ = 0;  // generation of End() calls
};

// A page whose channels record their messages as compact JSON.
class RecordingPage final : public services::Page {
 public:
  std::shared_ptr<services::ChannelSender> Channel(std::uint32_t id) override;
  // "<id> <message>" for every message sent, in order.
  CallLog sent;
};

class RecordingVirtualMic final : public services::VirtualMic {
 public:
  services::VirtualMicState Inspect() override;
  std::optional<services::PendingReason> Outdated(const services::VirtualMicState& state) override;
  void WritePending(services::PendingReason reason) override;  // "WritePending <reason>"
  void ClearPending() override;                                 // "ClearPending"
  base::Result<services::VirtualMicRepair> Repair() override;
  base::Result<services::VirtualMicDriver> LocateDriver() override;
  base::Result<base::Json> RunScript(const services::VirtualMicDriver& driver, std::string_view mode) override;
  CallLog log;
  services::VirtualMicState state;
  std::optional<services::PendingReason> outdated;  // Outdated's answer
  base::Result<services::VirtualMicRepair> repair_answer = services::VirtualMicRepair{};
  base::Result<services::VirtualMicDriver> driver = services::VirtualMicDriver{"/runtime/Driver/X64/QuillmereVirtualMic.inf", "/runtime/devconX64"};
  base::Result<base::Json> script_answer = base::Json::object();
};

class RecordingAccount final : public services::Account {
 public:
  void HandleDeepLink(std::string_view url) override;
  CallLog log;
};

class RecordingDeviceThreads final : public services::DeviceThreads {
 public:
  base::Status StartDeviceWatcher(services::AppHandle& app) override;
  base::Status StartVolumeWorker(services::AppHandle& app) override;
  CallLog log;
};

// Every double, and the bundle that hands them out.
struct RecordingServices {
  RecordingAppHandle app;
  RecordingUsage usage;
  RecordingTelemetry telemetry;
  RecordingAiCatalog ai_catalog;
  RecordingDownloads downloads;
  RecordingVirtualMic virtual_mic;
  RecordingAccount account;
  RecordingDeviceThreads device_threads;
  services::Services Bundle();
};

}  // namespace qm::shell::testing
