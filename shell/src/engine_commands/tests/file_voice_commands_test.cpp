// The file voice commands besides the import, through the dispatcher against
// the in-process fake engine: the requests on the wire, the export's path
// rule, the progress answer, the export's usage span on a fake clock, and
// the file voice's preset resolution before any connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "rudadazo.pb.h"
#include "shell/commands/testing/Harness.h"
#include "shell/engine/Client.h"
#include "shell/engine/ExportUsage.h"
#include "shell/engine/Presets.h"
#include "shell/engine_commands/FileVoice.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeClock.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

#include "CommandKit.h"

namespace qm::shell::engine::file_voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testing::FakeEngineService;
using testing::FakeReply;

using command_kit::CodeReply;

// Progress and flag are set independently, so a test can send 1.5 with finished false and see
// which of the two the command goes by.
std::string ProgressReply(float progress, bool finished, std::uint64_t code = 0) {
  rudadazo::FileExportProgressReply2 reply;
  reply.set_code(code);
  reply.set_progress(progress);
  reply.set_finished(finished);
  return reply.SerializeAsString();
}

// The working folder for one scope.
class InFolder {
 public:
  // The working folder belongs to the whole process, so it is saved before the change and put back
  // even when an assertion leaves the scope early. The folder has to exist, or current_path
  // throws.
  explicit InFolder(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Binds the commands to a harness table and points them at a fake engine of its own. A test calls
// a command by name, then reads the request the fake received, the answer's JSON or the recorded
// usage events. Members are destroyed in reverse order, so the harness goes before the fake and
// the scratch folder outlives both.
class FileVoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    env_.Set("XDG_RUNTIME_DIR", root_);
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    env_.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", root_ + "/library");
    env_.Set("QUILLMERE_VOICE_CATALOG_JSON", std::nullopt);
    ASSERT_TRUE(fake_.Running());
    // The channel is dropped after the port is set: one kept from an earlier test would still
    // point at that test's fake.
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
    InvalidateChannel();
    ASSERT_TRUE(BindFileVoiceCommands(harness_.table, harness_.doubles.usage));
    // An export's start is kept outside the fixture. Closing it against a throwaway recorder keeps
    // a stray event out of the harness log, which the tests expect to begin empty.
    testing::RecordingUsage scratch_usage;
    app_usage::RecordFileExport(scratch_usage, "reset");  // no start left by an earlier test
  }
  void TearDown() override { InvalidateChannel(); }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(fake_.Port()); }
  std::string Result(std::uint64_t code) const { return command_kit::ResultJson(Endpoint(), code); }
  commands::testing::Outcome Call(std::string_view name, const std::string& args = "{}") {
    return harness_.Call(name, Json::parse(args));
  }
  std::vector<std::string> Usage() const { return harness_.doubles.usage.log.Calls(); }

  qm::testkit::ScratchDir scratch_;
  std::string root_;
  testing::EnvGuard env_;
  FakeEngineService fake_;
  commands::testing::Harness harness_;
};

// Each command makes exactly one engine call with these request bytes. Arguments that
// set_file_mode does not take are ignored: a mode of 5 still sends mode 1.
TEST_F(FileVoiceCommands, EachCommandsRequestOnTheWire) {
  fs::create_directories(root_ + "/out");
  rudadazo::ModeRequest2 file_mode;
  file_mode.set_mode(1);
  rudadazo::FilePathRequest2 export_path;
  export_path.set_path(root_ + "/out/a.mp3");
  const std::string original = realtime::OriginalVoicePreset().SerializeAsString();
  // Short requests are spelled as protobuf bytes: 08 is the tag of field 1 as a varint, then comes
  // the value. A false flag or a position of 0 is the default and is not written, so the request
  // is empty. Position 4294967295 takes five bytes: four ff carry 28 one bits and 0f the last 4.
  // Noise reduction is not sent as a bool: enabled sends 2, disabled 4.
  const struct {
    const char* command;
    std::string args;
    const char* method;
    std::string request;  // the raw bytes
  } cases[] = {
      {"set_file_mode", "{}", "SetMode2", file_mode.SerializeAsString()},
      {"set_file_mode", R"({"mode": 5, "x": true})", "SetMode2", file_mode.SerializeAsString()},
      {"file_file_close", R"({"x": 1})", "FileFileClose2", ""},
      {"file_export_cancel", "{}", "FileExportCancel2", ""},
      {"file_get_export_progress", "{}", "FileGetExportProgress2", ""},
      {"file_export", R"({"outputPath": ")" + root_ + R"(/out/a.mp3"})", "FileExport2",
       export_path.SerializeAsString()},
      {"file_play_paused", R"({"paused": true})", "FilePlayPaused2", std::string("\x08\x01", 2)},
      {"file_play_paused", R"({"paused": false})", "FilePlayPaused2", ""},
      {"file_play_seek", R"({"posMs": 0})", "FilePlaySeek2", ""},
      {"file_play_seek", R"({"posMs": 4294967295})", "FilePlaySeek2", "\x08\xff\xff\xff\xff\x0f"},
      {"file_set_noise_reduction", R"({"enabled": true})", "FileSetNoiseReduction2", std::string("\x08\x02", 2)},
      {"file_set_noise_reduction", R"({"enabled": false})", "FileSetNoiseReduction2", std::string("\x08\x04", 2)},
      {"file_set_voice", R"({"presetId": "original"})", "FileSetVoice2", original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The fake's call list grows over the loop. Asserting one more call before reading back()
    // keeps a command that sent nothing from being judged by the previous case's request.
    const std::size_t before = fake_.Calls().size();
    const auto out = Call(c.command, c.args);
    ASSERT_TRUE(out.ok) << out.error();
    const auto calls = fake_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.method);
    EXPECT_EQ(calls.back().request, c.request);
  }
}

TEST_F(FileVoiceCommands, AnswersCarryTheCodeWhateverItIs) {
  fs::create_directories(root_ + "/out");
  // 9007199254740993, the first whole number a double cannot hold. A code that passed through a
  // double would come out as 9007199254740992 and fail the text comparison.
  const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
  for (const char* method : {"SetMode2", "FileFileClose2", "FileExportCancel2", "FilePlaySeek2", "FileExport2"}) {
    fake_.Script(method, FakeReply::Ok(CodeReply(big)));
  }
  EXPECT_EQ(Call("set_file_mode").json, Result(big));
  EXPECT_EQ(Call("file_file_close").json, Result(big));
  EXPECT_EQ(Call("file_export_cancel").json, Result(big));
  EXPECT_EQ(Call("file_play_seek", R"({"posMs": 7})").json, Result(big));
  // The path goes in with a leading space and a trailing newline, a JSON escape inside the raw
  // string, and comes back trimmed with the case of its extension kept.
  EXPECT_EQ(Call("file_export", R"({"outputPath": " )" + root_ + R"(/out/a.MP3\n"})").json,
            R"({"endpoint":")" + Endpoint() + R"(","code":9007199254740993,"path":")" + root_ +
                R"(/out/a.MP3","sourcePath":null,"transcoded":false})");
}

TEST_F(FileVoiceCommands, ArgumentErrorsMakeNoCall) {
  // Flags take no string, number or null; a position takes no sign, fraction or string. 4294967296
  // is one above the largest 32-bit value, which the wire test shows being accepted.
  const struct {
    const char* command;
    const char* key;
    const char* args;
  } cases[] = {
      {"file_play_paused", "paused", R"({"paused": "true"})"},
      {"file_play_paused", "paused", R"({"paused": 1})"},
      {"file_play_paused", "paused", R"({})"},
      {"file_set_noise_reduction", "enabled", R"({"enabled": "false"})"},
      {"file_set_noise_reduction", "enabled", R"({"enabled": 0})"},
      {"file_set_noise_reduction", "enabled", R"({"enabled": null})"},
      {"file_play_seek", "posMs", R"({"posMs": -1})"},
      {"file_play_seek", "posMs", R"({"posMs": 1500.5})"},
      {"file_play_seek", "posMs", R"({"posMs": 4294967296})"},
      {"file_play_seek", "posMs", R"({"posMs": "1500"})"},
      {"file_set_voice", "presetId", R"({"presetId": null})"},
      {"file_export", "outputPath", R"({"outputPath": 3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto out = Call(c.command, c.args);
    EXPECT_FALSE(out.ok);
    const std::string frame = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
    EXPECT_EQ(out.error().rfind(frame, 0), 0u) << out.error();
  }
  EXPECT_TRUE(fake_.Calls().empty());
  // A file_export refused for its argument's type is not recorded as a failed export.
  EXPECT_TRUE(Usage().empty());
}

TEST_F(FileVoiceCommands, ExportPathRule) {
  const std::string r = root_;
  // A folder whose name passes the extension rule, so that the directory check is reached. The
  // file "plain" below is a parent that exists but is no folder, and gets the same sentence as a
  // missing one.
  fs::create_directories(r + "/out/folder.mp3");
  fs::create_directories(r + "/rel/sub");
  testkit::WriteFile(r + "/plain", "x");
  const std::string phase5 = "Phase 5 export is currently wired for mp3 output.";
  const std::string no_parent = "Output path must include a parent directory.";
  // Longest names that fit: 259 UTF-16 units in all.
  const std::string fits = r + "/out/" + std::string(259 - r.size() - 9, 'x') + ".mp3";
  // "/out/" and ".mp3" add 9 characters to the root, so this path comes to 260, one past the
  // limit. The relative path is shorter as typed and reaches 260 only with the root and a slash in
  // front, which shows that the absolute form is measured. The subtractions are unsigned, so the
  // root must not exceed 250 bytes.
  const std::string too_long = r + "/out/" + std::string(260 - r.size() - 9, 'x') + ".mp3";
  const std::string rel_long = "rel/" + std::string(260 - (r.size() + 1) - 8, 'y') + ".mp3";
  ASSERT_EQ(fits.size(), 259u);
  // Surrounding white space, U+3000 and U+2003 included, is trimmed before the path is judged. A
  // file named ".mp3" has no extension, while "..mp3" has the stem "." and passes. "song.mp3"
  // names no parent and is refused; "./b.mp3" names one and is accepted, its "./" kept in the
  // answer.
  const struct {
    std::string path;
    std::string expect;  // "=" + the checked path, or the sentence
  } cases[] = {
      {"", "Choose an mp3 output path before exporting."},
      {" \t\u3000\n", "Choose an mp3 output path before exporting."},
      {r + "/missing/a.wav", phase5},  // the extension comes before the folder
      {r + "/out/a", phase5},
      {r + "/out/.mp3", phase5},
      {r + "/out/a.mp3.", phase5},
      {r + "/out/a.mp4", phase5},
      {r + "/out/a.MP3", "=" + r + "/out/a.MP3"},
      {"\u2003" + r + "/out/a.mP3 \n", "=" + r + "/out/a.mP3"},
      {r + "/out/..mp3", "=" + r + "/out/..mp3"},
      {r + "/out/folder.mp3", "Output path points to a directory: " + r + "/out/folder.mp3"},
      {"song.mp3", no_parent},
      {" song.mp3", no_parent},
      {r + "/missing/a.mp3", "Output directory does not exist: " + r + "/missing"},
      {r + "/plain/a.mp3", "Output directory does not exist: " + r + "/plain"},
      {fits, "=" + fits},
      {too_long, "Path is too long for the legacy engine MAX_PATH buffer: " + too_long},
      // Relative to the working folder, checked and answered absolute.
      {"rel/sub/b.mp3", "=" + r + "/rel/sub/b.mp3"},
      {"./b.mp3", "=" + r + "/./b.mp3"},
      {"rel/sub", phase5},
      {"rel/gone/b.mp3", "Output directory does not exist: " + r + "/rel/gone"},
      {"out/folder.mp3", "Output path points to a directory: " + r + "/out/folder.mp3"},
      {rel_long, "Path is too long for the legacy engine MAX_PATH buffer: " + r + "/" + rel_long},
  };
  InFolder here(r);
  for (const auto& c : cases) {
    const auto checked = ExportPath(c.path);
    // The leading "=" keeps a returned path apart from an error sentence, so one comparison checks
    // both the outcome and its text.
    EXPECT_EQ(checked ? "=" + checked.value() : checked.error(), c.expect) << "[" << c.path << "]";
  }
}

// The engine is a process with a working folder of its own, so a relative path sent as typed could
// name another place there.
TEST_F(FileVoiceCommands, RelativeExportPathReachesTheEngineAbsolute) {
  fs::create_directories(root_ + "/rel");
  commands::testing::Outcome out;
  {
    InFolder here(root_);
    out = Call("file_export", R"({"outputPath": "rel/take.mp3"})");
  }
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.value()["path"], root_ + "/rel/take.mp3");
  ASSERT_EQ(fake_.Calls().size(), 1u);
  rudadazo::FilePathRequest2 request;
  ASSERT_TRUE(request.ParseFromString(fake_.Calls()[0].request));
  EXPECT_EQ(request.path(), root_ + "/rel/take.mp3");
}

TEST_F(FileVoiceCommands, ProgressAnswer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Progress is held between 0 and 1, and reaching 1 counts as finished: 1.5 with a false flag
  // answers 1.0 and true. NaN becomes null and leaves the flag as sent. 0.3f has to print as 0.3,
  // not with the longer digits of its value widened to double. Codes pass in full: 0x10008 is
  // 65536 + 8 = 65544.
  const struct {
    float progress;
    bool finished;
    std::uint64_t code;
    std::string tail;  // the answer after "code":
  } cases[] = {
      {0.25f, false, 0, R"(0,"rawBytes":0,"progress":0.25,"finished":false})"},
      {1.5f, false, 0, R"(0,"rawBytes":0,"progress":1.0,"finished":true})"},
      {1.0f, false, 0, R"(0,"rawBytes":0,"progress":1.0,"finished":true})"},
      {-0.2f, false, 0, R"(0,"rawBytes":0,"progress":0.0,"finished":false})"},
      {nan, false, 0, R"(0,"rawBytes":0,"progress":null,"finished":false})"},
      {nan, true, 0, R"(0,"rawBytes":0,"progress":null,"finished":true})"},
      {inf, false, 0, R"(0,"rawBytes":0,"progress":1.0,"finished":true})"},
      {0.3f, true, 0x10008, R"(65544,"rawBytes":0,"progress":0.3,"finished":true})"},
      {0.1f, false, (std::uint64_t{1} << 53) + 1, R"(9007199254740993,"rawBytes":0,"progress":0.1,"finished":false})"},
  };
  for (const auto& c : cases) {
    fake_.Script("FileGetExportProgress2", FakeReply::Ok(ProgressReply(c.progress, c.finished, c.code)));
    const auto out = Call("file_get_export_progress");
    ASSERT_TRUE(out.ok) << out.error();
    EXPECT_EQ(out.json, R"({"endpoint":")" + Endpoint() + R"(","code":)" + c.tail) << c.progress;
  }
  fake_.Script("FileGetExportProgress2", FakeReply::Failing(grpc::StatusCode::INTERNAL, "boom"));
  const auto failed = Call("file_get_export_progress");
  EXPECT_EQ(failed.error().rfind("FileGetExportProgress2 RPC failed: status: Internal", 0), 0u) << failed.error();
}

// An export that goes through opens a span; the first finished poll or a cancel closes it with one
// event, and later steps add nothing.
TEST_F(FileVoiceCommands, ExportUsageSpan) {
  testing::FakeClock clock;
  fs::create_directories(root_ + "/out");
  const std::string good = R"({"outputPath": ")" + root_ + R"(/out/a.mp3"})";
  auto event = [](const char* result, std::uint64_t ms) {
    return std::string("TrackEvent file_export {\"result\":\"") + result + "\",\"duration_ms\":" + std::to_string(ms) +
           "}";
  };
  // Steps of an export's life; "+N" moves the clock N microseconds.
  const struct {
    const char* what;
    std::vector<std::string> steps;
    // Durations are whole milliseconds, rounded down: 1500000 + 499999 microseconds gives 1999.
    // After a second export only the time since that one counts, while a refused argument leaves
    // the start alone, so 1000000 + 1000000 gives 2000. A failed export gives 0 whatever came
    // before.
    std::vector<std::string> events;
  } cases[] = {
      {"success on the first finished poll only, the code not looked at",
       {"export-code", "+1500000", "poll-running", "+499999", "poll-finished", "+1000000", "poll-finished"},
       {event("success", 1999)}},
      {"progress 1 is finished", {"export", "+2000", "poll-full"}, {event("success", 2)}},
      {"a failed export records at once", {"export-bad", "+1000000", "poll-finished", "cancel"}, {event("failure", 0)}},
      {"an engine refusal is a failure", {"export-refused"}, {event("failure", 0)}},
      {"cancel, the call failing", {"export", "+250000", "cancel-failing"}, {event("cancel", 250)}},
      {"cancel answered", {"export", "+3000", "cancel", "cancel"}, {event("cancel", 3)}},
      {"a second export replaces the start",
       {"export", "+1000000", "export", "+2000000", "poll-finished"},
       {event("success", 2000)}},
      {"a failed export drops the earlier start",
       {"export", "+1000000", "export-bad", "+5000", "cancel"},
       {event("failure", 0)}},
      {"an argument error leaves the start",
       {"export", "+1000000", "export-arg", "+1000000", "cancel"},
       {event("cancel", 2000)}},
      {"nothing without a start", {"poll-finished", "cancel", "poll-running"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is not cleared between cases, so only events added from here on are compared.
    const std::size_t before = Usage().size();
    for (const std::string& step : c.steps) {
      if (step[0] == '+') {
        clock.Advance(std::chrono::microseconds(std::stoll(step.substr(1))));
      } else if (step == "export" || step == "export-code") {
        if (step == "export-code") fake_.Script("FileExport2", FakeReply::Ok(CodeReply(0x10001)));
        EXPECT_TRUE(Call("file_export", good).ok);
      } else if (step == "export-bad") {
        // A blank path is a valid string argument and is refused by the path rule, so it counts as
        // a failed export. "export-arg" lacks the argument altogether and leaves no event.
        EXPECT_FALSE(Call("file_export", R"({"outputPath": " "})").ok);
      } else if (step == "export-refused") {
        // The script has to serve one call only: the next case begins with a plain "export" that
        // must succeed.
        fake_.Script("FileExport2", FakeReply::Failing(grpc::StatusCode::PERMISSION_DENIED, "no"));
        EXPECT_FALSE(Call("file_export", good).ok);
      } else if (step == "export-arg") {
        EXPECT_FALSE(Call("file_export", "{}").ok);
      } else if (step == "poll-running" || step == "poll-finished" || step == "poll-full") {
        // "poll-full" sends progress 1 with the flag false, so its success event must come from
        // the progress alone.
        const float progress = step == "poll-full" ? 1.0f : 0.4f;
        fake_.Script("FileGetExportProgress2", FakeReply::Ok(ProgressReply(progress, step == "poll-finished")));
        EXPECT_TRUE(Call("file_get_export_progress").ok);
      } else if (step == "cancel") {
        EXPECT_TRUE(Call("file_export_cancel").ok);
      } else if (step == "cancel-failing") {
        fake_.Script("FileExportCancel2", FakeReply::Failing(grpc::StatusCode::UNAVAILABLE, "gone"));
        EXPECT_FALSE(Call("file_export_cancel").ok);
      } else {
        // Ends the test, so a misspelt step cannot pass as one that does nothing.
        FAIL() << step;
      }
    }
    const auto all = Usage();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
    // Closes a span the case may have left open, so that no start carries over into the next case.
    testing::RecordingUsage rest;
    app_usage::RecordFileExport(rest, "end");
    InvalidateChannel();
  }
}

TEST_F(FileVoiceCommands, VoiceIsResolvedBeforeAnyConnection) {
  // With no engine to reach, a handler that connected first would answer with a connection error
  // instead of the preset sentence.
  fake_.Shutdown();  // the port refuses from now on
  const struct {
    std::string id;
    std::string sentence;
  } cases[] = {
      {"no-such-voice", "Unknown local voice preset: no-such-voice"},
      {" original", "Unknown local voice preset:  original"},
      {"Original", "Unknown local voice preset: Original"},
      {"", "Unknown local voice preset: "},
  };
  for (const auto& c : cases) {
    // Ids match exactly: a leading space, another case and empty text are all unknown, and the
    // sentence repeats the id untrimmed.
    EXPECT_EQ(harness_.Call("file_set_voice", Json{{"presetId", c.id}}).error(), c.sentence);
  }
  // The control case: a known id gets past the lookup and fails at connecting, which proves that
  // the port refuses and that the errors above came earlier.
  const auto original = Call("file_set_voice", R"({"presetId": "original"})");
  EXPECT_EQ(original.error().rfind("Cannot connect to rudadazo at " + Endpoint(), 0), 0u) << original.error();
}

}  // namespace
}  // namespace qm::shell::engine::file_voice
