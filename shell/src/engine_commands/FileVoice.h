// file_create_sound: a media file checked, probed by ffprobe and transcoded
// by ffmpeg into a 48 kHz stereo MP3 in the private cache folder, then made
// the engine's current file with one FileCreateSound2 call. The tools are
// found only through QUILLMERE_FFPROBE_EXE / QUILLMERE_FFMPEG_EXE,
// QUILLMERE_FFMPEG_DIR and the runtime folder, never through PATH, and run
// from an argument vector. Blocking file and process work: run it on the
// blocking pool (the bound body does).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/paths/AppDirs.h"
#include "shell/services/Commands.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::engine::file_voice {

// Fewer than 260 UTF-16 units (counted from the UTF-8 text, invalid bytes
// as U+FFFD), else "Path is too long for the legacy engine MAX_PATH buffer: ...".
base::Status CheckMaxPath(std::string_view path);

// The tool "ffprobe" or "ffmpeg": the file `variable` names, else in
// QUILLMERE_FFMPEG_DIR, else in the candidate folders of FfmpegDirs; else
// "<name> was not found. Set <variable> or QUILLMERE_FFMPEG_DIR.".
base::Result<std::string> FindMediaTool(std::string_view name, const char* variable, const std::string& runtime_dir);

// The cache folder <temp>/Quillmere-<uid>/file-voice, created 0700 and
// checked to be ours.
base::Result<std::string> CacheDir();

// The extension of the last path component ("" when it has none).
std::string Extension(std::string_view path);
// The usage event's "ext" of the argument as sent.
std::string UsageExt(std::string_view file_path);

// The import, from the argument as sent. {"endpoint", "code", "path",
// "sourcePath", "transcoded": true} or the failure's sentence.
base::Result<base::Json> CreateSound(std::string_view file_path, const paths::AppDirs& dirs);

// Binds file_create_sound; its usage event goes to `usage`.
bool BindFileVoiceCommands(services::CommandTable& table, services::UsageRecorder& usage);

}  // namespace qm::shell::engine::file_voice
