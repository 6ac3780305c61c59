#include "shell/testing/Doubles.h"

namespace qm::shell::testing {

void CallLog::Add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingAppHandle::Emit(std::string_view event, const base::Json& payload) {
  log.Add("Emit " + std::string(event) + " " + base::CompactJson(payload));
}
void RecordingAppHandle::ShowMain() { log.Add("ShowMain"); }
void RecordingAppHandle::HideMain() { log.Add("HideMain"); }

void RecordingUsage::TrackEvent(std::string_view name, const base::Json& properties) {
  log.Add("TrackEvent " + std::string(name) + " " + base::CompactJson(properties));
}

base::Status RecordingTelemetry::Init(std::string_view component) {
  log.Add("Init " + std::string(component));
  return init_answer;
}
void RecordingTelemetry::SpawnUploader() { log.Add("SpawnUploader"); }

services::AiModeSettings RecordingAiCatalog::ModeSettings() {
  log.Add("ModeSettings");
  return mode;
}

base::Result<services::AiCatalogEntry> RecordingAiCatalog::FindVoice(std::string_view name) {
  log.Add("FindVoice " + std::string(name));
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  return base::Fail("AI voice " + std::string(name) + " not found in catalog");
}

std::vector<services::DownloadCancelResult> RecordingDownloads::CancelAiDownloads() {
  log.Add("CancelAiDownloads");
  return cancelled;
}

services::VirtualMicState RecordingVirtualMic::Inspect() {
  log.Add("Inspect");
  return state;
}
base::Result<services::VirtualMicRepair> RecordingVirtualMic::Repair() {
  log.Add("Repair");
  return repair_answer;
}

void RecordingAccount::HandleDeepLink(std::string_view url) { log.Add("HandleDeepLink " + std::string(url)); }

base::Status RecordingDeviceThreads::StartDeviceWatcher(services::AppHandle&) {
  log.Add("StartDeviceWatcher");
  return base::Done{};
}
base::Status RecordingDeviceThreads::StartVolumeWorker(services::AppHandle&) {
  log.Add("StartVolumeWorker");
  return base::Done{};
}

services::Services RecordingServices::Bundle() {
  return services::Services{app, usage, telemetry, ai_catalog, downloads, virtual_mic, account, device_threads};
}

}  // namespace qm::shell::testing
