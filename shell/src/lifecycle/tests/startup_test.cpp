// The start-up steps before the window: the predecessor switch and its wait,
// the launch source, the account manager's inputs and the telemetry start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "shell/auth/Client.h"
#include "shell/lifecycle/Lifecycle.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::lifecycle {
namespace {

using namespace std::chrono_literals;

// An unusable value is skipped and does not end the search: of 12x, -1 and 77 the result is 77.
// The scan includes the first argument, which is why 5 wins over 6.
TEST(Predecessor, TheFirstValidSwitchNamesIt) {
  struct Case {
    Args args;
    std::optional<std::uint32_t> pid;
  };
  // The value must fit 32 unsigned bits: 4294967295 is the largest that does, and one more is
  // rejected. One leading plus is accepted, but a minus, a blank, a lone plus or trailing letters
  // are not.
  const Case cases[] = {
      {{"qd", "--after-pid=4242"}, 4242},
      {{"qd", "--after-pid=+4242"}, 4242},
      {{"qd", "--after-pid=-1"}, std::nullopt},
      {{"qd", "--after-pid="}, std::nullopt},
      {{"qd", "--after-pid=+"}, std::nullopt},
      {{"qd", "--after-pid=12x"}, std::nullopt},
      {{"qd", "--after-pid= 12"}, std::nullopt},
      {{"qd", "--after-pid=4294967295"}, 4294967295u},
      {{"qd", "--after-pid=4294967296"}, std::nullopt},
      {{"qd", "--after-pid=12x", "--after-pid=-1", "--after-pid=77"}, 77},
      {{"--after-pid=5", "--after-pid=6"}, 5},
      {{"qd", "--After-pid=8"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PredecessorPid(c.args), c.pid) << c.args.back();
  }
}

// The switch prefix alone decides for "relaunch", and it beats the deep link flag. With
// "--after-pid=12x" the source is "relaunch" even though PredecessorPid finds no process in it.
TEST(LaunchSource, RelaunchDeepLinkOrNormal) {
  struct Case {
    Args args;
    bool deep_link;
    std::string_view source;
  };
  const Case cases[] = {
      {{"qd"}, false, "normal"},
      {{"qd", "quillmere://open"}, true, "deep_link"},
      {{"qd", "--after-pid="}, false, "relaunch"},
      {{"qd", "quillmere://open", "--after-pid=12x"}, true, "relaunch"},
      {{"qd", "--after-pid"}, false, "normal"},
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchSource(c.args, c.deep_link), c.source) << c.args.back();
}

// A child that lives for `ms` milliseconds, reaped by the caller.
pid_t Sleeper(int ms) {
  // The child leaves through _exit, so it neither runs the test program's exit handlers nor
  // flushes output buffers it inherited.
  const pid_t pid = fork();
  if (pid == 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    _exit(0);
  }
  return pid;
}

// The steady clock is used because a change of the system time must not distort the measured span.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(Predecessor, TheWaitEndsWithTheProcessOrAtTheBound) {
  {  // ends with the process
    const pid_t pid = Sleeper(300);
    const auto t0 = std::chrono::steady_clock::now();
    // The child is ours and is reaped only afterwards, so when it ends it stays behind as a
    // zombie. The wait has to treat a zombie as ended; otherwise it would run to the 10 s bound
    // and miss the 5 s limit below.
    EXPECT_TRUE(WaitForProcessEnd(static_cast<std::uint32_t>(pid), 10s));
    // The limit is below the child's 300 ms because its sleep may begin before t0 is taken.
    EXPECT_GT(Seconds(t0), 0.2);
    EXPECT_LT(Seconds(t0), 5.0);
    waitpid(pid, nullptr, 0);
  }
  {  // a dead pid: at once
    const pid_t pid = Sleeper(0);
    // Reaping comes first here, so that the PID no longer names even a zombie when the wait
    // begins.
    waitpid(pid, nullptr, 0);
    const auto t0 = std::chrono::steady_clock::now();
    WaitForPredecessor({"qd", "--after-pid=" + std::to_string(pid)}, 10s);
    EXPECT_LT(Seconds(t0), 1.0);
  }
  {  // the bound
    const pid_t pid = Sleeper(20000);
    const auto t0 = std::chrono::steady_clock::now();
    // The process lives for 20 s, so only the 300 ms bound can end this wait. The switch uses the
    // plus form, which must lead to the same PID.
    WaitForPredecessor({"qd", "--after-pid=+" + std::to_string(pid)}, 300ms);
    EXPECT_GT(Seconds(t0), 0.25);
    EXPECT_LT(Seconds(t0), 5.0);
    // Without the kill, waitpid would block for the rest of the 20 s.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST(AccountInputs, CredentialNameOfTheOrigin) {
  struct Case {
    std::string_view url;
    std::string base;
    std::string digest;
  };
  // Trailing slashes are cut, so "/api//" becomes "/api", while the host's capitals, an explicit
  // port 443 and a query stay as given. The digests are written out so that a change in how the
  // name is derived shows up here: a credential stored under the old name would not be found under
  // a new one.
  const Case cases[] = {
      {kAccountServiceUrl, "https://account.quillmere.app",
       "74e276df1ac1c3dca269183ee84f5c6339482df80701fa522870fbd8996e3238"},
      {"https://Account.Example:8443/api//", "https://Account.Example:8443/api",
       "06be650a58585ae2ad4cf561d5a3df3664cfee13ff69b41197f08ac85a598061"},
      {"https://a.example:443/x?y", "https://a.example:443/x?y",
       "38612c965a9c4c35d713439919804ad960eb54d0ad41b4362ffd85343d4bbb4f"},
  };
  for (const auto& c : cases) {
    const auto inputs = BuildAccountInputs(c.url);
    ASSERT_TRUE(inputs) << inputs.error();
    EXPECT_EQ(inputs.value().base_url, c.base);
    EXPECT_EQ(inputs.value().credential_account, "desktop-refresh-token:" + c.digest) << c.url;
    // The settings are read through this pointer next, so a null one has to stop the test.
    ASSERT_TRUE(inputs.value().client);
    const auto& settings = inputs.value().client->settings();
    EXPECT_EQ(settings.connect_timeout, 8000ms);
    EXPECT_EQ(settings.timeout, 20000ms);
    EXPECT_EQ(settings.user_agent, "Quillmere/1.0.0");
    EXPECT_FALSE(settings.ca_file);
  }
}

// The account client refuses a server its trust store does not vouch for;
// the same settings with that server's certificate reach it and send the
// user agent.
TEST(AccountInputs, TheClientVerifiesTheServer) {
  testing::FakeWebService::Options tls;
  tls.tls = true;
  testing::FakeWebService web(tls);
  web.Reply("/ping", testing::MakeReply(200, "pong"));
  // The fake server's certificate is not in the default trust store, so these inputs must fail to
  // connect. The added slash is one that the base URL drops.
  const auto inputs = BuildAccountInputs(web.BaseUrl() + "/");
  ASSERT_TRUE(inputs) << inputs.error();
  const auto refused = http::Fetch(http::RequestForUrl(inputs.value().client, http::Method::Get, web.Url("/ping")));
  EXPECT_FALSE(refused);
  // The connection fails before any HTTP request is sent, so the server has recorded nothing.
  EXPECT_TRUE(web.Requests().empty());

  qm::testkit::ScratchDir dir{"qm-lifecycle"};
  const std::string ca = dir.File("ca.pem");
  qm::testkit::WriteFile(ca, web.CertificatePem());
  // Only the CA file differs from the settings of the account client, so the success below is owed
  // to the certificate alone.
  auto settings = auth::AccountClientSettings();
  settings.ca_file = ca;
  auto trusting = http::Client::Build(settings);
  ASSERT_TRUE(trusting) << trusting.error();
  const auto fetched = http::Fetch(http::RequestForUrl(trusting.value(), http::Method::Get, web.Url("/ping")));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched.value().body, "pong");
  // One request in total: the refused attempt has not turned up late either.
  ASSERT_EQ(web.Requests().size(), 1u);
  EXPECT_EQ(web.Requests()[0].Header("user-agent"), "Quillmere/1.0.0");
}

TEST(AccountInputs, FailuresNameTheirCause) {
  struct Case {
    std::string_view url;
    std::string error;
  };
  // An address without a scheme counts as not absolute, and the message ends with the address as
  // given. For the empty one it therefore ends in a blank after the colon.
  const Case cases[] = {
      {"http://account.quillmere.app/", "The account service must use HTTPS in release builds."},
      {"account.quillmere.app", "Invalid account service URL: not an absolute URL: account.quillmere.app"},
      {"", "Invalid account service URL: not an absolute URL: "},
  };
  for (const auto& c : cases) {
    const auto inputs = BuildAccountInputs(c.url);
    ASSERT_FALSE(inputs) << c.url;
    EXPECT_EQ(inputs.error(), c.error);
  }
}

// The recording store, where another start may make its store process-wide
// while ours records the start event.
class Raced final : public services::TelemetryStore {
 public:
  // The recording store is held by reference and must outlive this wrapper. Calls are forwarded to
  // it, so its log shows them whichever object received them.
  Raced(testing::RecordingTelemetry& inner, bool set_meanwhile) : inner_(inner), set_meanwhile_(set_meanwhile) {}
  base::Status Init(std::string_view component) override { return inner_.Init(component); }
  base::Status RecordAppStart() override {
    auto recorded = inner_.RecordAppStart();
    // The flag changes only after the event is recorded. By then the caller's early check for an
    // existing store has passed, so the clash can show only in MakeProcessWide.
    if (set_meanwhile_) inner_.initialised = true;
    return recorded;
  }
  bool HasUploadEndpoint() const override { return inner_.HasUploadEndpoint(); }
  bool MakeProcessWide() override { return inner_.MakeProcessWide(); }
  void SpawnUploader() override { inner_.SpawnUploader(); }
  bool Initialised() const override { return inner_.Initialised(); }

 private:
  testing::RecordingTelemetry& inner_;
  bool set_meanwhile_;
};

// Each step runs only if the one before it succeeded, so the expected calls stop at the first
// failure. A store that is already set up leads to no calls and no log line, and a missing
// endpoint adds a notice but still starts the uploader.
TEST(TelemetryStart, OncePerProcess) {
  const std::string unconfigured = "[telemetry] first-party endpoint unconfigured; events remain local";
  const std::string twice = "[telemetry] local initialization failed: telemetry initialized twice";
  struct Case {
    std::string name;
    bool initialised;
    bool endpoint;
    std::string init_fails, record_fails;
    bool set_meanwhile;  // another start makes its store process-wide first
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"started", false, true, "", "", false, {"Init app", "RecordAppStart", "MakeProcessWide", "SpawnUploader"}, {}},
      {"no endpoint", false, false, "", "", false,
       {"Init app", "RecordAppStart", "MakeProcessWide", "SpawnUploader"}, {unconfigured}},
      {"already set", true, false, "", "", false, {}, {}},
      {"set meanwhile", false, true, "", "", true, {"Init app", "RecordAppStart", "MakeProcessWide"}, {twice}},
      {"init failed", false, false, "telemetry data folder unavailable", "", false, {"Init app"},
       {"[telemetry] local initialization failed: telemetry data folder unavailable"}},
      {"store busy", false, false, "", "telemetry store is busy", false, {"Init app", "RecordAppStart"},
       {"[telemetry] local initialization failed: telemetry store is busy"}},
  };
  for (const auto& c : cases) {
    testing::RecordingTelemetry telemetry;
    telemetry.initialised = c.initialised;
    telemetry.upload_endpoint = c.endpoint;
    // An empty text in the table means that the step keeps its default answer.
    if (!c.init_fails.empty()) telemetry.init_answer = base::Fail(c.init_fails);
    if (!c.record_fails.empty()) telemetry.record_answer = base::Fail(c.record_fails);
    Raced raced(telemetry, c.set_meanwhile);
    testing::LogCapture logs;
    StartAppTelemetry(raced);
    EXPECT_EQ(telemetry.log.Calls(), c.calls) << c.name;
    std::vector<std::string> lines;
    for (const auto& r : logs.Records()) {
      // Records from other targets are left out, so unrelated logging cannot upset the comparison.
      if (r.target == "quillmere_desk_lib::telemetry") lines.push_back(r.message);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace qm::shell::lifecycle
