/*
 * Checks the two log files written for each message: a UTF-8 debug log and a UTF-16 temp log with
 * a byte-order mark. The Log fixture points the environment at a fresh scratch folder, the tests
 * call the logging functions, and the files are read back, split into lines and matched against
 * one pattern per file. Further tests cover failure lines, the size limit of the temp log and two
 * processes writing at once.
 */
#include "Log.h"

#include "ChildProcess.h"
#include "platform/Text.h"
#include "testkit/ScratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qm::testkit::ReadFile;

std::u16string FromUtf16Le(const std::string& bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would set
    // the upper bits of the unit.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

// Every line must end in CR LF. Text after the last one fails the test and is left out of the
// result; an empty input gives no lines.
std::vector<std::string> SplitCrLf(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto nl = s.find("\r\n"); nl != std::string::npos; nl = s.find("\r\n", at)) {
    lines.push_back(s.substr(at, nl - at));
    at = nl + 2;
  }
  EXPECT_EQ(at, s.size()) << "text after the last line break";
  return lines;
}

// The temp log's lines as UTF-8, after checking its byte-order mark.
std::vector<std::string> TempLines(const std::string& path) {
  const std::string bytes = ReadFile(path);
  // These are EXPECT checks because gtest's ASSERT macros need a function returning void.
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.size() % 2, 0u);
  return SplitCrLf(qm::platform::WideToUtf8(FromUtf16Le(bytes.substr(2))));
}

const std::regex kDebugLine(
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} pid=\d+ tid=\d+\] (.*))");
// Both ids need at least five digits here, unlike in the debug log. Group 1 is the message in both
// patterns.
const std::regex kTempLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}, \d{5,}/\d{5,}\] (.*))");

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOCALAPPDATA", (scratch_.path() + "/local").c_str(), 1);
    setenv("TMPDIR", (scratch_.path() + "/tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch_.path() + "/run").c_str(), 1);
    // Only tmp and run are created here; the folders below local are left to the logger.
    mkdir((scratch_.path() + "/tmp").c_str(), 0700);
    mkdir((scratch_.path() + "/run").c_str(), 0700);
    debug_path_ = scratch_.path() + "/local/orvena/Quillmere/logs/QuillmereEngine.debug.log";
    temp_path_ = scratch_.path() + "/tmp/Quillmere-" + std::to_string(getuid()) + "/Quillmere.log";
  }
  qm::test::ScratchDir scratch_;
  std::string debug_path_, temp_path_;
};

}  // namespace

TEST_F(Log, BothFilesGetOneLineInTheirFormats) {
  EXPECT_EQ(EngineDebugLogPath(), debug_path_);
  EXPECT_EQ(TempLogPath(), temp_path_);
  LogMessage(u"hello %s %d", u"w\u00e9rld", 5);
  LogMessageUtf8("utf8 %s", "\xE2\x82\xAC");

  const std::string debug = ReadFile(debug_path_);
  ASSERT_FALSE(debug.empty());
  EXPECT_NE(debug.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
  auto lines = SplitCrLf(debug);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kDebugLine)) << lines[0];
  EXPECT_EQ(m[1], "hello w\xC3\xA9rld 5");
  ASSERT_TRUE(std::regex_match(lines[1], m, kDebugLine)) << lines[1];
  EXPECT_EQ(m[1], "utf8 \xE2\x82\xAC");

  auto temp = TempLines(temp_path_);
  ASSERT_EQ(temp.size(), 2u);
  ASSERT_TRUE(std::regex_match(temp[0], m, kTempLine)) << temp[0];
  EXPECT_EQ(m[1], "hello w\xC3\xA9rld 5");
  const std::string pid = std::to_string(getpid());
  // Short process ids are padded with zeros to five digits: 42 is expected as ", 00042/".
  EXPECT_NE(temp[0].find(", " + std::string(pid.size() < 5 ? 5 - pid.size() : 0, '0') + pid + "/"),
            std::string::npos);

  struct stat st{};
  ASSERT_EQ(stat(temp_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((scratch_.path() + "/tmp/Quillmere-" + std::to_string(getuid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Log, EmptyMessageWritesNothingAndBadFormatIsDropped) {
  LogMessage(u"");
  LogMessageUtf8("");
  LogMessage(u"bad %n", nullptr);
  EXPECT_TRUE(ReadFile(debug_path_).empty());
  // The temp log is opened (and started with its mark) but holds no line.
  EXPECT_TRUE(TempLines(temp_path_).empty());
}

TEST_F(Log, InvalidUtf8GoesByteWiseToTempLogOnly) {
  // Neither byte can occur in valid UTF-8. The temp log turns each into the unit of the same
  // value, so 0xFF becomes U+00FF.
  LogMessageUtf8("raw %s", "\xFF\xFE");
  const auto temp_bytes = ReadFile(temp_path_);
  const std::u16string text = FromUtf16Le(temp_bytes.substr(2));
  EXPECT_NE(text.find(u"raw \u00FF\u00FE\r\n"), std::u16string::npos);
  // The debug log gets the U+FFFD form.
  EXPECT_NE(ReadFile(debug_path_).find("raw \xEF\xBF\xBD\xEF\xBF\xBD\r\n"), std::string::npos);
}

TEST_F(Log, FailureLineForms) {
  errno = 0;
  const EngineResultCode code = ReportFailure(1, 0, 18, EngineResultKind::FAIL, "core\\native\\code\\x\\Y");
  EXPECT_EQ(code, 0x120001u);
  LogFailureLine('C', 0x30, 2, 77, "t\\C");
  LogFailureLine('L', 5, 0, 9, "t\\L");
  LogFailureLine('B', 5, 0, 9, "t\\B");
  LogExceptionLine(0, 12, "t\\E", "boom");
  LogExceptionLine(0, 13, "t\\E", nullptr);
  const auto lines = SplitCrLf(ReadFile(debug_path_));
  const char* expect[] = {
      "B(c=0x1, e=0, l=18) var=0x120001, core\\native\\code\\x\\Y",
      "C(c=0x30, e=2, l=77) t\\C",
      "L(c=0x5, e=0, l=9) t\\L",
      "B(c=0x5, e=0, l=9) t\\B",
      "TL(e=0, l=12) t\\E. boom",
      "TL(e=0, l=13) t\\E. unknown exception(...)",
  };
  ASSERT_EQ(lines.size(), std::size(expect));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kDebugLine));
    EXPECT_EQ(m[1], expect[i]);
  }
  // A path containing the source root is cut to start at core, with backslashes and no extension;
  // the other path keeps just its file name.
  EXPECT_EQ(SourceTag(__FILE__), "core\\native\\code\\common\\tests\\log_test");
  EXPECT_EQ(SourceTag("/elsewhere/Thing.cpp"), "Thing");
}

TEST_F(Log, SiteMacroCarriesErrnoAndLine) {
  errno = 13;
  // The macro call must stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  const EngineResultCode code = QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  EXPECT_EQ(code, MakeEngineResult(EngineResultKind::FAIL, line, 13));
  EXPECT_EQ(errno, 13);  // logging leaves errno alone
}

TEST_F(Log, TempLogIsCutOnlyPastTenMebibytes) {
  LogMessage(u"first");
  // Stretches the file with zero bytes to exactly the limit, which must not yet trigger a cut.
  ASSERT_EQ(truncate(temp_path_.c_str(), TempLogFile::kMaxSize), 0);
  LogMessage(u"at limit");
  const auto size_after = ReadFile(temp_path_).size();
  EXPECT_GT(size_after, TempLogFile::kMaxSize);  // appended, not cut

  // One byte over the limit makes the next message start the file afresh. TempLines also proves
  // that the byte-order mark was written again.
  ASSERT_EQ(truncate(temp_path_.c_str(), TempLogFile::kMaxSize + 1), 0);
  LogMessage(u"past limit");
  const auto lines = TempLines(temp_path_);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kTempLine));
  EXPECT_EQ(m[1], "past limit");
}

TEST_F(Log, ConcurrentWritersInTwoProcessesKeepWholeLines) {
  const int kCount = 300;
  // Both children are started before either is waited for, so that their writes can overlap.
  qm::test::ChildProcess a({qm::test::HelperPath("common_log_helper"), std::to_string(kCount), "A"});
  qm::test::ChildProcess b({qm::test::HelperPath("common_log_helper"), std::to_string(kCount), "B"});
  ASSERT_EQ(a.Wait(std::chrono::seconds(60)), 0);
  ASSERT_EQ(b.Wait(std::chrono::seconds(60)), 0);

  const std::regex body(R"(writer ([AB]) (\d+) x{200})");
  auto check = [&](const std::vector<std::string>& lines, const std::regex& prefix) {
    ASSERT_EQ(lines.size(), 2u * kCount);
    int next[2] = {0, 0};
    for (const auto& l : lines) {
      std::smatch m, mb;
      ASSERT_TRUE(std::regex_match(l, m, prefix)) << l;
      const std::string rest = m[1];
      // A line torn or mixed with the other writer's text would not match the full body with its
      // 200 padding characters.
      ASSERT_TRUE(std::regex_match(rest, mb, body)) << rest;
      const int who = mb[1] == "A" ? 0 : 1;
      EXPECT_EQ(std::stoi(mb[2]), next[who]++);  // each writer's lines in order
    }
  };
  check(SplitCrLf(ReadFile(debug_path_)), kDebugLine);
  // A second byte-order mark written by the other process would sit in front of a line and break
  // the match, so this also checks that the file is started only once.
  check(TempLines(temp_path_), kTempLine);
}
