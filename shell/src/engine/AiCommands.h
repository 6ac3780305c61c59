// The AI voice commands of the page and the audition call: audition play
// and stop, the AI mode, the quality switch and the pitch, the AI voice
// (resolved by the AI catalog on the blocking pool), the AI start, and the
// engine's record of audio-library errors. Each is one standard unary call
// over the shared client (Client.h) and answers the EngineResult, except
// get_fmod_errors ({endpoint, code, errors}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/engine/Client.h"
#include "shell/services/AiCatalog.h"
#include "shell/services/Commands.h"

namespace qm::shell::engine {

// Target of apply_ai_voice's lines.
inline constexpr std::string_view kAiTarget = "quillmere_desk_lib";

inline constexpr std::string_view kDefaultAiStartParam = "vvc/vvc.exe";
inline constexpr std::string_view kDefaultAiStartConfig = "0.20 0.10 0.01 0.01 0.45 0.70 1.00 40 0 2 100 0";

// Gives the AI commands of `table` their bodies (ai_audition,
// stop_ai_audition, set_ai_mode, ai_switch_mode, ai_set_pitch,
// apply_ai_voice, ai_start, get_fmod_errors); false when one is missing.
bool BindAiCommands(services::CommandTable& table, services::AiCatalog& catalog);

// AiAudition2 {id, mp3_path}; an empty path stops the sample. A path holding
// NUL fails with "AI audition path contains NUL byte: <quoted path>" before
// connecting.
base::Result<EngineResult> CallAiAudition(std::uint64_t id, std::string mp3_path);

// set_ai_mode: SetMode2 with the AI mode.
base::Result<base::Json> SetAiMode();
// AiSwitchMode2 {quality} and AiSetPitch2 {pitch}, values unchanged.
base::Result<base::Json> AiSwitchMode(bool quality);
base::Result<base::Json> AiSetPitch(std::int32_t pitch);

// "AI voice <name> (model type Some(3))" or "... (model type None)".
std::string AiVoiceLabel(std::string_view voice_id, std::optional<std::int32_t> model_type);
// The engine's AI voice request from a selection, with the defaults for what
// it leaves out (volume 60, pitch 0, sample rate 40000, version 1).
rudadazo::AiVoiceRequest2 AiVoiceRequest(const services::AiVoiceSelection& selection);
// apply_ai_voice: resolves the voice on the blocking pool, checks its paths
// for NUL, sends AiSetVoice2; a rejecting code is still a success.
base::Result<base::Json> ApplyAiVoice(services::AiCatalog& catalog, const std::string& voice_id,
                                      std::optional<std::int32_t> model_type);

// The default config with the best GPU index at position 8; none without a
// best GPU. Blocking (the GPU scan).
std::optional<std::string> AiConfigWithBestGpu(services::AiCatalog& catalog);
// ai_start: the config from the GPU scan (on the blocking pool) when none is
// given, the AI start time recorded, then AiStart2 {param, config} with the
// defaults for blank texts.
base::Result<base::Json> AiStart(services::AiCatalog& catalog, std::optional<std::string> param,
                                 std::optional<std::string> config);

// get_fmod_errors: {"endpoint", "code" (a number), "errors"}; the code is not
// checked.
base::Result<base::Json> GetFmodErrors();

}  // namespace qm::shell::engine
