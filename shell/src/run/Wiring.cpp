#include "shell/run/Wiring.h"

#include "shell/commands/Table.h"
#include "shell/devices/DeviceThreads.h"
#include "shell/devices/VolumeCommands.h"
#include "shell/downloads/ManifestCommands.h"
#include "shell/engine/AiCommands.h"
#include "shell/engine/Events.h"
#include "shell/engine/Start.h"
#include "shell/engine_commands/FileVoice.h"
#include "shell/engine_commands/Soundboard.h"
#include "shell/logging/Log.h"

namespace qm::shell::run {

services::Services ProgramServices(services::AppHandle& app) {
  const services::Services defaults = services::DefaultServices();
  // The usage recorder, telemetry, AI catalog, virtual microphone and
  // account stay the do-nothing ones until their subsystems land.
  static devices::PulseDeviceThreads device_threads(defaults.usage);
  return services::Services{app,
                            defaults.usage,
                            defaults.telemetry,
                            defaults.ai_catalog,
                            downloads::ShellDownloads(),
                            defaults.virtual_mic,
                            defaults.account,
                            device_threads};
}

commands::EventStream& ProgramEventStream(services::UsageRecorder& usage) {
  static engine::EngineEventReader* reader = new engine::EngineEventReader(usage);
  static commands::EventStream* stream = new commands::EventStream(*reader);
  return *stream;
}

services::CommandTable ProgramTable(const services::Services& services, commands::EventStream& events) {
  services::CommandTable table = commands::ShellTable({services, events});
  downloads::BindManifestCommands(table);
  engine::BindEngineCommands(table, services.usage);
  bool bound = devices::BindVolumeCommands(table);
  bound = engine::soundboard::BindSoundboardCommands(table) && bound;
  bound = engine::file_voice::BindFileVoiceCommands(table, services.usage) && bound;
  bound = engine::BindAiCommands(table, services.ai_catalog) && bound;
  if (!bound) logging::Log(logging::Level::Error, logging::kShellTarget, "a command body found no entry in the table");
  return table;
}

}  // namespace qm::shell::run
