// The service log (lines, levels, the stderr copy, banners, its file's
// place), the result lines, and the folder table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "vstservice/QMTools.h"
#include "vstservice/VstServiceLog.h"
#include "common/EngineResult.h"
#include "platform/Paths.h"
#include "testkit/ScratchDir.h"

using qm::testkit::ReadFile;
using qm::testkit::ScratchDir;
using VstService::QMTools;
using VstService::TResource;

namespace {

// Checks the text the service log writes, where its file goes, and the folder table the service
// builds from environment variables. The log is one shared instance, so this fixture stops it
// before and after each test and opens it on a fresh scratch file. Tests write through the log and
// compare the file's content, or captured stderr. The later tests work without the fixture and set
// the variables they depend on themselves, since the environment is shared by the whole process.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start() on an open log succeeds without switching files, so a log left running would keep
    // writing elsewhere.
    log().Stop();
    ASSERT_TRUE(log().Start(path));
  }
  void TearDown() override { log().Stop(); }
  static VstServiceLog& log() { return VstServiceLog::Instance(); }
  // Mostly called while the log is still open, so the tests also rely on each line reaching the
  // file as it is logged.
  std::string text() const { return ReadFile(path); }

  // Must stay above path, which is built from it: members are initialised in the order they are
  // declared.
  ScratchDir scratch{"qm-vstlog"};
  std::string path = scratch.File("service.log");
};

TEST_F(LogFile, LineFormatLevelsAndTheStderrCopy) {
  ::testing::internal::CaptureStderr();
  // The path mixes both kinds of separator, and only the part after the last one is printed.
  log().Info("core\\native/code\\x/Sound.cpp", 42, "Sound::Init", "starting %d", 7);
  log().Warn("a\\b.cpp", 3, "F", "careful");
  log().Error("plain", 4, nullptr, "broken");
  // A null file leaves the name empty and prints "[:5]", just as the null function above prints
  // "[]".
  log().Log(VstServiceLog::kDebug, nullptr, 5, "G", "quiet");
  log().Log(9, "x.cpp", 6, "H", "odd level");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string t = text();

  // Matches date and time to the second by shape only, so the test does not depend on the clock.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  EXPECT_TRUE(std::regex_search(t, std::regex(stamp + R"(\[INFO \] \[Sound\.cpp:42\] \[Sound::Init\] starting 7\n)")));
  EXPECT_TRUE(std::regex_search(t, std::regex(stamp + R"(\[WARN \] \[b\.cpp:3\] \[F\] careful\n)")));
  EXPECT_TRUE(std::regex_search(t, std::regex(stamp + R"(\[ERROR\] \[plain:4\] \[\] broken\n)")));
  EXPECT_TRUE(std::regex_search(t, std::regex(stamp + R"(\[DEBUG\] \[:5\] \[G\] quiet\n)")));
  EXPECT_TRUE(std::regex_search(t, std::regex(stamp + R"(\[UNKNOWN\] \[x\.cpp:6\] \[H\] odd level\n)")));
  // WARN and above, and nothing else, are copied to stderr.
  EXPECT_NE(err.find("[WARN ] [b.cpp:3] [F] careful\n"), std::string::npos);
  EXPECT_NE(err.find("[ERROR] [plain:4] [] broken\n"), std::string::npos);
  EXPECT_EQ(err.find("starting"), std::string::npos);
  EXPECT_EQ(err.find("quiet"), std::string::npos);
}

// The percent signs arrive inside an argument. They survive only if the finished message is never
// used as a format string again, which would read arguments that do not exist.
TEST_F(LogFile, APercentInTheMessageStaysLiteral) {
  log().Info("f.cpp", 1, "F", "rate %s", "50%d %s");
  log().Warn("f.cpp", 2, "F", "%s", "100%");
  const std::string t = text();
  EXPECT_NE(t.find("] rate 50%d %s\n"), std::string::npos);
  EXPECT_NE(t.find("] 100%\n"), std::string::npos);
}

TEST_F(LogFile, LongMessagesAreCut) {
  log().Info("f.cpp", 1, "F", "%s", std::string(6000, 'a').c_str());
  const std::string t = text();
  // 4095 characters are kept and the line end still follows, so the next entry starts on its own
  // line. The check after it rules out a 4096th.
  EXPECT_NE(t.find(std::string(4095, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(t.find(std::string(4096, 'a')), std::string::npos);
}

// The file should hold two runs, each between its own banners. The line logged between the runs is
// lost, and the repeated Start() adds no third banner.
TEST_F(LogFile, BannersAndNothingOutsideARun) {
  log().Info("f.cpp", 1, "F", "first run");
  log().Stop();
  log().Info("f.cpp", 2, "F", "dropped after stop");
  ASSERT_TRUE(log().Start(path));
  ASSERT_TRUE(log().Start(path));   // already open: nothing new
  log().Info("f.cpp", 3, "F", "second run");
  log().Stop();
  const std::string t = text();
  const std::string started = "\n========== VstService Log Started ==========\nLog file: " + path + "\n";
  const std::string stopped = "========== VstService Log Stopped ==========\n\n";
  const auto first = t.find(started);
  // The banner begins with a line break, and position 0 means nothing was written before it.
  ASSERT_EQ(first, 0u);
  const auto second = t.find(started, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(t.find("first run"), t.find(stopped));
  EXPECT_GT(t.find("second run"), second);
  EXPECT_EQ(t.find("dropped"), std::string::npos);
  // Finds the second stop banner and checks that it ends exactly at the end of the file.
  EXPECT_EQ(t.find(stopped, t.find(stopped) + 1) + stopped.size(), t.size());
}

TEST_F(LogFile, ResultLinesUseTheAudioCoresTexts) {
  // This call takes no file name, and its lines always carry FmodVstService.cpp. CodeResult is
  // given a path and shortens it.
  log().FmodResult(10, "FmodVstService::InitSystem", 0, "setOutput");
  log().FmodResult(11, "F", 7, "loadPlugin");
  // 200 has no text of its own and must fall back to "Unknown result." while keeping the number.
  log().FmodResult(12, "F", 200, "odd");
  log().CodeResult("a/FmodVstService.cpp", 13, "F", 0, "CreateSound");
  log().CodeResult("a/FmodVstService.cpp", 14, "F", 1, "one");
  log().CodeResult("a/FmodVstService.cpp", 15, "F", 2, "two");
  // Only 1 and 2 are expected to have names here. Other codes, negative ones included, are printed
  // as the number after QM_CODE_.
  log().CodeResult("a/FmodVstService.cpp", 16, "F", 44630064, "line and kind");
  log().CodeResult("a/FmodVstService.cpp", 17, "F", -5, "negative");
  const std::string t = text();
  EXPECT_NE(t.find("[DEBUG] [FmodVstService.cpp:10] [FmodVstService::InitSystem] FMOD setOutput: SUCCESS (No error.)"),
            std::string::npos);
  EXPECT_NE(t.find("[ERROR] [FmodVstService.cpp:11] [F] FMOD loadPlugin: FAILED (The file does not exist., code=7)"),
            std::string::npos);
  EXPECT_NE(t.find("FMOD odd: FAILED (Unknown result., code=200)"), std::string::npos);
  EXPECT_NE(t.find("[DEBUG] [FmodVstService.cpp:13] [F] QM_CODE CreateSound: SUCCESS\n"), std::string::npos);
  EXPECT_NE(t.find("QM_CODE one: FAILED (QM_CODE_FAIL, code=1)"), std::string::npos);
  // The spelling RETUN is part of the logged text and has to match letter for letter.
  EXPECT_NE(t.find("QM_CODE two: FAILED (QM_CODE_FMOD_RETUN_ERROR, code=2)"), std::string::npos);
  EXPECT_NE(t.find("QM_CODE line and kind: FAILED (QM_CODE_44630064, code=44630064)"), std::string::npos);
  EXPECT_NE(t.find("QM_CODE negative: FAILED (QM_CODE_-5, code=-5)"), std::string::npos);
}

TEST(LogPlace, TheFolderVariableTheTemporaryFolderAndAFileThatWillNotOpen) {
  ScratchDir scratch("qm-vstlog");
  struct Case {
    std::string dir;
    std::string expect;
  } cases[] = {
      {scratch.File("a") + "/", scratch.File("a") + "/QuillmereVstService.log"},
      {scratch.File("b"), scratch.File("b") + "/QuillmereVstService.log"},
  };
  // One folder is given with a trailing slash and one without, and both must yield a single slash
  // before the file name. Neither exists beforehand, so asking for the path is what creates it.
  for (const auto& c : cases) {
    setenv("QUILLMERE_DESK_VST_LOG_DIR", c.dir.c_str(), 1);
    EXPECT_EQ(VstServiceLog::DefaultPath(), c.expect);
    EXPECT_TRUE(std::filesystem::is_directory(c.dir)) << c.dir;   // made by the rule
  }
  // Unset or empty: the user's private temporary folder, appended to.
  setenv("TMPDIR", scratch.path().c_str(), 1);
  for (bool empty : {false, true}) {
    if (empty) setenv("QUILLMERE_DESK_VST_LOG_DIR", "", 1);
    else unsetenv("QUILLMERE_DESK_VST_LOG_DIR");
    EXPECT_EQ(VstServiceLog::DefaultPath(), qm::platform::PrivateTempDir() + "/QuillmereVstService.log");
  }
  const std::string file = VstServiceLog::DefaultPath();
  // Written before the log starts, so finding this text still at the front shows that Start()
  // appends and does not truncate.
  qm::testkit::WriteFile(file, std::string("earlier\n"));
  auto& log = VstServiceLog::Instance();
  // Without an argument the log opens the default path, the file prepared above.
  ASSERT_TRUE(log.Start());
  log.Info("f.cpp", 1, "F", "appended");
  log.Stop();
  const std::string t = ReadFile(file);
  EXPECT_EQ(t.rfind("earlier\n", 0), 0u);
  EXPECT_NE(t.find("appended"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // The log was stopped above, so this is a real attempt to open. The parent folder is missing and
  // is not created for a path given explicitly.
  EXPECT_FALSE(log.Start(scratch.File("missing/folder/x.log")));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to open log file: " + scratch.File("missing/folder/x.log")),
            std::string::npos);
  EXPECT_FALSE(log.Started());
  log.Info("f.cpp", 1, "F", "nowhere");   // dropped, no error
}

// Only a last component that is exactly x86, in either case and with or without a trailing slash,
// is dropped. x86_64 and an x86 further up are kept, and "/x86" becomes "/" rather than an empty
// string.
TEST(ServiceFolders, TheExecutableFolderRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/q/core/runtime/x86", "/opt/q/core/runtime"},
      {"/opt/q/core/runtime/X86", "/opt/q/core/runtime"},
      {"/opt/q/core/runtime/x86/", "/opt/q/core/runtime"},
      {"/opt/q/core/runtime", "/opt/q/core/runtime"},
      {"/opt/q/x86_64", "/opt/q/x86_64"},
      {"/opt/x86/bin", "/opt/x86/bin"},
      {"/x86", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TResource::ServiceFolderOf(in), out) << in;
}

TEST(ServiceFolders, VariablesDefaultsAndTheMaterialsTree) {
  ScratchDir scratch("qm-vstfolders");
  setenv("QUILLMERE_DESK_VST_LIBRARY_DIR", "", 1);   // empty: the default
  setenv("QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", scratch.File("pd").c_str(), 1);
  // With no cache variable, the cache folder is expected inside the program data folder set above.
  unsetenv("QUILLMERE_DESK_VST_CACHE_DIR");
  // The materials default hangs below this folder, so the tree is created in the scratch folder
  // and not in the user's own.
  setenv("APPDATA", scratch.File("roaming").c_str(), 1);
  unsetenv("QUILLMERE_DESK_VST_MATERIALS_DIR");
  TResource t;
  ASSERT_EQ(TResource::InitServiceFolders(t), 0u);
  const std::string exe = TResource::ServiceFolderOf(qm::platform::ExecutableDir());
  EXPECT_EQ(t.Utf8(TResource::kExecutable), exe);
  EXPECT_EQ(t.Utf8(TResource::kLibrary), qm::platform::LibraryDirOf(exe));
  EXPECT_EQ(t.Utf8(TResource::kProgramData), scratch.File("pd"));
  EXPECT_EQ(t.Utf8(TResource::kCache), scratch.File("pd") + "/cache");
  EXPECT_EQ(t.Utf8(TResource::kRoaming), scratch.File("roaming"));
  const std::string materials = scratch.File("roaming") + "/orvena Quillmere/Materials";
  EXPECT_EQ(t.Utf8(TResource::kMaterials), materials);
  // The empty entry stands for the materials folder itself.
  for (const char* sub : {"", "/icon/ai_voices", "/icon/soundboard/category", "/icon/soundboard/sound", "/sound/ai_voices"})
    EXPECT_TRUE(std::filesystem::is_directory(materials + sub)) << sub;
  EXPECT_TRUE(std::filesystem::is_directory(scratch.File("pd") + "/cache"));

  setenv("QUILLMERE_DESK_VST_LIBRARY_DIR", scratch.File("lib").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_MATERIALS_DIR", scratch.File("mat").c_str(), 1);
  TResource u;
  // A second table filled after the variables changed must show the new values, so they are read
  // on each call and not remembered.
  ASSERT_EQ(TResource::InitServiceFolders(u), 0u);
  EXPECT_EQ(u.Utf8(TResource::kLibrary), scratch.File("lib"));
  EXPECT_EQ(u.Utf8(TResource::kMaterials), scratch.File("mat"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.File("mat") + "/icon/soundboard/category"));
}

// Returns an empty table pointer, which stands for an allocation that failed and lets the test
// reach that branch without using up memory.
class NoMemoryTools : public QMTools {
 protected:
  eu_ptr<TResource> MakeTable() override { return {}; }
};

TEST(ServiceFolders, ToolsReadyOnlyWithATable) {
  ScratchDir scratch("qm-vstfolders");
  setenv("QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", scratch.File("pd").c_str(), 1);
  setenv("QUILLMERE_DESK_VST_MATERIALS_DIR", scratch.File("mat").c_str(), 1);
  QMTools tools;
  // An empty lock pointer is accepted: Init still succeeds and the table is there.
  EXPECT_EQ(tools.Init(eu_ptr<ILock>()), 0u);
  EXPECT_TRUE(tools.Ready());
  ASSERT_TRUE(tools.Folders());
  NoMemoryTools broken;
  const EngineResultCode rc = broken.Init(eu_ptr<ILock>());
  // Only the kind is compared, because the full code also carries other information, such as a
  // line number, that changes with the source.
  EXPECT_EQ(ResultKind(rc), EngineResultKind::NO_MEMORY);
  EXPECT_FALSE(broken.Ready());
}

}  // namespace
