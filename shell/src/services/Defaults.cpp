/*
 * Supplies inert implementations of the subsystem interfaces and hands them out as one bundle of
 * references. Calls return at once with empty or successful results, except the two voice lookups,
 * which fail with a sentence naming the voice. Interface methods that already have a body are not
 * overridden here, so that body answers: RecordInstall, for instance, fails even though Init
 * succeeds.
 */
#include "shell/services/Services.h"

namespace qm::shell::services {
namespace {

class NullUsage final : public UsageRecorder {
 public:
  void TrackEvent(std::string_view, const base::Json&) override {}
};

class NullTelemetry final : public TelemetryStore {
 public:
  base::Status Init(std::string_view) override { return base::Done{}; }
  void SpawnUploader() override {}
};

class NullAiCatalog final : public AiCatalog {
 public:
  AiModeSettings ModeSettings() override { return {}; }
  base::Result<AiCatalogEntry> FindVoice(std::string_view name) override {
    return base::Fail("AI voice " + std::string(name) + " not found in catalog");
  }
  base::Result<AiVoiceSelection> ResolveVoice(std::string_view name, std::optional<std::int32_t>) override {
    return base::Fail("AI voice " + std::string(name) + " not found in catalog");
  }
  std::optional<std::uint32_t> BestGpuIndex() override { return std::nullopt; }
};

class NullDownloads final : public Downloads {
 public:
  std::vector<DownloadCancelResult> CancelAiDownloads() override { return {}; }
};

class NullVirtualMic final : public VirtualMic {
 public:
  // The empty state has device_present false, so passing it to the inherited Outdated() gives
  // Missing.
  VirtualMicState Inspect() override { return {}; }
  base::Result<VirtualMicRepair> Repair() override { return VirtualMicRepair{}; }
};

class NullAccount final : public Account {
 public:
  void HandleDeepLink(std::string_view) override {}
};

class NullDeviceThreads final : public DeviceThreads {
 public:
  base::Status StartDeviceWatcher(AppHandle&) override { return base::Done{}; }
  base::Status StartVolumeWorker(AppHandle&) override { return base::Done{}; }
};

}  // namespace

Services DefaultServices() {
  // The bundle holds references, so these objects must outlive it. As function statics they are
  // built once, on the first call, and later bundles refer to the same objects.
  static NullAppHandle app;
  static NullUsage usage;
  static NullTelemetry telemetry;
  static NullAiCatalog ai_catalog;
  static NullDownloads downloads;
  static NullVirtualMic virtual_mic;
  static NullAccount account;
  static NullDeviceThreads device_threads;
  return Services{app, usage, telemetry, ai_catalog, downloads, virtual_mic, account, device_threads};
}

}  // namespace qm::shell::services
