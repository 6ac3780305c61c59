/*
 * Builds the running program's long-lived services and binds the command bodies to them.
 * ProgramServices creates the process-wide objects on its first call and combines them with the
 * caller's app and account; ProgramEventStream does the same for the event reader and stream.
 * ProgramTable takes both results, starts from the shell's table and lets each subsystem fill in
 * its entries. The shared objects are held by static pointers and not deleted, so they remain
 * valid while the process exits.
 */
#include "shell/run/Wiring.h"

#include "shell/ai_catalog/Commands.h"
#include "shell/ai_catalog/Service.h"
#include "shell/auth/Commands.h"
#include "shell/auth/Manager.h"
#include "shell/commands/Table.h"
#include "shell/devices/DeviceThreads.h"
#include "shell/devices/VolumeCommands.h"
#include "shell/downloads/ManifestCommands.h"
#include "shell/engine/AiCommands.h"
#include "shell/engine/Events.h"
#include "shell/engine/Presets.h"
#include "shell/engine/Scenes.h"
#include "shell/engine/Start.h"
#include "shell/engine_commands/FileVoice.h"
#include "shell/engine_commands/Realtime.h"
#include "shell/engine_commands/Soundboard.h"
#include "shell/feedback/Builder.h"
#include "shell/feedback/GdkWindow.h"
#include "shell/feedback/Submit.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppDirs.h"
#include "shell/telemetry/Commands.h"
#include "shell/telemetry/Telemetry.h"
#include "shell/virtual_mic/VirtualMic.h"

namespace qm::shell::run {
namespace {

// ProgramServices and ProgramTable both come here, so the service and the bound commands share one
// object. The folders are resolved once, on the first call.
virtual_mic::ShellVirtualMic& ProgramVirtualMic() {
  static virtual_mic::ShellVirtualMic* mic = [] {
    const paths::AppDirs dirs = paths::ResolveAppDirs();
    virtual_mic::VirtualMicOptions options;
    options.runtime_dir = dirs.runtime_dir;
    options.program_data_dir = dirs.program_data_dir;
    return new virtual_mic::ShellVirtualMic(std::move(options));
  }();
  return *mic;
}

// An engine device list as the feedback report reads it.
feedback::DeviceCall DeviceListCall(std::function<std::future<base::Result<engine::devices::DeviceListResult>>()> start) {
  // Nothing is asked of the engine until the returned call runs. That call then blocks its thread
  // on the future until the list or an error arrives, and passes an error on as text.
  return [start = std::move(start)]() -> base::Result<feedback::DeviceAnswer> {
    auto list = start().get();
    if (!list) return base::Fail(list.error());
    // The device list starts empty here and is filled below with just the id and name of each
    // device.
    feedback::DeviceAnswer answer{list.value().endpoint, {}, list.value().code};
    for (const auto& d : list.value().devices) answer.devices.push_back({d.id, d.name});
    return answer;
  };
}

feedback::FeedbackSources FeedbackSourcesOf(std::function<GtkWindow*()> main_window) {
  feedback::FeedbackSources sources;
  sources.microphones = DeviceListCall([] { return engine::devices::GetMicphones2(virtual_mic::is_virtual_mic_name); });
  sources.speakers = DeviceListCall([] { return engine::devices::GetSpeakers2(); });
  // Without a main_window function the window source keeps its default.
  if (main_window) sources.window = feedback::GdkWindowSource(std::move(main_window));
  return sources;
}

}  // namespace

std::unique_ptr<auth::AuthManager> MakeAccountManager(lifecycle::AccountInputs inputs) {
  auth::AuthHooks hooks;
  // Signing out arrives as an empty optional and is passed on as one, so telemetry can tell no
  // account from an account with an empty id. The view points into the caller's string, so it is
  // good only for the length of this call.
  hooks.set_account = [](const std::optional<std::string>& id) {
    telemetry::SetAccount(id ? std::optional<std::string_view>(*id) : std::nullopt);
  };
  return std::make_unique<auth::AuthManager>(std::move(inputs.base_url), std::move(inputs.url),
                                             std::move(inputs.credential_account), std::move(inputs.client),
                                             std::move(hooks));
}

services::Services ProgramServices(services::AppHandle& app, services::Account* account) {
  static telemetry::Recorder* usage = new telemetry::Recorder();
  static telemetry::ShellTelemetry* store = new telemetry::ShellTelemetry();
  static ai_catalog::ShellAiCatalog* catalog = new ai_catalog::ShellAiCatalog();
  // Built over the recorder, so it has to come after usage.
  static devices::PulseDeviceThreads* device_threads = new devices::PulseDeviceThreads(*usage);
  // Made afresh on each call: app and account are the caller's of that call, while the objects
  // above stay the same ones.
  return services::Services{app,
                            *usage,
                            *store,
                            *catalog,
                            downloads::ShellDownloads(),
                            ProgramVirtualMic(),
                            account ? *account : services::DefaultServices().account,
                            *device_threads};
}

// Only the first call's recorder reaches the reader; the argument of a later call has no effect,
// because both statics exist by then.
commands::EventStream& ProgramEventStream(services::UsageRecorder& usage) {
  static engine::EngineEventReader* reader = new engine::EngineEventReader(usage);
  static commands::EventStream* stream = new commands::EventStream(*reader);
  return *stream;
}

// The table must exist before the Bind calls, which put their bodies into its entries. Without an
// account the auth and feedback commands are skipped, and that does not count as a failed binding.
services::CommandTable ProgramTable(const services::Services& services, commands::EventStream& events,
                                    auth::AuthManager* account, std::function<GtkWindow*()> main_window) {
  services::CommandTable table = commands::ShellTable({services, events});
  downloads::BindManifestCommands(table);
  engine::BindEngineCommands(table, services.usage);
  telemetry::BindTelemetryCommands(table);
  // From here each result is joined with the ones before. The Bind call stands left of && on
  // purpose: with bound on the left, one failure would short-circuit and leave every later
  // subsystem unbound. If the volume commands fail, the realtime ones are still bound and the
  // result stays false.
  bool bound = devices::BindVolumeCommands(table);
  bound = engine::realtime::BindRealtimeCommands(table, virtual_mic::is_virtual_mic_name) && bound;
  bound = engine::soundboard::BindSoundboardCommands(table) && bound;
  bound = engine::file_voice::BindFileVoiceCommands(table, services.usage) && bound;
  bound = engine::BindAiCommands(table, services.ai_catalog) && bound;
  bound = engine::realtime::BindPresetCommands(table) && bound;
  bound = engine::realtime::BindSceneCommands(table) && bound;
  bound = ai_catalog::BindAiCatalogCommands(table, services.usage) && bound;
  bound = virtual_mic::BindVirtualMicCommands(table, ProgramVirtualMic(), services.usage) && bound;
  if (account) {
    bound = auth::BindAuthCommands(table, *account) && bound;
    // The only use of main_window, so it can be moved away here.
    bound = feedback::BindFeedbackCommands(table, *account, FeedbackSourcesOf(std::move(main_window))) && bound;
  }
  // One line covers any number of failures and does not say which subsystem failed. The table is
  // returned regardless, with the bodies that did bind.
  if (!bound) logging::Log(logging::Level::Error, logging::kShellTarget, "a command body found no entry in the table");
  return table;
}

}  // namespace qm::shell::run
