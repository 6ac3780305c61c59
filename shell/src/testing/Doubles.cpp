#include "shell/testing/Doubles.h"

#include <pthread.h>
#include <stdexcept>

namespace qm::shell::testing {

void CallLog::Add(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so a test can walk the result while other threads keep
// adding.
std::vector<std::string> CallLog::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingAppHandle::Emit(std::string_view event, const base::Json& payload) {
  log.Add("Emit " + std::string(event) + " " + base::CompactJson(payload));
}
void RecordingAppHandle::ShowMain() { log.Add("ShowMain"); }
void RecordingAppHandle::HideMain() { log.Add("HideMain"); }
// Leaves no entry, like the other const getters here: log is not mutable, so a const method cannot
// add to it.
std::optional<base::Json> RecordingAppHandle::PluginSettings() const { return plugin_settings; }
base::Status RecordingAppHandle::OpenPath(const std::string& path) {
  log.Add("OpenPath " + path);
  return open_answer;
}

void RecordingUsage::TrackEvent(std::string_view name, const base::Json& properties) {
  log.Add("TrackEvent " + std::string(name) + " " + base::CompactJson(properties));
}

base::Status RecordingTelemetry::Init(std::string_view component) {
  log.Add("Init " + std::string(component));
  return init_answer;
}
// An empty previous_version still leaves its separator: version 2.0 with no predecessor is logged
// as "RecordInstall 2.0 " with a trailing space.
base::Status RecordingTelemetry::RecordInstall(std::string_view version, std::string_view previous_version) {
  log.Add("RecordInstall " + std::string(version) + " " + std::string(previous_version));
  return record_answer;
}
base::Status RecordingTelemetry::RecordUninstall() {
  log.Add("RecordUninstall");
  return record_answer;
}
base::Status RecordingTelemetry::DeliverInstallerEvents() {
  log.Add("DeliverInstallerEvents");
  return deliver_answer;
}
base::Status RecordingTelemetry::RecordAppStart() {
  log.Add("RecordAppStart");
  return record_answer;
}
bool RecordingTelemetry::HasUploadEndpoint() const { return upload_endpoint; }
bool RecordingTelemetry::MakeProcessWide() {
  log.Add("MakeProcessWide");
  // The call is logged before this check, so a refused second attempt shows up in the log too.
  // Setting initialised beforehand makes even the first call return false.
  if (initialised) return false;
  initialised = true;
  return true;
}
void RecordingTelemetry::SpawnUploader() { log.Add("SpawnUploader"); }
bool RecordingTelemetry::Initialised() const { return initialised; }
base::Result<bool> RecordingTelemetry::ReadEnabled() {
  log.Add("ReadEnabled");
  return stored_enabled;
}

services::AiModeSettings RecordingAiCatalog::ModeSettings() {
  log.Add("ModeSettings");
  return mode;
}

base::Result<services::AiCatalogEntry> RecordingAiCatalog::FindVoice(std::string_view name) {
  log.Add("FindVoice " + std::string(name));
  // Names must match exactly, and with duplicate names the earliest entry wins. An empty list
  // always ends in the failure below.
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  return base::Fail("AI voice " + std::string(name) + " not found in catalog");
}

namespace {
// Linux limits thread names to 16 bytes including the terminator, so the buffer holds any name. It
// starts zeroed, so a failed lookup yields an empty string.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}
}  // namespace

base::Result<services::AiVoiceSelection> RecordingAiCatalog::ResolveVoice(std::string_view name,
                                                                          std::optional<std::int32_t> model_type) {
  // For the name "amy", a model_type of 3 gives "ResolveVoice amy 3" and nullopt gives
  // "ResolveVoice amy none".
  log.Add("ResolveVoice " + std::string(name) + " " + (model_type ? std::to_string(*model_type) : "none"));
  resolve_thread_name = ThreadName();
  return resolution;
}

std::optional<std::uint32_t> RecordingAiCatalog::BestGpuIndex() {
  log.Add("BestGpuIndex");
  gpu_thread_name = ThreadName();
  return best_gpu;
}

std::vector<services::DownloadCancelResult> RecordingDownloads::CancelAiDownloads() {
  log.Add("CancelAiDownloads");
  return cancelled;
}

bool RecordingDownloads::CancelDownload(std::string_view item_id) {
  log.Add("CancelDownload " + std::string(item_id));
  // Only looks the id up and leaves it in running, so cancelling the same id twice answers true
  // both times.
  return running.count(std::string(item_id)) > 0;
}

base::Result<std::vector<services::ManifestEntry>> RecordingDownloads::ListManifests() {
  log.Add("ListManifests");
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  // Stored before the possible throw, so the thread can be checked on the failing path as well.
  list_thread_name = name;
  if (!list_throws.empty()) throw std::runtime_error(list_throws);
  return manifests;
}

// Remembers the current ends_ value and sleeps until it changes. A reader entering at ends_ 0
// leaves once End() makes it 1, while one entering after that holds 1 and needs another End(). The
// 30 second limit keeps a test that forgets End() from hanging forever.
void GatedEventReader::Consume(services::AppHandle&) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++starts_;
  ++running_;
  changed_.notify_all();
  const int generation = ends_;
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_ != generation; });
  --running_;
  changed_.notify_all();
}

// starts_ never goes down, so count is a running total: to see a second reader start after the
// first has ended, wait for 2.
bool GatedEventReader::WaitForStarts(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return starts_ >= count; });
}

// Waiting releases the mutex, which lets the woken readers lower running_. The wait gives up after
// 10 seconds without reporting it.
void GatedEventReader::End() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++ends_;
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ == 0; });
}

int GatedEventReader::Starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

namespace {
// Prefixes each message with its channel id, since all channels of a page share one log. It keeps
// a reference to that log, so the page must outlive its senders even though they are handed out as
// shared pointers.
class RecordingSender final : public services::ChannelSender {
 public:
  RecordingSender(CallLog& log, std::uint32_t id) : log_(log), id_(id) {}
  void Send(const base::Json& message) override { log_.Add(std::to_string(id_) + " " + base::CompactJson(message)); }

 private:
  CallLog& log_;
  std::uint32_t id_;
};
}  // namespace

std::shared_ptr<services::ChannelSender> RecordingPage::Channel(std::uint32_t id) {
  return std::make_shared<RecordingSender>(sent, id);
}

services::VirtualMicState RecordingVirtualMic::Inspect() {
  log.Add("Inspect");
  return state;
}
std::optional<services::PendingReason> RecordingVirtualMic::Outdated(const services::VirtualMicState&) {
  log.Add("Outdated");
  return outdated;
}
void RecordingVirtualMic::WritePending(services::PendingReason reason) {
  log.Add("WritePending " + std::string(services::PendingReasonText(reason)));
}
void RecordingVirtualMic::ClearPending() { log.Add("ClearPending"); }
base::Result<services::VirtualMicDriver> RecordingVirtualMic::LocateDriver() {
  log.Add("LocateDriver");
  return driver;
}
base::Result<base::Json> RecordingVirtualMic::RunScript(const services::VirtualMicDriver& d, std::string_view mode) {
  log.Add("RunScript " + d.inf + " " + d.tool + " " + std::string(mode));
  return script_answer;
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
  // The arguments are positional, so their order has to follow the one Services expects.
  return services::Services{app, usage, telemetry, ai_catalog, downloads, virtual_mic, account, device_threads};
}

}  // namespace qm::shell::testing
