// The file voice commands. file_create_sound: a media file checked, probed
// by ffprobe and transcoded by ffmpeg into a 48 kHz stereo MP3 in the
// private cache folder, then made the engine's current file with one
// FileCreateSound2 call. The tools are found only through
// QUILLMERE_FFPROBE_EXE / QUILLMERE_FFMPEG_EXE, QUILLMERE_FFMPEG_DIR and the
// runtime folder, never through PATH, and run from an argument vector. Then
// the file mode and the close, the MP3 export with its progress and cancel,
// the preview's pause and seek, and the file's voice and noise reduction,
// each one unary call. Blocking file and process work (the import, the
// export's path checks, the preset resolver) runs on the blocking pool in
// the bound bodies.
#pragma once

#include <cstdint>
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

// The export's output path from the argument as sent: trimmed, refused
// when empty or without the extension mp3 (any case), made absolute against
// the working folder, refused when it is a folder, when the text names no
// folder ("song.mp3"), when the folder is missing or when it is too long for
// the engine (CheckMaxPath). Blocking file work.
base::Result<std::string> ExportPath(std::string_view output_path);

// The engine calls of the file voice, each answering the EngineResult
// unless said otherwise: SetMode2 with the file mode, FileFileClose2,
// FileExportCancel2, FilePlayPaused2 {paused}, FilePlaySeek2 {posMs},
// FileSetNoiseReduction2 {2 on, 4 off}.
base::Result<base::Json> SetFileMode();
base::Result<base::Json> CloseFile();
base::Result<base::Json> CancelExport();
base::Result<base::Json> PlayPaused(bool paused);
base::Result<base::Json> PlaySeek(std::uint32_t pos_ms);
base::Result<base::Json> SetNoiseReduction(bool enabled);
// FileExport2 {path} for a checked path: {"endpoint", "code", "path",
// "sourcePath": null, "transcoded": false}, whatever the code.
base::Result<base::Json> StartExport(const std::string& path);

// The export's progress: the reply's progress clamped to 0..1 (NaN stays,
// written as null), finished when the reply says so or the progress is 1.
struct ExportProgress {
  std::string endpoint;
  std::uint64_t code = 0;  // not checked
  float progress = 0;
  bool finished = false;
};
base::Result<ExportProgress> GetExportProgress();
// {"endpoint", "code", "rawBytes": 0, "progress", "finished"}.
base::Json ToJson(const ExportProgress& progress);

// The preset's voice (resolved on the blocking pool, its sentence answered
// unchanged before any connection) sent with FileSetVoice2.
base::Result<base::Json> SetVoice(const std::string& preset_id);

// Binds file_create_sound, set_file_mode, file_file_close, file_export,
// file_get_export_progress, file_export_cancel, file_play_paused,
// file_play_seek, file_set_voice and file_set_noise_reduction; false when
// one is missing. The usage events go to `usage`; the export's span is kept
// by app_usage (engine/ExportUsage.h).
bool BindFileVoiceCommands(services::CommandTable& table, services::UsageRecorder& usage);

}  // namespace qm::shell::engine::file_voice
