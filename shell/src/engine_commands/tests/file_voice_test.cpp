// The media import with fake tool scripts (recording their arguments,
// working folder and PATH) and with Debian's ffprobe and ffmpeg, against the
// in-process fake engine.
#include "shell/engine_commands/FileVoice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rudadazo.pb.h"
#include "shell/base/Files.h"
#include "shell/commands/testing/Harness.h"
#include "shell/engine/Client.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine::file_voice {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngineService;
using testing::FakeReply;

// Parent folders are made on the way, so a test can name any path under its scratch root. An
// existing file is replaced. The stream sets no execute bit, which is why InstallTools follows up
// with chmod.
void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A failed read gives the marker text instead of ending the test, so an absent file can be told
// from an empty one in a plain comparison.
std::string Read(const std::string& path) {
  auto bytes = base::ReadFileBytes(path);
  return bytes ? bytes.value() : std::string("<missing>");
}

// Closing newlines add no empty element, so the result holds one entry per argument a fake tool
// logged. This works only while no argument holds a newline itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each fake tool writes its arguments (one a line), working folder and PATH
// under $FAKE_TOOL_LOG/<name>/, then acts as its mode variable says.
constexpr const char* kFakeProbe = R"(#!/bin/sh
d="$FAKE_TOOL_LOG/ffprobe"; mkdir -p "$d"; : > "$d/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$d/argv"; done
pwd > "$d/cwd"; printf '%s' "$PATH" > "$d/path"
case "$FAKE_PROBE" in
  blank) printf '\n  \n' ;;
  fail) echo "  bad input  " >&2; exit 3 ;;
  *) echo 0 ;;
esac
)";
// The empty loop over the arguments leaves the final one in last, which is the output path by the
// argument order the import test checks. Mode none still exits 0 but makes sure no output exists,
// so only a check for the file itself can notice the failure.
constexpr const char* kFakeFfmpeg = R"(#!/bin/sh
d="$FAKE_TOOL_LOG/ffmpeg"; mkdir -p "$d"; : > "$d/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$d/argv"; done
pwd > "$d/cwd"; printf '%s' "$PATH" > "$d/path"
for last; do :; done
case "$FAKE_FFMPEG" in
  fail) printf 'codec trouble\n' >&2; exit 1 ;;
  none) rm -f "$last" ;;
  *) printf 'ID3' > "$last" ;;
esac
)";

class FileVoice : public ::testing::Test {
 protected:
  // Each tool and engine variable used by these tests is set or cleared here, so settings of the
  // calling shell can't decide a result. The tool folder is only named, not created: until
  // InstallTools runs, no tool can be found.
  void SetUp() override {
    root_ = scratch_.path();
    env_.Set("XDG_RUNTIME_DIR", root_);
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    env_.Set("TMPDIR", root_ + "/tmp");
    fs::create_directories(root_ + "/tmp");
    env_.Set("FAKE_TOOL_LOG", root_ + "/log");
    env_.Set("FAKE_PROBE", std::nullopt);
    env_.Set("FAKE_FFMPEG", std::nullopt);
    env_.Set("QUILLMERE_FFPROBE_EXE", std::nullopt);
    env_.Set("QUILLMERE_FFMPEG_EXE", std::nullopt);
    env_.Set("QUILLMERE_FFMPEG_DIR", std::nullopt);
    ASSERT_TRUE(fake_.Running());
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
    // Each test has its own fake engine and port. The channel is dropped after the port variable
    // changes, so that the next call connects to this test's engine and not to one of an earlier
    // test.
    InvalidateChannel();
    dirs_.runtime_dir = root_ + "/runtime";  // holds no tool
    fs::create_directories(dirs_.runtime_dir);
    tools_ = root_ + "/tools";
    // The two dots are deliberate: only the last one starts the extension, and the stem a.b must
    // show up as a-b in the cache file name. The content is no real audio, which is fine because
    // the fake tools don't open it.
    media_ = root_ + "/media/a.b.flac";
    Put(media_, "flac");
  }
  void TearDown() override { InvalidateChannel(); }

  // The chmod loop covers both names even when one was left out; that call then fails and its
  // result is ignored. Setting the folder variable comes with the install, so a test about lookup
  // has to clear it again.
  void InstallTools(bool probe = true, bool ffmpeg = true) {
    if (probe) Put(tools_ + "/ffprobe", kFakeProbe);
    if (ffmpeg) Put(tools_ + "/ffmpeg", kFakeFfmpeg);
    for (const char* name : {"/ffprobe", "/ffmpeg"}) chmod((tools_ + name).c_str(), 0755);
    env_.Set("QUILLMERE_FFMPEG_DIR", tools_);
  }
  // Spells out the expected location independently of the command: for user id 1000 it is
  // tmp/Quillmere-1000/file-voice under the scratch root, because SetUp points TMPDIR there.
  std::string CacheFolder() const { return root_ + "/tmp/Quillmere-" + std::to_string(getuid()) + "/file-voice"; }
  // A missing folder counts as zero, since opening a directory iterator on it would throw. Links
  // and leftover partial files count as well.
  std::size_t CacheFiles() const {
    if (!fs::is_directory(CacheFolder())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(CacheFolder()), fs::directory_iterator()));
  }
  // Success and failure fold into one string. The "ok: " prefix makes an unexpected success fail
  // the comparison and print its JSON.
  std::string Sentence(std::string_view path) {
    auto out = CreateSound(path, dirs_);
    return out ? "ok: " + out.value().dump() : out.error();
  }

  // Members are destroyed in reverse order, so the fake engine and the environment guard go before
  // the scratch folder they refer to.
  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  FakeEngineService fake_;
  std::string root_, tools_, media_;
  paths::AppDirs dirs_;
};

// No tool is installed, so the ffprobe message in the last row marks the point where all input
// checks have passed. The other rows must stop earlier with their own sentence. The second row
// holds an ideographic space, which counts as blank like the ASCII ones.
TEST_F(FileVoice, ChecksBeforeTheTools) {
  // A folder with an accepted extension must be reported as a missing file, so existence alone is
  // not enough.
  fs::create_directories(root_ + "/media/x.mp3");
  // A name that is only a dot and letters has no extension, so this file is refused although it
  // exists and ends in .mp3.
  Put(root_ + "/media/.mp3", "x");
  Put(root_ + "/media/a.txt", "x");
  Put(root_ + "/media/noext", "x");
  const std::string phase5 = "Phase 5 accepts common audio/video media files with an audio track.";
  const struct {
    std::string path;
    std::string sentence;
  } cases[] = {
      {"", "Choose a media file before importing."},
      {" \t\u3000 ", "Choose a media file before importing."},
      {root_ + "/media/gone.mp3", "Input media file does not exist: " + root_ + "/media/gone.mp3"},
      {root_ + "/media/x.mp3", "Input media file does not exist: " + root_ + "/media/x.mp3"},
      {root_ + "/media/.mp3", phase5},
      {root_ + "/media/a.txt", phase5},
      {root_ + "/media/noext", phase5},
      {media_, "ffprobe was not found. Set QUILLMERE_FFPROBE_EXE or QUILLMERE_FFMPEG_DIR."},
  };
  for (const auto& c : cases) EXPECT_EQ(Sentence(c.path), c.sentence) << c.path;
  EXPECT_TRUE(fake_.Calls().empty());
}

// Walks through the failures of each stage: probe exit status, probe output, ffmpeg exit status,
// missing output, a tool that can't be started and a tool that isn't there. None may reach the
// engine.
TEST_F(FileVoice, ToolFailures) {
  InstallTools();
  env_.Set("FAKE_PROBE", "fail");
  // The fake pads its error text with two blanks on each side and a newline; the sentence shows it
  // trimmed.
  EXPECT_EQ(Sentence(media_), "Failed to inspect media audio streams with ffprobe: bad input");
  env_.Set("FAKE_PROBE", "blank");
  // The probe exits 0 here but prints only blank lines. The verdict on the audio track therefore
  // rests on the trimmed output, not on the exit status.
  EXPECT_EQ(Sentence(media_), "Input media has no audio track: " + media_);
  env_.Set("FAKE_PROBE", std::nullopt);
  env_.Set("FAKE_FFMPEG", "fail");
  EXPECT_EQ(Sentence(media_), "Failed to pre-transcode media for the legacy engine: codec trouble");
  EXPECT_EQ(CacheFiles(), 0u);  // the failed output is removed
  env_.Set("FAKE_FFMPEG", "none");
  const std::string none = Sentence(media_);
  // A search limited to position 0 returns 0 only when the text starts with the given prefix. The
  // rest of the file name differs from run to run, so it can't be compared.
  EXPECT_EQ(none.rfind("FFmpeg finished but did not create " + CacheFolder() + "/a-b-", 0), 0u) << none;
  env_.Set("FAKE_FFMPEG", std::nullopt);
  // The file still exists, so the lookup finds it and the failure comes from starting it. With no
  // execute bit at all, exec answers EACCES, number 13, even for root.
  chmod((tools_ + "/ffprobe").c_str(), 0644);
  EXPECT_EQ(Sentence(media_), "Failed to run ffprobe " + tools_ + "/ffprobe: Permission denied (os error 13)");
  chmod((tools_ + "/ffprobe").c_str(), 0755);
  fs::remove(tools_ + "/ffmpeg");
  // The log of the earlier runs has to go first; otherwise the check below would find an old argv
  // file and prove nothing about this run.
  fs::remove(root_ + "/log/ffprobe/argv");
  EXPECT_EQ(Sentence(media_), "ffmpeg was not found. Set QUILLMERE_FFMPEG_EXE or QUILLMERE_FFMPEG_DIR.");
  EXPECT_NE(Read(root_ + "/log/ffprobe/argv"), "<missing>");  // the probe ran first
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(FileVoice, ToolLookupNeverUsesPath) {
  InstallTools();
  // InstallTools set this variable, and it would satisfy the lookup on its own. With it cleared,
  // PATH is the only place that leads to the tools, and the lookup must come back empty.
  env_.Set("QUILLMERE_FFMPEG_DIR", std::nullopt);
  env_.Set("PATH", tools_ + ":" + std::string(std::getenv("PATH")));
  EXPECT_FALSE(FindMediaTool("ffprobe", "QUILLMERE_FFPROBE_EXE", dirs_.runtime_dir));
  // An override naming a missing file is passed over; the runtime folder serves.
  env_.Set("QUILLMERE_FFPROBE_EXE", root_ + "/nothing/ffprobe");
  // copy_file carries the permission bits over, so the copy is executable like its source.
  fs::copy_file(tools_ + "/ffprobe", dirs_.runtime_dir + "/ffprobe");
  EXPECT_EQ(FindMediaTool("ffprobe", "QUILLMERE_FFPROBE_EXE", dirs_.runtime_dir).value(),
            dirs_.runtime_dir + "/ffprobe");
  // Both candidates exist now, so this shows that the override wins over the runtime folder.
  env_.Set("QUILLMERE_FFPROBE_EXE", tools_ + "/ffprobe");
  EXPECT_EQ(FindMediaTool("ffprobe", "QUILLMERE_FFPROBE_EXE", dirs_.runtime_dir).value(), tools_ + "/ffprobe");
  // The folder of QUILLMERE_FFMPEG_EXE is a candidate for both tools.
  env_.Set("QUILLMERE_FFPROBE_EXE", std::nullopt);
  // With the runtime copy gone and the ffprobe override cleared, only the folder next to the
  // ffmpeg override can supply the probe.
  fs::remove(dirs_.runtime_dir + "/ffprobe");
  env_.Set("QUILLMERE_FFMPEG_EXE", tools_ + "/ffmpeg");
  EXPECT_EQ(FindMediaTool("ffprobe", "QUILLMERE_FFPROBE_EXE", dirs_.runtime_dir).value(), tools_ + "/ffprobe");
}

TEST_F(FileVoice, ImportRunsBothToolsAndCallsTheEngine) {
  InstallTools();
  rudadazo::CommandReply2 reply;
  // Hexadecimal 10001 is 65537, the number expected in the JSON below. A non-zero reply code is
  // handed on in a successful result and not turned into an error.
  reply.set_code(0x10001);
  fake_.Script("FileCreateSound2", FakeReply::Ok(reply.SerializeAsString()));
  // The blanks and the newline around the path must be stripped: the sourcePath checked below is
  // the bare path.
  auto out = CreateSound("  " + media_ + "\n", dirs_);
  ASSERT_TRUE(out) << out.error();
  const std::string path = out.value()["path"];
  EXPECT_EQ(path.rfind(CacheFolder() + "/a-b-", 0), 0u) << path;
  // Comparing the dumped text fixes the order of the keys too, which is not alphabetical. Port and
  // path vary per run and are therefore spliced in.
  EXPECT_EQ(out.value().dump(), R"({"endpoint":"http://127.0.0.1:)" + std::to_string(fake_.Port()) +
                                    R"(","code":65537,"path":")" + path + R"(","sourcePath":")" + media_ +
                                    R"(","transcoded":true})");
  // The fake wrote these bytes to its last argument, so finding them here proves that the returned
  // path is the one ffmpeg was given.
  EXPECT_EQ(Read(path), "ID3");
  struct stat st{};
  ASSERT_EQ(stat(CacheFolder().c_str(), &st), 0);
  // Only the permission bits are compared: the owner may do everything, group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The probe asks for the index of each audio stream without a section prefix, so a file with no
  // audio gives empty output. That is the case the blank mode imitates.
  EXPECT_EQ(Lines(Read(root_ + "/log/ffprobe/argv")),
            (std::vector<std::string>{"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                                      "csv=p=0", media_}));
  // The first audio stream alone is mapped and video is dropped, then the sound is resampled to 48
  // kHz stereo. The output path must stay last, as the fake ffmpeg takes its final argument for
  // it.
  EXPECT_EQ(Lines(Read(root_ + "/log/ffmpeg/argv")),
            (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-i", media_, "-map", "0:a:0", "-ar",
                                      "48000", "-ac", "2", "-acodec", "libmp3lame", "-vn", "-af", "aresample=async=1",
                                      "-avoid_negative_ts", "1", path}));
  for (const char* tool : {"ffprobe", "ffmpeg"}) {
    // Each tool runs in the folder it was found in; pwd supplies the newline.
    EXPECT_EQ(Read(root_ + "/log/" + tool + "/cwd"), tools_ + "\n");
    const std::string child_path = Read(root_ + "/log/" + tool + "/path");
    EXPECT_EQ(child_path.rfind(tools_ + ":" + dirs_.runtime_dir + ":", 0), 0u) << child_path;
    // Starting the search at 1 skips the match at the very front, so any hit means the folder was
    // added twice. It could be, since it is both the tool's own folder and the configured one.
    EXPECT_EQ(child_path.find(tools_, 1), std::string::npos) << "once: " << child_path;
  }
  ASSERT_EQ(fake_.Calls().size(), 1u);
  EXPECT_EQ(fake_.Calls()[0].method, "FileCreateSound2");
  rudadazo::FilePathRequest2 request;
  ASSERT_TRUE(request.ParseFromString(fake_.Calls()[0].request));
  // The engine is given the transcoded copy, not the file the user chose.
  EXPECT_EQ(request.path(), path);
}

// Left relative, the first name would read as an ffmpeg option and the second as a protocol
// prefix. An absolute path starts with a slash and rules out both readings.
TEST_F(FileVoice, InputReachesTheToolsAsAnAbsolutePath) {
  InstallTools();
  Put(root_ + "/media/-i.mp3", "x");
  Put(root_ + "/media/file:x.mp3", "x");
  // The working folder belongs to the whole process. It is restored before the first ASSERT, which
  // could leave the test early, so results and logs are collected beforehand. The ffmpeg log must
  // be read before the second import overwrites it.
  const auto previous = fs::current_path();
  fs::current_path(root_ + "/media");
  auto dash = CreateSound("-i.mp3", dirs_);
  const std::string dash_argv = Read(root_ + "/log/ffmpeg/argv");
  auto proto = CreateSound("file:x.mp3", dirs_);
  const std::string proto_argv = Read(root_ + "/log/ffprobe/argv");
  fs::current_path(previous);
  ASSERT_TRUE(dash) << dash.error();
  // The answer repeats the path as the caller gave it; only the tools see the absolute form.
  EXPECT_EQ(dash.value()["sourcePath"], "-i.mp3");
  // Index 5 follows -y, -hide_banner, -loglevel, error and -i.
  EXPECT_EQ(Lines(dash_argv).at(5), root_ + "/media/-i.mp3");
  ASSERT_TRUE(proto) << proto.error();
  EXPECT_EQ(Lines(proto_argv).back(), root_ + "/media/file:x.mp3");
  // Stems without letters or digits name the file "media".
  const std::string proto_path = proto.value()["path"];
  // The colon in the stem turns into a dash, as the dot in a.b does.
  EXPECT_EQ(proto_path.rfind(CacheFolder() + "/file-x-", 0), 0u) << proto_path;
}

TEST_F(FileVoice, OutputNamesAreNeverSharedNorPlantedLinksFollowed) {
  InstallTools();
  // A stem of underscores has no usable character and falls back to media, which makes the start
  // of the output name predictable for the links below.
  Put(root_ + "/media/___.wav", "x");
  // Links planted under every name of the next few seconds.
  fs::create_directories(CacheFolder());
  // Both levels get the private mode that the command gives its own cache folder. Otherwise the
  // import might refuse the prepared folder and never come to choosing a name.
  chmod(fs::path(CacheFolder()).parent_path().c_str(), 0700);
  chmod(CacheFolder().c_str(), 0700);
  const std::string target = root_ + "/victim";
  Put(target, "keep");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // One link per millisecond for three seconds, 3000 in all, each leading to the target file. Had
  // ffmpeg's output gone through one of them, the target would hold ID3 instead of keep.
  for (long long ms = now; ms < now + 3000; ++ms) {
    fs::create_symlink(target, CacheFolder() + "/media-" + std::to_string(ms) + ".mp3");
  }
  auto first = CreateSound(root_ + "/media/___.wav", dirs_);
  // Importing the same file again at once can fall into the same millisecond, so the time alone
  // can't keep the two names apart.
  auto second = CreateSound(root_ + "/media/___.wav", dirs_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  const std::string a = first.value()["path"], b = second.value()["path"];
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(CacheFolder() + "/media-", 0), 0u);
  EXPECT_FALSE(fs::is_symlink(a));
  EXPECT_FALSE(fs::is_symlink(b));
  EXPECT_EQ(Read(target), "keep");
}

// The parent folder is a proper private one, so the refusal can only come from the last step, a
// link to another folder. The empty target shows that nothing was written through it.
TEST_F(FileVoice, CacheFolderNotOursIsRefused) {
  InstallTools();
  fs::create_directories(root_ + "/tmp/Quillmere-" + std::to_string(getuid()));
  chmod((root_ + "/tmp/Quillmere-" + std::to_string(getuid())).c_str(), 0700);
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", CacheFolder());
  const std::string sentence = Sentence(media_);
  EXPECT_EQ(sentence.rfind("Failed to create file voice cache directory " + CacheFolder() + ": ", 0), 0u) << sentence;
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

// The limit is 259 UTF-16 units. A slash, 256 letters and the two-unit character make 259 and fit,
// although they take 261 bytes; one letter more makes 260 and fails. Counting bytes or whole
// characters would get some of these rows wrong.
TEST_F(FileVoice, PathLengthInUtf16Units) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const struct {
    std::string path;
    bool fits;
  } cases[] = {
      {"", true},
      {"/" + std::string(258, 'a'), true},
      {"/" + std::string(259, 'a'), false},
      {"/" + std::string(256, 'a') + astral, true},
      {"/" + std::string(257, 'a') + astral, false},
      {"/" + std::string(257, 'a') + "\xC3\xA9", true},  // one unit for a two-byte character
      {"/" + std::string(257, 'a') + "\xff", true},      // U+FFFD: one unit
  };
  for (const auto& c : cases) {
    auto status = CheckMaxPath(c.path);
    EXPECT_EQ(static_cast<bool>(status), c.fits) << c.path.size();
    if (!c.fits) {
      EXPECT_EQ(status.error().rfind("Path is too long for the legacy engine MAX_PATH buffer: /", 0), 0u);
    }
  }
  // The input's own length is checked before the tools run.
  const std::string fits = root_ + "/" + std::string(259 - root_.size() - 5, 'x') + ".mp3";
  // The 5 stands for the slash and the four characters of .mp3, so the whole path comes to 260,
  // one past the limit. Scratch roots must stay short enough for the subtraction not to wrap below
  // zero.
  const std::string too_long = root_ + "/" + std::string(260 - root_.size() - 5, 'x') + ".mp3";
  ASSERT_EQ(fits.size(), 259u);
  Put(fits, "x");
  Put(too_long, "x");
  // No tool is installed, so this message means the path got past the length check.
  EXPECT_EQ(Sentence(fits), "ffprobe was not found. Set QUILLMERE_FFPROBE_EXE or QUILLMERE_FFMPEG_DIR.");
  EXPECT_EQ(Sentence(too_long), "Path is too long for the legacy engine MAX_PATH buffer: " + too_long);
}

TEST_F(FileVoice, ExtensionsAndTheUsageEvent) {
  const struct {
    std::string path;
    std::string ext;
  } cases[] = {
      {"x.MP3", "mp3"},     {"x.mp3 ", "other"}, {"x", "none"},     {"x.", "none"},
      {".mp3", "none"},     {"..", "none"},      {"a/b.c/d", "none"}, {"x.abcdefghi", "other"},
      {"x.abcdefgh", "abcdefgh"}, {"x.a-b", "other"}, {"x.\xff", "none"}, {"a.b.flac", "flac"},
  };
  // An extension is reported as such only if it has at most eight characters, all letters or
  // digits: abcdefgh passes, abcdefghi becomes other. Trailing blanks aren't trimmed, and a name
  // that isn't valid UTF-8 counts as having none.
  for (const auto& c : cases) EXPECT_EQ(UsageExt(c.path), c.ext) << c.path;

  InstallTools();
  commands::testing::Harness harness;
  ASSERT_TRUE(BindFileVoiceCommands(harness.table, harness.doubles.usage));
  auto missing = harness.Call("file_create_sound", base::Json::object());
  EXPECT_FALSE(missing.ok);
  // The import trims the path and succeeds, but the usage event judges the raw argument. Its
  // extension is flac plus a blank, hence the other expected below.
  auto blank = harness.Call("file_create_sound", base::Json{{"filePath", " " + media_ + " "}});
  EXPECT_TRUE(blank.ok) << blank.json;
  auto bad = harness.Call("file_create_sound", base::Json{{"filePath", root_ + "/gone.wav"}});
  EXPECT_FALSE(bad.ok);
  const auto calls = harness.doubles.usage.log.Calls();
  ASSERT_EQ(calls.size(), 2u);  // none for the argument error
  EXPECT_EQ(calls[1], R"(TrackEvent file_open {"ext":"wav","result":"failure"})");
  EXPECT_EQ(calls[0], R"(TrackEvent file_open {"ext":"other","result":"success"})");
}

// Debian's tools, linked into the runtime folder by the build.
TEST_F(FileVoice, RealToolsMakeA48kStereoMp3) {
  // SetUp cleared the overrides, so the lookup falls through to this folder.
  dirs_.runtime_dir = QM_RUNTIME_DIR;
  if (!fs::exists(dirs_.runtime_dir + "/ffmpeg") || !fs::exists("/usr/bin/sox")) GTEST_SKIP() << "no ffmpeg or sox";
  const std::string wav = root_ + "/media/Take 1.wav";
  // The source is 44100 Hz mono on purpose: 48000 Hz and two channels in the result can then only
  // come from the transcoding. The quotes are needed for the blank in the file name.
  const std::string sox = "/usr/bin/sox -n -r 44100 -c 1 '" + wav + "' synth 0.3 sine 440 2>/dev/null";
  ASSERT_EQ(std::system(sox.c_str()), 0);
  auto out = CreateSound(wav, dirs_);
  ASSERT_TRUE(out) << out.error();
  const std::string path = out.value()["path"];
  // Take 1 becomes take-1: letters are lowered and the blank turns into a dash.
  EXPECT_EQ(path.rfind(CacheFolder() + "/take-1-", 0), 0u) << path;
  const std::string probe = "/usr/bin/ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
                            "csv=p=0 '" + path + "' > '" + root_ + "/probe.txt'";
  // The result is inspected by a separate ffprobe run, so the check doesn't lean on the code under
  // test.
  ASSERT_EQ(std::system(probe.c_str()), 0);
  EXPECT_EQ(Read(root_ + "/probe.txt"), "mp3,48000,2\n");
  ASSERT_EQ(fake_.Calls().size(), 1u);
  rudadazo::FilePathRequest2 request;
  ASSERT_TRUE(request.ParseFromString(fake_.Calls()[0].request));
  EXPECT_EQ(request.path(), path);
}

}  // namespace
}  // namespace qm::shell::engine::file_voice
