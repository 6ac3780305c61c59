// Recording doubles of the shell's neighbours (shell/services/): each call is
// written to a CallLog as one text ("TrackEvent app_start {...}"), and the
// answers are fields a test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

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
  CallLog log;
};

class RecordingUsage final : public services::UsageRecorder {
 public:
  void TrackEvent(std::string_view name, const base::Json& properties) override;
  CallLog log;
};

class RecordingTelemetry final : public services::TelemetryStore {
 public:
  base::Status Init(std::string_view component) override;
  void SpawnUploader() override;
  CallLog log;
  base::Status init_answer = base::Done{};
};

class RecordingAiCatalog final : public services::AiCatalog {
 public:
  services::AiModeSettings ModeSettings() override;
  base::Result<services::AiCatalogEntry> FindVoice(std::string_view name) override;
  CallLog log;
  services::AiModeSettings mode;
  std::vector<services::AiCatalogEntry> entries;
};

class RecordingDownloads final : public services::Downloads {
 public:
  std::vector<services::DownloadCancelResult> CancelAiDownloads() override;
  CallLog log;
  std::vector<services::DownloadCancelResult> cancelled;
};

class RecordingVirtualMic final : public services::VirtualMic {
 public:
  services::VirtualMicState Inspect() override;
  base::Result<services::VirtualMicRepair> Repair() override;
  CallLog log;
  services::VirtualMicState state;
  base::Result<services::VirtualMicRepair> repair_answer = services::VirtualMicRepair{};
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
