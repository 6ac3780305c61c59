// The soundboard commands: play, stop, stop-all, stop-others, loop, pause,
// volume, group volume, microphone mute, seek, range, the position query and
// the local listing. Each engine-calling body decodes nothing itself (the
// dispatcher does, by the table's kinds), parses the sound id, and makes one
// call through CallUnary.h; a reply whose code is not 0 still answers
// success. The listing runs on the blocking pool.
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/downloads/Soundboard.h"
#include "shell/paths/AppDirs.h"
#include "shell/services/Commands.h"

namespace qm::shell::engine::soundboard {

base::Result<base::Json> Stop(std::string_view sound_id);
base::Result<base::Json> StopOthers(std::string_view sound_id);
base::Result<base::Json> StopAll();
base::Result<base::Json> Loop(std::string_view sound_id, bool enabled);
base::Result<base::Json> Pause(std::string_view sound_id, bool paused);
base::Result<base::Json> MuteMicphone(std::string_view sound_id, bool muted);
base::Result<base::Json> Volume(std::string_view sound_id, float volume);
base::Result<base::Json> GroupVolume(float volume);
base::Result<base::Json> Seek(std::string_view sound_id, std::uint32_t pos_ms);
base::Result<base::Json> Range(std::string_view sound_id, std::uint32_t start_ms, std::uint32_t end_ms);
// {"endpoint", "code", "rawBytes": 0, "startMs", "endMs", "posMs"}.
base::Result<base::Json> GetDot(std::string_view sound_id);

struct PlayOptions {
  float volume = 100;
  bool loop = false;
  bool stop_others = false;
  bool mute_micphone = false;
};
// Plays the first item of `list` whose id is `sound_id`; library-relative
// sources resolve below the library folder of `dirs`, absolute ones are used
// as they are.
base::Result<base::Json> Play(const downloads::SoundboardCatalogSummary& list, const paths::AppDirs& dirs,
                              std::string_view sound_id, const PlayOptions& options);

// The listing as the page takes it: {"source", "totalSounds", "localSounds",
// "downloadableSounds", "sounds": [13 keys each]}.
base::Json SummaryJson(const downloads::SoundboardCatalogSummary& summary);

// Binds the thirteen soundboard entries of `table`; false when one is missing.
bool BindSoundboardCommands(services::CommandTable& table);

}  // namespace qm::shell::engine::soundboard
