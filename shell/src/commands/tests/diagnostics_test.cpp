/*
 * Runs the diagnostic commands by name through a Harness: the updater and telemetry queries, the
 * usage event, the page's log lines and the logs folder. The harness's doubles hold the settings
 * and the stored answers, and record the calls that reach them. The PageLog tests write to one
 * real log file shared by the suite and read it back after a flush, so each test searches for text
 * of its own. The LogsFolder tests point the profile directory at a scratch folder before they
 * call the command.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "shell/logging/Log.h"
#include "shell/logging/LogFile.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeClock.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell;
using base::Json;
using commands::testing::Harness;
using qm::shell::testing::EnvGuard;
using qm::shell::testing::FakeClock;
using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
namespace fs = std::filesystem;

TEST(UpdatesConfigured, UpdaterEntries) {
  struct Case {
    const char* settings;  // JSON text of the plug-in settings, or nullptr for none
    bool configured;
  };
  const Case cases[] = {
      {nullptr, false},
      {R"({})", false},
      {R"({"deep-link":{}})", false},
      {R"({"updater":"https://x"})", false},
      {R"({"updater":{"endpoints":["https://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":7,"endpoints":["https://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":"","endpoints":["https://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":" \t\u3000 ","endpoints":["https://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":"k"}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":"https://u.example/a"}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":[]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":[7]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":["http://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":["HTTPS://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":[" https://u.example/a"]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":["https://u.example/a","http://u.example/b"]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":["https://"]}})", true},
      {R"({"updater":{"pubkey":" k ","endpoints":["https://u.example/a","https://not a url"]}})", true},
      {R"({"updater":{"pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK","windows":{},)"
       R"("endpoints":["https://api.quillmere.example/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"]}})",
       true},
  };
  for (const auto& c : cases) {
    // A new harness for each row keeps the settings of one row out of the next; the nullptr row
    // leaves plugin_settings as the harness made it.
    Harness h;
    if (c.settings) h.doubles.app.plugin_settings = Json::parse(c.settings);
    const auto o = h.Call("updates_configured");
    EXPECT_TRUE(o.before_return);
    EXPECT_EQ(o.json, c.configured ? "true" : "false") << (c.settings ? c.settings : "none");
  }
}

TEST(TelemetryEnabled, FalseUntilInitialisedAndOnEveryStoreError) {
  Harness h;
  // The store says true from the start, so the first "false" can only come from the missing
  // initialisation.
  h.doubles.telemetry.stored_enabled = true;
  EXPECT_EQ(h.Call("get_telemetry_enabled").json, "false");
  EXPECT_TRUE(h.doubles.telemetry.log.Calls().empty());  // the store is not read before init
  ASSERT_TRUE(h.doubles.telemetry.MakeProcessWide());
  EXPECT_EQ(h.Call("get_telemetry_enabled").json, "true");
  h.doubles.telemetry.stored_enabled = false;
  EXPECT_EQ(h.Call("get_telemetry_enabled").json, "false");
  // A read error becomes a plain false: the call still succeeds and the error text is not passed
  // to the page.
  h.doubles.telemetry.stored_enabled = base::Fail("Failed to read telemetry store: Permission denied");
  const auto unreadable = h.Call("get_telemetry_enabled");
  EXPECT_TRUE(unreadable.ok);
  EXPECT_TRUE(unreadable.before_return);
  EXPECT_EQ(unreadable.json, "false");
}

TEST(LogTelemetry, HandsTheEventOverUnchanged) {
  Harness h;
  EXPECT_EQ(h.Call("log_telemetry", {{"name", "voice_changed"}}).json, "null");
  EXPECT_EQ(h.Call("log_telemetry", Json::parse(R"({"name":"x","params":{"z":1,"a":[true]}})")).json, "null");
  EXPECT_EQ(h.Call("log_telemetry", Json::parse(R"({"name":"y","params":null})")).json, "null");
  // Missing params and an explicit null both reach the recorder as null. The object arrives with
  // "z" still ahead of "a", so its keys are not sorted on the way.
  EXPECT_EQ(h.doubles.usage.log.Calls(),
            (std::vector<std::string>{"TrackEvent voice_changed null", R"(TrackEvent x {"z":1,"a":[true]})",
                                      "TrackEvent y null"}));
}

// The page's lines in a real log file, time from a fake clock.
class PageLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Opened once for the suite, because all tests of the fixture append to the same path_. If
    // opening fails, the assertion leaves path_ empty.
    dir_ = new ScratchDir("qm-commands-log");
    auto path = logging::OpenLogFile(dir_->path());
    ASSERT_TRUE(path.ok()) << path.error();
    path_ = path.value();
  }

  // Logs through the command; its answer must be null before return.
  void Log(const std::string& level, const std::string& message) {
    const auto o = h_.Call("log", {{"level", level}, {"message", message}});
    EXPECT_TRUE(o.before_return);
    EXPECT_EQ(o.json, "null");
  }

  // "[LEVEL][webview] message" of every page line that contains `mark`.
  static std::vector<std::string> Lines(const std::string& mark) {
    // Log output has to reach the file before it is read; without the flush, the last lines could
    // be missing.
    logging::Flush();
    std::vector<std::string> out;
    std::istringstream text(ReadFile(path_));
    for (std::string line; std::getline(text, line);) {
      // Everything up to the first " [" is dropped, so the time never enters a comparison. A line
      // without that mark would be kept whole, since npos + 1 wraps to 0.
      const auto at = line.find(" [");
      if (line.find("[webview]") != std::string::npos && line.find(mark) != std::string::npos) {
        out.push_back(line.substr(at + 1));
      }
    }
    return out;
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline std::string path_;
  // Declared before h_, so the fake clock is in place before the harness is built and outlives it.
  // Each test has its own clock and harness, but not its own log file.
  FakeClock clock_;
  Harness h_;
};

TEST_F(PageLog, CutAfter4000Characters) {
  // 5 + 3995 makes exactly 4000 characters and passes uncut; "longer" has 6 + 3995 = 4001 and is
  // cut.
  const std::string exact = "exact" + std::string(3995, 'a');
  const std::string longer = "longer" + std::string(3995, 'b');
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string emoji;
  // 4000 characters, but 16000 bytes and 8000 UTF-16 units; it passes uncut, which shows that the
  // limit counts code points.
  for (int i = 0; i < 4000; ++i) emoji += smile;
  Log("info", exact);
  Log("info", longer);
  Log("info", emoji);
  Log("info", "!" + emoji);
  EXPECT_EQ(Lines("exact"), std::vector<std::string>{"[INFO][webview] " + exact});
  EXPECT_EQ(Lines("longer"), std::vector<std::string>{"[INFO][webview] " + longer.substr(0, 4000) + "..."});
  // With "!" in front there are 4001 characters: "!" and 3999 emoji remain, 4 bytes each, so the
  // cut never falls inside a character.
  EXPECT_EQ(Lines(smile), (std::vector<std::string>{"[INFO][webview] " + emoji,
                                                    "[INFO][webview] !" + emoji.substr(0, 3999 * 4) + "..."}));
}

// Only lower-case "error" and "warn" select those levels; other spellings, "warning" and the empty
// string are written as INFO, not refused.
TEST_F(PageLog, LevelsCompareExactly) {
  Log("error", "level-a");
  Log("warn", "level-b");
  Log("ERROR", "level-c");
  Log("warning", "level-d");
  Log("", "level-e");
  EXPECT_EQ(Lines("level-"), (std::vector<std::string>{"[ERROR][webview] level-a", "[WARN][webview] level-b",
                                                       "[INFO][webview] level-c", "[INFO][webview] level-d",
                                                       "[INFO][webview] level-e"}));
}

TEST_F(PageLog, SameTextOncePerTenSecondsWhateverItsLevel) {
  Log("info", "repeat-me");
  clock_.Advance(std::chrono::milliseconds(500));
  // Half a second after the first, so it is dropped and only counted; the count appears in the
  // next line let through.
  Log("info", "repeat-me");
  EXPECT_EQ(Lines("repeat-me"), std::vector<std::string>{"[INFO][webview] repeat-me"});
  clock_.Advance(std::chrono::milliseconds(10500));  // 11 s after the first
  Log("info", "repeat-me");
  EXPECT_EQ(Lines("repeat-me"), (std::vector<std::string>{"[INFO][webview] repeat-me",
                                                         "[INFO][webview] repeat-me (repeated 1 more times before this)"}));
  Log("info", "then-error");
  clock_.Advance(std::chrono::seconds(3));
  // A higher level does not get past the throttle: 3 s is inside the ten seconds, and the key is
  // the text alone.
  Log("error", "then-error");
  EXPECT_EQ(Lines("then-error"), std::vector<std::string>{"[INFO][webview] then-error"});
}

// A page cannot start a line of its own: control characters are escaped,
// and the escaped text is the throttle key.
TEST_F(PageLog, ControlCharactersAreVisibleEscapes) {
  // CR, LF, ESC, tab, DEL, U+0085 and U+2028 in one message; the last two are given as their UTF-8
  // bytes and must come out as one escape per character, not per byte.
  Log("info", "forge\r\n2026-01-01 00:00:00.000 [ERROR][quillmere_desk_lib] fake\x1b[31m\t\x7f\xc2\x85\xe2\x80\xa8");
  EXPECT_EQ(Lines("forge"), std::vector<std::string>{
                                "[INFO][webview] forge\\r\\n2026-01-01 00:00:00.000 [ERROR][quillmere_desk_lib] "
                                "fake\\u{1b}[31m\\t\\u{7f}\\u{85}\\u{2028}"});
  // Had the newline gone through raw, "fake" would stand on a line without [webview] and the count
  // would be 0.
  EXPECT_TRUE(Lines("fake").size() == 1);
  Log("info", "key\nsame");
  clock_.Advance(std::chrono::milliseconds(100));
  // This message holds a real backslash and an "n". Backslashes are not escaped themselves, so it
  // equals the escaped first message and is throttled.
  Log("info", "key\\nsame");  // the escaped text: the same key
  EXPECT_EQ(Lines("same"), std::vector<std::string>{"[INFO][webview] key\\nsame"});
}

class LogsFolder : public ::testing::Test {
 protected:
  // The variable is set before any test calls the command, so the folder resolves inside the
  // scratch directory. logs_ is only computed here, not created; each test decides what stands at
  // that path.
  LogsFolder() {
    env_.Set("LOCALAPPDATA", dir_.path());
    logs_ = dir_.File("com.orvena.quillmere/logs");
  }
  ScratchDir dir_{"qm-commands-logs-folder"};
  EnvGuard env_;
  std::string logs_;
  Harness h_;
};

TEST_F(LogsFolder, FreshProfileCreatedThenOpened) {
  const auto o = h_.Call("open_logs_folder");
  EXPECT_TRUE(o.before_return);
  EXPECT_EQ(o.json, "null");
  EXPECT_TRUE(fs::is_directory(logs_));
  EXPECT_EQ(h_.doubles.app.log.Calls(), std::vector<std::string>{"OpenPath " + logs_});
  EXPECT_EQ(h_.Call("open_logs_folder").json, "null");  // exists already
}

TEST_F(LogsFolder, FileInTheFolderPlace) {
  // Only the parent is made, so that a plain file can take the place of the logs folder. Creation
  // then fails, and the opener must not be called.
  fs::create_directories(dir_.File("com.orvena.quillmere"));
  qm::testkit::WriteFile(logs_, "not a folder");
  const auto o = h_.Call("open_logs_folder");
  EXPECT_EQ(o.error(), "Cannot create " + logs_ + ": Not a directory");
  EXPECT_TRUE(h_.doubles.app.log.Calls().empty());
}

TEST_F(LogsFolder, OpenerFailureKeepsTheFolder) {
  h_.doubles.app.open_answer = base::Fail("No application is registered as handling this file");
  const auto o = h_.Call("open_logs_folder");
  EXPECT_EQ(o.error(), "Cannot open " + logs_ + ": No application is registered as handling this file");
  // The folder is created before the opener runs and is not taken away again when opening fails.
  EXPECT_TRUE(fs::is_directory(logs_));
}
