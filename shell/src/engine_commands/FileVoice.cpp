/*
 * Turns a media file chosen by the user into an MP3 in a private cache folder and has the engine
 * load it as a sound. CreateSound drives the whole path: it checks the input, asks ffprobe for an
 * audio track, reserves an output name, runs ffmpeg and sends the resulting path to the engine.
 * Both tools run through RunTool, which collects their output and exit code, and a step that fails
 * ends the import with an error text. The call blocks until the tools and the engine are done.
 */
#include "shell/engine_commands/FileVoice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/engine/Launch.h"
#include "shell/engine_commands/CallUnary.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::engine::file_voice {
namespace {

// In lower case and without the dot, as CreateSound lowers the extension before comparing.
constexpr std::array<std::string_view, 14> kMediaExtensions = {
    "mp3", "wav", "m4a", "aac", "ogg", "wma", "mp4", "mov", "mkv", "avi", "wmv", "m4v", "flac", "webm"};

std::string_view LastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Extension and stem of the last component; no extension for "", ".x", "..",
// or a name without ".".
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> ext;
};
// The last dot decides: "a.tar.gz" gives "a.tar" and "gz", and "name." gives an extension that is
// present but empty. The results are views into `path`, which must outlive them.
NameParts SplitName(std::string_view path) {
  const std::string_view name = LastComponent(path);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string Text(std::string_view path) { return base::ToValidUtf8(path); }

struct ToolRun {
  bool started = false;
  int error = 0;
  // Stays -1 until the child has ended, so a tool that never started does not look like a success.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] the tool) from the tool's folder with the engine's
// PATH, standard input closed, both outputs read until the child ends.
ToolRun RunTool(std::vector<std::string> argv, const std::string& runtime_dir) {
  // Copied before argv is moved away below, since the path is needed again for PATH.
  const std::string tool = argv.front();
  EngineCommand command = NewEngineCommand(tool);
  command.options.argv = std::move(argv);
  if (command.options.cwd.empty()) command.options.cwd.push_back('.');
  command.options.in = platform::SpawnOptions::Stream::Null;
  SetChildPath(command, BuildEnginePath(tool, runtime_dir));
  ToolRun run;
  platform::Process process;
  if (!process.Start(command.options)) {
    run.error = process.Error();
    return run;
  }
  run.started = true;
  // Both pipes are served by one poll. Reading one to its end first could hang: a child blocked on
  // the other, full pipe would never close the first.
  std::array<pollfd, 2> fds{pollfd{process.TakeStdout(), POLLIN, 0}, pollfd{process.TakeStderr(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 0;
  for (auto& f : fds) open += f.fd >= 0 ? 1 : 0;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not just POLLIN, because the end of a pipe may be reported as a
      // hangup alone. The read then returns 0 and the descriptor is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Has work to do only when poll failed and the loop was left early.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  std::optional<platform::ExitStatus> status;
  // The hour is just the length of one wait. The loop goes on until the child has ended, so a long
  // transcode is not cut off.
  while (!(status = process.Wait(std::chrono::hours(1)))) {
  }
  // A tool killed by a signal gets a nonzero code, 137 for SIGKILL, and so counts as failed in the
  // callers' checks.
  run.exit_code = status->exited ? status->code : 128 + status->signal;
  return run;
}

std::string Trimmed(const std::string& bytes) { return std::string(base::TrimSpace(base::ToValidUtf8(bytes))); }

std::uint64_t UnixMillis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A folder of ours: made 0700 when missing; an existing one must be a real
// folder (not a link) owned by this user without group or world access.
bool EnsurePrivateFolder(const std::string& dir, int& error) {
  // An existing entry is no failure here; whether it is acceptable is decided by the checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno;
    return false;
  }
  struct stat st{};
  // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  // The mask 077 covers the group and world bits: mode 0700 passes, 0750 leaves 050 and is
  // refused. No system call failed in that case, so EPERM is set by hand for the error text.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    error = EPERM;
    return false;
  }
  return true;
}

// The output file, created exclusively (no link followed): the millisecond
// goes up until the name is free.
base::Result<std::string> CreateOutput(const std::string& dir, const std::string& slug) {
  std::uint64_t ms = UnixMillis();
  for (;;) {
    std::string path = platform::JoinPath(dir, fmt::format("{}-{}.mp3", slug, ms));
    if (auto fits = CheckMaxPath(path); !fits) return base::Fail(fits.error());
    // O_EXCL makes the test for a free name and its creation one step, so two imports in the same
    // millisecond cannot get the same file. With slug "talk" and 1000 taken, the next try is
    // "talk-1001.mp3".
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Only the name is reserved. ffmpeg opens the empty file again by its path and fills it.
      close(fd);
      return path;
    }
    if (errno != EEXIST) {
      return base::Fail(fmt::format("Failed to create file voice cache file {}: {}", Text(path), base::OsErrorText(errno)));
    }
    ++ms;
  }
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Counts the path in UTF-16 units, not bytes, by looking at the first byte of each UTF-8 sequence.
// A two-byte "é" counts 1 and a four-byte emoji counts 2.
base::Status CheckMaxPath(std::string_view path) {
  const std::string text = base::ToValidUtf8(path);
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    units += c >= 0xf0 ? 2 : 1;        // four-byte sequences lie above U+FFFF
  }
  // 259 units still pass, as MAX_PATH includes the terminating null.
  if (units >= 260) return base::Fail(fmt::format("Path is too long for the legacy engine MAX_PATH buffer: {}", text));
  return base::Done{};
}

// Looks at the tool's own variable first, then at QUILLMERE_FFMPEG_DIR, then at the known folders.
// A variable that names no regular file is not an error; the search goes on.
base::Result<std::string> FindMediaTool(std::string_view name, const char* variable, const std::string& runtime_dir) {
  if (auto value = base::EnvText(variable); value && paths::IsRegularFile(*value)) return *value;
  if (auto dir = base::EnvText("QUILLMERE_FFMPEG_DIR")) {
    const std::string path = platform::JoinPath(*dir, std::string(name));
    if (paths::IsRegularFile(path)) return path;
  }
  for (const std::string& dir : FfmpegDirs(std::string(name), runtime_dir)) {
    const std::string path = platform::JoinPath(dir, std::string(name));
    if (paths::IsRegularFile(path)) return path;
  }
  return base::Fail(fmt::format("{} was not found. Set {} or QUILLMERE_FFMPEG_DIR.", name, variable));
}

base::Result<std::string> CacheDir() {
  const std::string root = platform::PrivateTempDir();
  // When there is no private root, this path serves only to name a folder in the error text. The
  // condition below then stops before creating anything, and the error keeps its initial EPERM.
  const std::string dir =
      platform::JoinPath(root.empty() ? platform::JoinPath(platform::TempDir(), "Quillmere-" + std::to_string(getuid())) : root,
                         "file-voice");
  int error = EPERM;
  if (root.empty() || !EnsurePrivateFolder(dir, error)) {
    return base::Fail(fmt::format("Failed to create file voice cache directory {}: {}", Text(dir), base::OsErrorText(error)));
  }
  return dir;
}

// Answers an empty string both for no extension and for a name ending in a dot.
std::string Extension(std::string_view path) {
  const auto parts = SplitName(path);
  return parts.ext ? std::string(*parts.ext) : std::string();
}

// Keeps odd file names out of the usage data: "MP3" becomes "mp3", a missing or undecodable
// extension "none", and one longer than 8 bytes or with other characters "other".
std::string UsageExt(std::string_view file_path) {
  const auto ext = SplitName(file_path).ext;
  if (!ext || ext->empty() || !base::IsValidUtf8(*ext)) return "none";
  if (ext->size() > 8) return "other";
  for (char c : *ext) {
    if (!IsAsciiAlnum(c)) return "other";
  }
  return base::AsciiLower(*ext);
}

base::Result<base::Json> CreateSound(std::string_view file_path, const paths::AppDirs& dirs) {
  const std::string input(base::TrimSpace(file_path));
  if (input.empty()) return base::Fail("Choose a media file before importing.");
  if (!paths::IsRegularFile(input)) return base::Fail(fmt::format("Input media file does not exist: {}", Text(input)));
  // The parts are views into `input`, which therefore stays unchanged; the absolute path is built
  // in a separate string.
  const NameParts parts = SplitName(input);
  bool accepted = false;
  if (parts.ext && base::IsValidUtf8(*parts.ext)) {
    const std::string lower = base::AsciiLower(*parts.ext);
    for (auto ext : kMediaExtensions) accepted |= lower == ext;
  }
  if (!accepted) return base::Fail("Phase 5 accepts common audio/video media files with an audio track.");
  if (auto fits = CheckMaxPath(input); !fits) return base::Fail(fits.error());

  // The tools get the input as an absolute path: a name beginning with "-"
  // or "proto:" is never an option or a protocol.
  std::string absolute = input;
  if (absolute.front() != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return base::Fail(fmt::format("Input media file does not exist: {}", Text(input)));
    absolute = platform::JoinPath(cwd, input);
  }

  auto probe = FindMediaTool("ffprobe", "QUILLMERE_FFPROBE_EXE", dirs.runtime_dir);
  if (!probe) return base::Fail(probe.error());
  // Prints the index of each audio stream on a line of its own. A file without one still exits
  // with 0, so the empty output is what tells it apart.
  const ToolRun probed = RunTool({probe.value(), "-v", "error", "-select_streams", "a", "-show_entries",
                                  "stream=index", "-of", "csv=p=0", absolute},
                                 dirs.runtime_dir);
  if (!probed.started) {
    return base::Fail(fmt::format("Failed to run ffprobe {}: {}", Text(probe.value()), base::OsErrorText(probed.error)));
  }
  if (probed.exit_code != 0) {
    return base::Fail(fmt::format("Failed to inspect media audio streams with ffprobe: {}", Trimmed(probed.err)));
  }
  if (Trimmed(probed.out).empty()) return base::Fail(fmt::format("Input media has no audio track: {}", Text(input)));

  auto ffmpeg = FindMediaTool("ffmpeg", "QUILLMERE_FFMPEG_EXE", dirs.runtime_dir);
  if (!ffmpeg) return base::Fail(ffmpeg.error());

  // The stem may be undecodable or leave nothing after slugging; the file name then starts with
  // "media".
  std::string slug = base::IsValidUtf8(parts.stem) ? paths::SlugifyName(parts.stem) : std::string();
  if (slug.empty()) slug = "media";
  auto dir = CacheDir();
  if (!dir) return base::Fail(dir.error());
  auto output = CreateOutput(dir.value(), slug);
  if (!output) return base::Fail(output.error());
  const std::string& out = output.value();

  // "-y" is needed because the output file already exists, and without it ffmpeg would refuse to
  // overwrite. The map takes the first audio stream only, resampled to 48 kHz stereo.
  const ToolRun transcoded = RunTool({ffmpeg.value(), "-y", "-hide_banner", "-loglevel", "error", "-i", absolute, "-map",
                                      "0:a:0", "-ar", "48000", "-ac", "2", "-acodec", "libmp3lame", "-vn", "-af",
                                      "aresample=async=1", "-avoid_negative_ts", "1", out},
                                     dirs.runtime_dir);
  if (!transcoded.started) {
    // Removes the reserved empty file, which would otherwise stay in the cache after a failed
    // import.
    unlink(out.c_str());
    return base::Fail(fmt::format("Failed to run ffmpeg {}: {}", Text(ffmpeg.value()), base::OsErrorText(transcoded.error)));
  }
  if (transcoded.exit_code != 0) {
    unlink(out.c_str());
    return base::Fail(fmt::format("Failed to pre-transcode media for the legacy engine: {}", Trimmed(transcoded.err)));
  }
  // The file was made empty beforehand: an empty one was not written.
  struct stat st{};
  // st starts zeroed, so a failed lstat also shows size 0 and reaches the unlink, which does
  // nothing if the file is gone.
  if (lstat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    if (st.st_size == 0) unlink(out.c_str());
    return base::Fail(fmt::format("FFmpeg finished but did not create {}", Text(out)));
  }

  const std::string path_text = Text(out);
  // The lambda may capture by reference because CallUnary builds the request and waits for the
  // answer before it returns.
  auto answer = CallUnary<rudadazo::FilePathRequest2, rudadazo::CommandReply2>(
      "FileCreateSound2", &rudadazo::fmod::StubInterface::async_interface::FileCreateSound2, [&] {
        rudadazo::FilePathRequest2 request;
        request.set_path(path_text);
        return request;
      });
  if (!answer) return base::Fail(answer.error());
  CheckReplyCode("FileCreateSound2", answer.value().reply.code());
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(answer.value().endpoint);
  // The engine's code is handed to the caller as it came; a reply that arrived is answered as a
  // result and not as an error.
  json["code"] = answer.value().reply.code();
  json["path"] = base::JsonText(path_text);
  json["sourcePath"] = base::JsonText(Text(input));
  json["transcoded"] = true;
  return json;
}

}  // namespace qm::shell::engine::file_voice
