/*
 * Runs the settings store against real files in a scratch folder: what the getters make of good,
 * odd and broken content, how the setters rewrite the file, and how the folder table is filled.
 * SetUp passes the folders through environment variables, so they must be set before
 * ResourceTools::Init reads them; GlobalSettings then takes its file path from that table. The
 * last two tests let a helper program write the same file from other processes, to be killed in
 * mid-write or to compete with a second writer.
 */
#include "GlobalSettings.h"
#include "JsonFile.h"
#include "Resource.h"

#include "ChildProcess.h"
#include "platform/Paths.h"
#include "testkit/ScratchDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using qm::testkit::ReadFile;
using qm::testkit::WriteFile;

// Cleared before each test and before each row of DirectoryTable, so that values from the
// developer's shell or an earlier row cannot leak in.
const char* const kDirVariables[] = {"QUILLMERE_DESK_ENGINE_DIR", "QUILLMERE_DESK_LIBRARY_DIR",
                                     "QUILLMERE_DESK_PROGRAM_DATA_DIR", "QUILLMERE_DESK_CACHE_DIR",
                                     "QUILLMERE_DESK_MATERIALS_DIR"};

// A private program-data folder, runtime folder and log folders per test.
class Settings : public ::testing::Test {
 protected:
  // The data folder is created here because a save does not create it: FailedWriteReturnsFalse
  // relies on a missing folder making the setter fail. The materials variable has to be set as
  // well, since Init reports a failure without it, although nothing is created at that path.
  void SetUp() override {
    for (const char* v : kDirVariables) unsetenv(v);
    unsetenv("QUILLMERE_DESK_SETTINGS_MUTEX");
    data_ = scratch_.path() + "/data";
    fs::create_directories(data_);
    setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", data_.c_str(), 1);
    setenv("QUILLMERE_DESK_MATERIALS_DIR", (scratch_.path() + "/materials").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", scratch_.path().c_str(), 1);
    setenv("LOCALAPPDATA", scratch_.path().c_str(), 1);
    setenv("TMPDIR", scratch_.path().c_str(), 1);
    file_ = data_ + "/settings.json";
  }

  // Load is expected to return 0 whatever state the file is in: some tests call this before any
  // file exists, others after writing one that does not parse.
  std::unique_ptr<GlobalSettings> Make() {
    eu_ptr<ResourceTools> tools = eu_make<ResourceTools>();
    EXPECT_EQ(tools->Init(), 0u);
    auto s = std::make_unique<GlobalSettings>(tools);
    EXPECT_EQ(s->Load(), 0u);
    EXPECT_EQ(s->Path(), file_);
    return s;
  }

  std::string Log() const {
    return ReadFile(scratch_.path() + "/orvena/Quillmere/logs/QuillmereEngine.debug.log");
  }

  qm::test::ScratchDir scratch_;
  std::string data_, file_;
};

// What the device getters return when no usable entry is found, as opposed to 0, which stands for
// an entry whose value cannot be converted.
constexpr std::uint64_t kNone = GlobalSettings::kNoDevice;

}  // namespace

// One GlobalSettings object serves all rows while the file is changed behind its back, so a getter
// that kept a cached value would fail from the first row that differs.
TEST_F(Settings, GettersReadTheFileEveryTime) {
  struct Case {
    const char* content;  // nullptr: no file
    std::uint64_t speaker, micphone;
    float volume;
  };
  // An absent member gives the default, but a member of the wrong type gives 0: "123" as a string
  // and null both read as 0. Numbers are converted: -2 wraps to 2^64 - 2, 12.9 is cut to 12, and
  // 1e300, which does not fit, becomes 0. The volume is clamped to 0..200, so 250 reads as 200 and
  // -5 as 0.
  const Case cases[] = {
      {nullptr, kNone, kNone, 100},
      {"", kNone, kNone, 100},
      {"{bad", kNone, kNone, 100},
      {"[1,2]", kNone, kNone, 100},
      {R"({"rudadazo": 5})", kNone, kNone, 100},
      {R"({"rudadazo": {"speaker": 123}})", 123, kNone, 100},
      {R"({"rudadazo": {"speaker": "123"}})", 0, kNone, 100},
      {R"({"rudadazo": {"speaker": -2, "micphone": 12.9}})", 0xFFFFFFFFFFFFFFFEull, 12, 100},
      {R"({"rudadazo": {"speaker": 18446744073709551615, "micphone": null}})", kNone, 0, 100},
      {R"({"rudadazo": {"speaker": 1e300}})", 0, kNone, 100},
      {R"({"soundboard": {"volume": 250}})", kNone, kNone, 200},
      {R"({"soundboard": {"volume": -5}})", kNone, kNone, 0},
      {R"({"soundboard": {"volume": "loud"}})", kNone, kNone, 0},
      {R"({"soundboard": {"volume": 55.5}})", kNone, kNone, 55.5f},
      {R"({"soundboard": 3})", kNone, kNone, 100},
      {R"({"soundboard": {}})", kNone, kNone, 100},
  };
  auto s = Make();
  for (const auto& c : cases) {
    if (c.content) WriteFile(file_, c.content); else fs::remove(file_);
    const std::string what = c.content ? c.content : "(no file)";
    EXPECT_EQ(s->GetSpeaker(), c.speaker) << what;
    EXPECT_EQ(s->GetMicphone(), c.micphone) << what;
    EXPECT_FLOAT_EQ(s->GetSoundBoardVolume(), c.volume) << what;
  }
}

// A setter reads the whole document, changes one member and writes everything back, so members it
// does not know must survive.
TEST_F(Settings, SetterKeepsOtherMembersWithFourSpaceIndentation) {
  WriteFile(file_, R"({"zeta": [1, 2], "rudadazo": {"speaker": 5}, "other": {"x": true}})");
  auto s = Make();
  ASSERT_TRUE(s->SetMicphone(42));
  // The comparison is byte for byte. The keys come out in alphabetical order because
  // nlohmann::json keeps objects in a sorted map, so "zeta" moves from first to last, and there is
  // no newline at the end.
  EXPECT_EQ(ReadFile(file_),
            "{\n"
            "    \"other\": {\n"
            "        \"x\": true\n"
            "    },\n"
            "    \"rudadazo\": {\n"
            "        \"micphone\": 42,\n"
            "        \"speaker\": 5\n"
            "    },\n"
            "    \"zeta\": [\n"
            "        1,\n"
            "        2\n"
            "    ]\n"
            "}");
  EXPECT_EQ(s->GetMicphone(), 42u);
  EXPECT_EQ(s->GetSpeaker(), 5u);

  // Storing the "no device" value must read back as the same value and not turn into 0 or an
  // error.
  ASSERT_TRUE(s->SetSpeaker(kNone));
  EXPECT_EQ(s->GetSpeaker(), kNone);
  ASSERT_TRUE(s->SetSoundBoardVolume(150));
  EXPECT_FLOAT_EQ(s->GetSoundBoardVolume(), 150);
  EXPECT_EQ(s->GetMicphone(), 42u);
}

TEST_F(Settings, MissingFileIsCreated) {
  auto s = Make();
  ASSERT_TRUE(s->SetSpeaker(9));
  // Parsed values are compared here, so this test does not depend on the indentation.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(file_)), nlohmann::json::parse(R"({"rudadazo": {"speaker": 9}})"));
  EXPECT_TRUE(fs::is_empty(data_) == false);
  // Only the file itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);
}

// The text is cut off after "keep", so it cannot be merged with the new value. The setter still
// succeeds: the old bytes stay available under the .bad name and a fresh document takes their
// place.
TEST_F(Settings, UnparsableFileIsMovedAsideBeforeWriting) {
  WriteFile(file_, "{\"rudadazo\": {\"speaker\": 1}, \"keep\": ");
  auto s = Make();
  ASSERT_TRUE(s->SetSpeaker(7));
  EXPECT_EQ(ReadFile(file_ + ".bad"), "{\"rudadazo\": {\"speaker\": 1}, \"keep\": ");
  EXPECT_EQ(s->GetSpeaker(), 7u);
  EXPECT_NE(Log().find("Unparsable settings file moved aside: " + file_ + ".bad"), std::string::npos);
}

// A settings file whose "keep" member holds arrays or objects nested so that
// the whole document is `depth` levels deep (the outer object is level 1).
std::string NestedSettings(int depth, bool objects) {
  std::string inner;
  // Six bytes a level are enough for either form: an object level takes five characters to open
  // and one to close, an array level two in all.
  inner.reserve(static_cast<std::size_t>(depth) * 6);
  // Counting starts at 2 because the outer object is already level 1; a depth of 3 with arrays
  // gives [[0]] as the value of "keep".
  for (int level = 2; level <= depth; ++level) inner += objects ? "{\"a\":" : "[";
  inner += "0";
  for (int level = 2; level <= depth; ++level) inner += objects ? "}" : "]";
  return "{\"rudadazo\": {\"speaker\": 1}, \"keep\": " + inner + "}";
}

// Checks both sides of the limit: kMaxJsonDepth levels still parse, one more does not, and arrays
// and objects count alike. The getters and setters must agree on this, otherwise a file could read
// as broken and yet be merged, or the reverse.
TEST_F(Settings, NestingPastTheDepthLimitIsUnparsable) {
  struct Case {
    int depth;
    bool objects;
    bool unparsable;
  };
  const Case cases[] = {
      {100000, false, true},  {100000, true, true},
      {kMaxJsonDepth + 1, false, true}, {kMaxJsonDepth + 1, true, true},
      {kMaxJsonDepth, false, false},    {kMaxJsonDepth, true, false},
  };
  auto s = Make();
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.depth) + (c.objects ? " objects" : " arrays");
    const std::string content = NestedSettings(c.depth, c.objects);
    // Removes what the previous row moved aside, so that the checks for the .bad file below speak
    // about this row.
    fs::remove(file_ + ".bad");
    WriteFile(file_, content);
    EXPECT_EQ(s->GetSpeaker(), c.unparsable ? kNone : 1u) << what;
    ASSERT_TRUE(s->SetMicphone(4)) << what;
    EXPECT_EQ(s->GetMicphone(), 4u) << what;
    if (c.unparsable) {
      EXPECT_EQ(ReadFile(file_ + ".bad"), content) << what;
      // The replacement document holds the microphone value alone, so the speaker that stood in
      // the refused text is gone from the live file.
      EXPECT_EQ(s->GetSpeaker(), kNone) << what;
    } else {
      EXPECT_FALSE(fs::exists(file_ + ".bad")) << what;
      EXPECT_EQ(s->GetSpeaker(), 1u) << what;
      // The setter changes the indentation, so the nested part is compared as parsed values, not
      // as text.
      EXPECT_EQ(nlohmann::json::parse(ReadFile(file_))["keep"], nlohmann::json::parse(content)["keep"])
          << what;
    }
  }
}

// These files parse, but the place where the value belongs is not an object. The setter then
// returns false and leaves the bytes untouched, unlike unparsable text, which is moved aside and
// replaced.
TEST_F(Settings, MemberOfWrongTypeLeavesTheFileAlone) {
  struct Case {
    const char* content;
    bool volume;  // which setter: the volume or the speaker
  };
  const Case cases[] = {{R"({"rudadazo": "text"})", false}, {"[1, 2]", false}, {"17", true},
                        {R"({"soundboard": [3]})", true}};
  auto s = Make();
  for (const auto& c : cases) {
    WriteFile(file_, c.content);
    EXPECT_FALSE(c.volume ? s->SetSoundBoardVolume(3) : s->SetSpeaker(3)) << c.content;
    EXPECT_EQ(ReadFile(file_), c.content);
  }
  EXPECT_NE(Log().find("] B(c=0x1, e="), std::string::npos);
}

TEST_F(Settings, FailedWriteReturnsFalse) {
  eu_ptr<ResourceTools> tools = eu_make<ResourceTools>();
  // Must come before Init, which copies the variable into the table. Load still returns 0 with the
  // folder missing; the failure first shows when the setter saves, with error 2, "no such file or
  // directory".
  setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", (data_ + "/missing-folder").c_str(), 1);
  ASSERT_EQ(tools->Init(), 0u);
  GlobalSettings s(tools);
  ASSERT_EQ(s.Load(), 0u);
  EXPECT_FALSE(s.SetSpeaker(1));
  EXPECT_NE(Log().find("save json file failed. err=0x2 file=" + data_ + "/missing-folder/settings.json"),
            std::string::npos);
  EXPECT_FALSE(SaveJsonFile(nlohmann::json::object(), ""));
}

// With an empty folder name, simply appending "/settings.json" would point at the root of the file
// system. The path must stay empty instead, so that setters fail and getters return their
// defaults.
TEST_F(Settings, NoProgramDataFolderNeverMeansTheRoot) {
  unsetenv("QUILLMERE_DESK_PROGRAM_DATA_DIR");
  // Remembered so that the test also passes on a machine that already has such a file.
  const bool root_file_existed = fs::exists("/settings.json");
  eu_ptr<ResourceTools> tools = eu_make<ResourceTools>();
  const EngineResultCode rc = tools->Init();
  // The mask drops the OS error in the high half of the code, leaving the line and the kind.
  EXPECT_EQ(rc & 0xFFFFFFFFu, 0x1C0001u);  // line 28, kind 1
  GlobalSettings s(tools);
  EXPECT_NE(s.Load(), 0u);
  EXPECT_EQ(s.Path(), "");
  EXPECT_FALSE(s.SetSpeaker(5));
  EXPECT_EQ(s.GetSpeaker(), kNone);
  EXPECT_EQ(fs::exists("/settings.json"), root_file_existed);

  // An empty tools pointer has to come back as an error code from Load, not be dereferenced.
  GlobalSettings without_tools{eu_ptr<ResourceTools>()};
  EXPECT_EQ(without_tools.Load() & 0xFFFFFFFFu, 0x1B0001u);  // line 27
}

// Each row gives the variables, the source line Init is expected to fail at, and the folders in
// the table afterwards. Without variables of their own, the engine folder falls back to the
// executable's, the library folder is derived from the engine folder, and the cache becomes
// "/cache" under the program data. A variable set to an empty string counts as unset, and a
// trailing slash is kept.
TEST_F(Settings, DirectoryTable) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::uint32_t failing_line;  // 0: success
    std::string engine, library, program_data, cache, materials;
  };
  const std::string exe = qm::platform::ExecutableDir();
  const std::string long_path = "/" + std::string(300, 'p');
  const Case cases[] = {
      {{{"QUILLMERE_DESK_ENGINE_DIR", "/opt/e"}, {"QUILLMERE_DESK_PROGRAM_DATA_DIR", "/pd"},
        {"QUILLMERE_DESK_MATERIALS_DIR", "/m"}},
       0, "/opt/e", "/resources/library", "/pd", "/pd/cache", "/m"},
      {{{"QUILLMERE_DESK_LIBRARY_DIR", "/lib/"}, {"QUILLMERE_DESK_PROGRAM_DATA_DIR", "/pd/"},
        {"QUILLMERE_DESK_CACHE_DIR", "/c"}, {"QUILLMERE_DESK_MATERIALS_DIR", "/m"}},
       0, exe, "/lib/", "/pd/", "/c", "/m"},
      {{{"QUILLMERE_DESK_ENGINE_DIR", ""}, {"QUILLMERE_DESK_PROGRAM_DATA_DIR", "/pd"}},
       35, exe, qm::platform::LibraryDirOf(exe), "/pd", "/pd/cache", ""},
      {{{"QUILLMERE_DESK_PROGRAM_DATA_DIR", long_path}, {"QUILLMERE_DESK_MATERIALS_DIR", "/m"}},
       28, exe, qm::platform::LibraryDirOf(exe), "", "", ""},
  };
  for (const auto& c : cases) {
    for (const char* v : kDirVariables) unsetenv(v);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    ResourceTools tools;
    const EngineResultCode rc = tools.Init();
    EXPECT_EQ(ResultLine(rc), c.failing_line);
    EXPECT_EQ(tools.Initialised(), c.failing_line == 0);
    // The table exists even after a failed Init, which is what lets the failing rows check its
    // partly filled fields.
    ASSERT_TRUE(tools.Table().valid());
    const TResource& t = *tools.Table();
    EXPECT_EQ(TResource::Utf8(t.EngineDir), c.engine);
    EXPECT_EQ(TResource::Utf8(t.LibraryDir), c.library);
    EXPECT_EQ(TResource::Utf8(t.ProgramDataDir), c.program_data);
    EXPECT_EQ(TResource::Utf8(t.CacheDir), c.cache);
    EXPECT_EQ(TResource::Utf8(t.MaterialsDir), c.materials);
  }
}

TEST_F(Settings, WriterKilledMidWriteLeavesTheOldFileWhole) {
  nlohmann::json big;
  // 4 << 20 is 4 MiB, four times the limit given to the writer below, so its write cannot
  // complete.
  big["blob"] = std::string(4 << 20, 'b');
  big["rudadazo"]["micphone"] = 3;
  ASSERT_TRUE(SaveJsonFile(big, file_));
  const std::string before = ReadFile(file_);

  // The writer may write 1 MiB: the kernel kills it part-way through the
  // 4 MiB file.
  qm::test::ChildProcess writer({qm::test::HelperPath("common_settings_helper"), "crash", "1048576"});
  // Wait reports death by a signal as 128 plus the signal number, as a shell does.
  EXPECT_EQ(writer.Wait(std::chrono::seconds(30)), 128 + SIGXFSZ);
  EXPECT_EQ(ReadFile(file_), before);

  // Killed at arbitrary moments of a write loop, too.
  for (int round = 0; round < 4; ++round) {
    qm::test::ChildProcess loop({qm::test::HelperPath("common_settings_helper"), "speaker", "-1"});
    // This line is printed after the first completed write, so the kill below lands in the running
    // loop and not in the program's start-up.
    ASSERT_EQ(loop.ReadLine(std::chrono::seconds(30)), "started");
    // The rounds wait 5, 14, 23 and 32 ms, so that the kills hit different points of the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 9 * round));
    loop.Kill(SIGKILL);
    EXPECT_EQ(loop.Wait(), 128 + SIGKILL);
    const auto now = nlohmann::json::parse(ReadFile(file_));  // throws when torn
    // Each pass of the loop rewrites the large blob too, so its full size shows that no pass lost
    // or cut the members it was not changing.
    EXPECT_EQ(now["blob"].get<std::string>().size(), std::size_t{4} << 20);
    EXPECT_EQ(now["rudadazo"]["micphone"], 3);
  }
}

// Both helpers read, change and rewrite the same file 200 times. Without a lock held over the
// whole sequence, one could write back a stale copy and undo the other's latest value; with it,
// both end at 199, the last of 0..199.
TEST_F(Settings, WritersInTwoProcessesKeepEachOthersChange) {
  qm::test::ChildProcess a({qm::test::HelperPath("common_settings_helper"), "speaker", "200"});
  qm::test::ChildProcess b({qm::test::HelperPath("common_settings_helper"), "micphone", "200"});
  ASSERT_EQ(a.Wait(std::chrono::seconds(60)), 0);
  ASSERT_EQ(b.Wait(std::chrono::seconds(60)), 0);
  auto s = Make();
  EXPECT_EQ(s->GetSpeaker(), 199u);
  EXPECT_EQ(s->GetMicphone(), 199u);
}
