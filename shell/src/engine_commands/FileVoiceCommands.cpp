// The file voice's engine calls besides the import, and the bodies of every
// file voice command.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Table.h"
#include "shell/engine/ExportUsage.h"
#include "shell/engine/Presets.h"
#include "shell/engine/RequestRules.h"
#include "shell/engine_commands/CallUnary.h"
#include "shell/engine_commands/FileVoice.h"
#include "shell/paths/AppDirs.h"
#include "shell/services/Records.h"

namespace qm::shell::engine::file_voice {
namespace {

using Async = rudadazo::fmod::StubInterface::async_interface;

// The request builder for calls without arguments; the call helpers here take a function that
// makes the message, not the message itself.
rudadazo::EmptyRequest2 Empty() { return {}; }

// For error sentences only. A path may hold bytes that are not UTF-8, so the copy that is shown is
// repaired while the checks and the engine get the bytes unchanged.
std::string Text(std::string_view path) { return base::ToValidUtf8(path); }

}  // namespace

// The first check that fails gives the sentence, so their order decides which message the user
// sees. With the working folder /w and an existing folder /w/out, "out/a.MP3" is answered as
// "/w/out/a.MP3". Nothing is created or written here.
base::Result<std::string> ExportPath(std::string_view output_path) {
  const std::string path(base::TrimSpace(output_path));
  if (path.empty()) return base::Fail("Choose an mp3 output path before exporting.");
  const std::string ext = Extension(path);
  // A name without an extension fails here too, because Extension answers "" for it.
  if (!base::IsValidUtf8(ext) || base::AsciiLower(ext) != "mp3") {
    return base::Fail("Phase 5 export is currently wired for mp3 output.");
  }
  // The engine runs in a folder of its own: it gets the path the checks
  // looked at.
  std::string absolute = path;
  // front() needs a non-empty string, which the check after the trim guarantees.
  if (absolute.front() != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      return base::Fail(fmt::format("Cannot read the working folder for {}: {}", Text(path), base::OsErrorText(errno)));
    }
    absolute = platform::JoinPath(cwd, path);
  }
  // A folder can itself be named "mix.mp3", so passing the extension check does not rule this case
  // out.
  if (paths::IsDirectory(absolute))
    return base::Fail(fmt::format("Output path points to a directory: {}", Text(absolute)));
  // Looks at the text as given, since the absolute form would have a parent in every case.
  // "song.mp3" is refused, while "./song.mp3" has the parent "." and goes on.
  if (std::filesystem::path(path).parent_path().empty())
    return base::Fail("Output path must include a parent directory.");
  const std::string parent = std::filesystem::path(absolute).parent_path().string();
  if (!paths::IsDirectory(parent)) return base::Fail(fmt::format("Output directory does not exist: {}", Text(parent)));
  // Measured on the joined path, because that is what the engine receives: a short relative name
  // can be too long once the working folder stands in front of it.
  if (auto fits = CheckMaxPath(absolute); !fits) return base::Fail(fits.error());
  return absolute;
}

// Shares SetModeResult with the real-time mode; only the mode constant differs.
base::Result<base::Json> SetFileMode() { return SetModeResult(kFileMode); }

base::Result<base::Json> CloseFile() {
  return CallForResult<rudadazo::EmptyRequest2>("FileFileClose2", &Async::FileFileClose2, Empty);
}

base::Result<base::Json> CancelExport() {
  return CallForResult<rudadazo::EmptyRequest2>("FileExportCancel2", &Async::FileExportCancel2, Empty);
}

base::Result<base::Json> PlayPaused(bool paused) {
  return CallForResult<rudadazo::BoolValueRequest2>("FilePlayPaused2", &Async::FilePlayPaused2, [paused] {
    rudadazo::BoolValueRequest2 request;
    request.set_value(paused);
    return request;
  });
}

base::Result<base::Json> PlaySeek(std::uint32_t pos_ms) {
  return CallForResult<rudadazo::U32ValueRequest2>("FilePlaySeek2", &Async::FilePlaySeek2, [pos_ms] {
    rudadazo::U32ValueRequest2 request;
    request.set_value(pos_ms);
    return request;
  });
}

// The level comes from NoiseReductionLevel, which the real-time switch uses as well, so the two
// commands cannot drift apart.
base::Result<base::Json> SetNoiseReduction(bool enabled) {
  return CallForResult<rudadazo::NoiseReductionRequest2>("FileSetNoiseReduction2", &Async::FileSetNoiseReduction2,
                                                         [enabled] {
                                                           rudadazo::NoiseReductionRequest2 request;
                                                           request.set_level(NoiseReductionLevel(enabled));
                                                           return request;
                                                         });
}

// Expects a path that ExportPath has accepted, as nothing is checked again here. The JSON is built
// by hand instead of by CallForResult because the answer also carries the path, in the same fields
// as the import's answer.
base::Result<base::Json> StartExport(const std::string& path) {
  auto answer = CallUnary<rudadazo::FilePathRequest2, rudadazo::CommandReply2>("FileExport2", &Async::FileExport2, [&] {
    rudadazo::FilePathRequest2 request;
    request.set_path(path);
    return request;
  });
  if (!answer) return base::Fail(answer.error());
  // A code other than 0 does not turn the answer into a failure; it is handed on in "code" for the
  // caller to judge.
  CheckReplyCode("FileExport2", answer.value().reply.code());
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(answer.value().endpoint);
  json["code"] = answer.value().reply.code();
  json["path"] = base::JsonText(path);
  json["sourcePath"] = nullptr;
  json["transcoded"] = false;
  return json;
}

base::Result<ExportProgress> GetExportProgress() {
  auto answer = CallUnary<rudadazo::EmptyRequest2, rudadazo::FileExportProgressReply2>(
      "FileGetExportProgress2", &Async::FileGetExportProgress2, Empty);
  if (!answer) return base::Fail(answer.error());
  const auto& reply = answer.value().reply;
  ExportProgress progress{answer.value().endpoint, reply.code(), reply.progress(), reply.finished()};
  if (progress.progress < 0.0f) progress.progress = 0.0f;  // NaN compares false and stays
  if (progress.progress > 1.0f) progress.progress = 1.0f;
  // Tested after the clamp: a reply of 1.2 with its flag unset becomes 1 and counts as finished,
  // 0.99 does not, and with NaN the reply's own flag decides.
  progress.finished = progress.finished || progress.progress >= 1.0f;
  return progress;
}

base::Json ToJson(const ExportProgress& progress) {
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(progress.endpoint);
  json["code"] = progress.code;
  json["rawBytes"] = 0;
  json["progress"] = services::F32Json(progress.progress);
  json["finished"] = progress.finished;
  return json;
}

base::Result<base::Json> SetVoice(const std::string& preset_id) {
  // The job holds its own copy of the id, and get() keeps this thread waiting until the preset is
  // resolved.
  auto voice = base::BlockingPool().Spawn([preset_id] { return realtime::ResolveVoicePreset(preset_id); }).get();
  if (!voice) return base::Fail(voice.error());
  return CallForResult<rudadazo::RealtimeVoiceRequest2>("FileSetVoice2", &Async::FileSetVoice2,
                                                        [&] { return voice.value(); });
}

// The bound bodies hold `usage` by reference, so it must outlive the table's entries. Each &=
// still runs its BindCommand after an earlier one has failed, so one missing entry does not leave
// the later ones unbound.
bool BindFileVoiceCommands(services::CommandTable& table, services::UsageRecorder& usage) {
  using commands::BindCommand;
  using services::CommandCall;
  bool bound = BindCommand(table, "file_create_sound", [&usage](const CommandCall& call) {
    const std::string file_path = call.args.Get<std::string>(0);
    auto job = base::BlockingPool().Spawn([file_path] { return CreateSound(file_path, paths::ResolveAppDirs()); });
    base::Result<base::Json> outcome = job.get();
    base::Json properties = base::Json::object();
    // Taken from the argument and not from the outcome, so a failed import is reported with its
    // extension too.
    properties["ext"] = base::JsonText(UsageExt(file_path));
    properties["result"] = outcome ? "success" : "failure";
    usage.TrackEvent("file_open", properties);
    return outcome;
  });
  bound &= BindCommand(table, "set_file_mode", [](const CommandCall&) { return SetFileMode(); });
  bound &= BindCommand(table, "file_file_close", [](const CommandCall&) { return CloseFile(); });
  bound &= BindCommand(table, "file_export", [&usage](const CommandCall& call) {
    const std::string output_path = call.args.Get<std::string>(0);
    // A refused path never reaches the engine, yet it leaves by the same way as a failed call: the
    // span is marked and "failure" is recorded.
    auto path = base::BlockingPool().Spawn([output_path] { return ExportPath(output_path); }).get();
    base::Result<base::Json> outcome =
        path ? StartExport(path.value()) : base::Result<base::Json>(base::Fail(path.error()));
    // The span starts once the engine has answered (or the export failed).
    app_usage::MarkExportStarted();
    if (!outcome) app_usage::RecordFileExport(usage, "failure");
    return outcome;
  });
  bound &= BindCommand(table, "file_get_export_progress", [&usage](const CommandCall&) -> base::Result<base::Json> {
    auto progress = GetExportProgress();
    if (!progress) return base::Fail(progress.error());
    // The end of an export is noticed by polling: success is recorded when a progress call sees it
    // finished, not by the command that started it.
    if (progress.value().finished) app_usage::RecordFileExport(usage, "success");
    return ToJson(progress.value());
  });
  bound &= BindCommand(table, "file_export_cancel", [&usage](const CommandCall&) {
    auto outcome = CancelExport();
    // Recorded once the call has come back, whatever it answered.
    app_usage::RecordFileExport(usage, "cancel");
    return outcome;
  });
  bound &= BindCommand(table, "file_play_paused",
                       [](const CommandCall& call) { return PlayPaused(call.args.Get<bool>(0)); });
  bound &= BindCommand(table, "file_play_seek",
                       [](const CommandCall& call) { return PlaySeek(call.args.Get<std::uint32_t>(0)); });
  bound &= BindCommand(table, "file_set_voice",
                       [](const CommandCall& call) { return SetVoice(call.args.Get<std::string>(0)); });
  bound &= BindCommand(table, "file_set_noise_reduction",
                       [](const CommandCall& call) { return SetNoiseReduction(call.args.Get<bool>(0)); });
  return bound;
}

}  // namespace qm::shell::engine::file_voice
