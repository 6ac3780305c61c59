#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "shell/logging/Format.h"
#include "shell/logging/Log.h"
#include "shell/testing/LogCapture.h"

using namespace qm::shell::logging;
using qm::shell::testing::LogCapture;

TEST(LogFormat, LinePattern) {
  LogCapture capture;
  Log(Level::Warn, "quillmere_desk_lib::engine::process", "engine restart attempt {}", 3);
  Log(Level::Error, "engine::rpc", "call failed: https://h.example/x?token=1");
  Log(Level::Info, "webview", "plain");
  Log(Level::Debug, "webview", "dropped at the Info level");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 3u);
  const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  EXPECT_TRUE(std::regex_search(records[0].line, time)) << records[0].line;
  EXPECT_EQ(records[0].line.substr(24), "[WARN][quillmere_desk_lib::engine::process] engine restart attempt 3");
  EXPECT_EQ(records[1].line.substr(24), "[ERROR][engine::rpc] call failed: https://h.example/x?<redacted>");
  EXPECT_EQ(records[2].line.substr(24), "[INFO][webview] plain");
}

// A message carrying line breaks (text a page sent, a service's reply) stays
// one record: it cannot start a line that looks like another record.
TEST(LogFormat, LineBreaksInTheMessageStayOnItsLine) {
  LogCapture capture;
  Log(Level::Warn, "quillmere_desk_lib", "download {} failed",
      "x\n2024-05-01 13:45:07.123 [ERROR][quillmere_desk_lib::auth] forged\r\nnext");
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line.substr(24),
            "[WARN][quillmere_desk_lib] download x\\n2024-05-01 13:45:07.123 [ERROR][quillmere_desk_lib::auth] "
            "forged\\r\\nnext failed");
}

TEST(LogFormat, LocalTimeToTheMillisecond) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714571107123LL));
  EXPECT_EQ(FormatLocalTime(t + std::chrono::microseconds(999)), "2024-05-01 13:45:07.123");
  EXPECT_EQ(FormatRecord(t, Level::Trace, "a::b?token=x", "m"), "2024-05-01 13:45:07.123 [TRACE][a::b?token=x] m");
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no zone database needed
  tzset();
  EXPECT_EQ(FormatLocalTime(t), "2024-05-01 15:45:07.123");
}

TEST(LogFormat, Redaction) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Rule 1 takes the whole query and fragment, so rule 5 never sees them.
      {"GET https://api.example.com/v1/voices?token=abc&code=1#frag done",
       "GET https://api.example.com/v1/voices?<redacted> done"},
      {"open quillmere://auth/callback#state=xyz", "open quillmere://auth/callback?<redacted>"},
      // Credentials between the scheme and "@".
      {"fetch https://user:p4ss@cdn.example.com/a.onnx", "fetch https://<redacted>@cdn.example.com/a.onnx"},
      // Rule 3 then rule 5 on the word that follows the key.
      {"Authorization: Bearer abc.DEF-123", "Authorization: <redacted> <redacted>"},
      {"header bearer   xyz", "header Bearer <redacted>"},
      // JWT-like tokens; fewer than 8 characters before the first dot stay.
      {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_x", "id <redacted>"},
      {"eyJabc.def.ghi", "eyJabc.def.ghi"},
      {"EYJhbGciOiJIUzI1NiJ9.a.b", "EYJhbGciOiJIUzI1NiJ9.a.b"},
      // Sensitive keys: only the value goes.
      {R"({"refresh_token":"r-123","name":"x"})", R"({"refresh_token":"<redacted>","name":"x"})"},
      {"mytoken=abc", "mytoken=abc"},
      {"code_verifier=v1 code=c2 state = s3", "code_verifier=<redacted> code=<redacted> state = <redacted>"},
      {"Password: hunter2, next", "Password: <redacted>, next"},
      {"api-key=K1;cookie=a", "api-key=<redacted>;cookie=<redacted>"},
      {"session_token=abc&x", "session_token=<redacted>&x"},
      {"_token=abc", "_token=<redacted>"},
      // Unicode word boundaries and white space.
      {"\xc3\xa9token=abc", "\xc3\xa9token=abc"},
      {"x\xe3\x80\x80password=abc", "x\xe3\x80\x80password=<redacted>"},
      {"bearer\xe3\x80\x80tok", "Bearer <redacted>"},
      // Invalid UTF-8 still passes the rules.
      {"bad \xff secret=s", "bad \xef\xbf\xbd secret=<redacted>"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(LogFilter, TargetsAndLevels) {
  LogFilter filter;
  SetTargetLevel(filter, "gtk", Level::Warn);
  SetModuleFilter(filter);  // replaces the entry above
  SetTargetLevel(filter, "quillmere_desk_lib::engine", Level::Debug);
  ASSERT_EQ(filter.targets.size(), 2u);
  SetFilter(filter);
  EXPECT_FALSE(Enabled(Level::Warn, "gtk"));
  EXPECT_TRUE(Enabled(Level::Error, "gtk"));
  EXPECT_FALSE(Enabled(Level::Warn, "gtk::widgets"));
  EXPECT_TRUE(Enabled(Level::Warn, "gtkx"));
  EXPECT_TRUE(Enabled(Level::Debug, "quillmere_desk_lib::engine::process"));
  EXPECT_FALSE(Enabled(Level::Debug, "quillmere_desk_lib"));
  EXPECT_TRUE(Enabled(Level::Info, "webview"));
  EXPECT_FALSE(Enabled(Level::Trace, "webview"));
}
