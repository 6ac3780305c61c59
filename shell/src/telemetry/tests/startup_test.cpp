// Start-up: folders, the legacy opt-out, the schedule, sessions, the
// endpoint check, locale and OS texts, the start event and the service.
#include <gtest/gtest.h>

#include <filesystem>

#include "Fixture.h"
#include "shell/lifecycle/Lifecycle.h"
#include "shell/telemetry/Telemetry.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::telemetry {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

// Each test shapes a start through config_, env_, now_ or files below root_, and then reads the
// outcome from the returned state and from Stored(), so both the in-memory and the on-disk result
// are covered.
class TelemetryStartup : public testing::TelemetryFixture {
 protected:
  std::string Legacy() const { return root_ + "/roam/com.orvena.quillmere/telemetry.json"; }
  // Makes the parent folder on each call, because the tables below delete the whole roam tree
  // between rows.
  void PutLegacy(const std::string& bytes) {
    fs::create_directories(fs::path(Legacy()).parent_path());
    WriteFile(Legacy(), bytes);
  }
  // Holds paths only, files and folders alike, so comparing two listings shows creation and
  // removal but not changed content. The folder must exist, as the iterator throws otherwise.
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(TelemetryStartup, FolderComesFromLocalAppDataThenStateHome) {
  auto state = Start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->dir, Dir());
  EXPECT_EQ(state->mirror_path, MirrorFile());
  EXPECT_TRUE(fs::exists(StoreFile()));
  EXPECT_TRUE(fs::exists(MirrorFile()));

  // The first variable has to be unset, not merely joined by the second, for the fallback to be
  // what decides the folder. Quillmere/Telemetry is then appended to the value of XDG_STATE_HOME.
  env_.Set("LOCALAPPDATA", std::nullopt);
  env_.Set("XDG_STATE_HOME", root_ + "/state");
  state = Start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->dir, root_ + "/state/Quillmere/Telemetry");
  EXPECT_TRUE(fs::exists(state->dir + "/store.json"));
}

TEST_F(TelemetryStartup, NoDataFolderFailsAndCreatesNothing) {
  // An empty string is how the lookup says that there is no base folder. InitTelemetry is called
  // directly here because the test needs its error text.
  config_.local_data_base = [] { return std::string(); };
  PutLegacy(R"({"enabled":false})");
  // Taken after the legacy file is written, so that file and its folders stand in both listings
  // and only something made by InitTelemetry could make them differ.
  const auto before = Entries(root_);
  auto state = InitTelemetry("app", config_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "telemetry data folder unavailable");
  EXPECT_EQ(Entries(root_), before);
}

TEST_F(TelemetryStartup, LegacyOptOutIsCarriedOverOnlyIntoANewStore) {
  // Only a JSON object whose `enabled` is the boolean false switches collection off. The string
  // "false", an array, an empty file, broken JSON or a missing key all leave it on, and none of
  // them makes the start fail. The row with store_first shows that even a proper opt-out is
  // ignored once a store exists.
  const struct {
    const char* legacy;  // nullptr: no file
    bool store_first;    // a store exists before the start
    bool enabled;
  } cases[] = {
      {R"({"enabled":false})", false, false}, {R"({"enabled":true})", false, true},
      {R"({"enabled":"false"})", false, true}, {"", false, true},
      {"not json", false, true},               {"[false]", false, true},
      {R"({"other":false})", false, true},     {R"({"enabled":false})", true, true},
      {nullptr, false, true},
  };
  for (const auto& c : cases) {
    // A store left by the row before would make this row's start an ordinary later one, and its
    // legacy value would not be taken over.
    fs::remove_all(root_ + "/local");
    fs::remove_all(root_ + "/roam");
    fs::remove_all(root_ + "/config");
    // This start runs before the legacy file is put in place, so it creates a store with
    // collection on. The start under test then finds both files.
    if (c.store_first) {
      ASSERT_TRUE(Start());
    }
    if (c.legacy) PutLegacy(c.legacy);
    auto state = Start();
    ASSERT_TRUE(state);
    // The flag reports only that the file exists. It is true for the empty file and for the row
    // where the store came first, although neither changes the setting.
    EXPECT_EQ(state->legacy_settings_found, c.legacy != nullptr);
    EXPECT_EQ(Stored().enabled, c.enabled) << (c.legacy ? c.legacy : "-") << " store first " << c.store_first;
  }
}

TEST_F(TelemetryStartup, OptOutStaysWhenTheLegacyFileChangesLater) {
  PutLegacy(R"({"enabled":false})");
  ASSERT_TRUE(Start());
  // By now the store exists, so the legacy value is no longer applied and a later true cannot undo
  // the opt-out.
  PutLegacy(R"({"enabled":true})");
  ASSERT_TRUE(Start());
  // The found flag follows the disk at each start, while the opt-out itself lives in the store and
  // survives the removal of its source.
  fs::remove(Legacy());
  auto state = Start();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->legacy_settings_found);
  EXPECT_FALSE(Stored().enabled);
}

TEST_F(TelemetryStartup, FirstUploadSixHoursAfterTheFirstStartKeptLater) {
  ASSERT_TRUE(Start());
  const std::int64_t first = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  // 21600 seconds are 6 hours, counted from the clock at the first start.
  EXPECT_EQ(Stored().next_upload_at, first + 21600);
  // The clock goes 42 hours past the planned upload, and the next start still keeps the old time.
  // Starting never pushes an overdue window back, so frequent restarts cannot postpone uploads for
  // ever.
  now_ += std::chrono::hours(48);
  ASSERT_TRUE(Start());
  EXPECT_EQ(Stored().next_upload_at, first + 21600);
}

TEST_F(TelemetryStartup, EachStartIsANewSessionOfTheSameDevice) {
  // Both states are made over the same folder before either records an event, so their two events
  // land in one queue.
  auto one = Start();
  auto two = Start();
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(RecordStart(*one, config_).ok());
  ASSERT_TRUE(RecordStart(*two, config_).ok());
  const Disk disk = Stored();
  ASSERT_EQ(disk.events.size(), 2u);
  // The session id comes with the state and the device id from the store, which is why two states
  // over one store differ in the first and share the second. A hyphenated UUID is 36 characters
  // long.
  EXPECT_NE(disk.events[0].session_id, disk.events[1].session_id);
  EXPECT_EQ(disk.events[0].session_id.size(), 36u);
  EXPECT_EQ(disk.events[0].device_id, disk.events[1].device_id);
  EXPECT_EQ(disk.events[0].device_id, disk.identity.device_id);
}

// The scheme must be https and the host must equal the domain or end in a dot followed by it. A
// port is accepted, while user info, a query or a fragment is refused. "evilquillmere.app" shows
// why a bare suffix match is not enough, and "quillmere.app.evil.test" why the domain has to stand
// at the end.
TEST(TelemetryEndpoint, Check) {
  const struct {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://quillmere.app/v1/events", true},
      {"https://collect.quillmere.app/v1/events", true},
      {"https://a.b.quillmere.app:8443/v1/events", true},
      {"https://user@quillmere.app/v1/events", false},
      {"https://:secret@quillmere.app/v1/events", false},
      {"https://quillmere.app/v1/events?x=1", false},
      {"https://quillmere.app/v1/events#top", false},
      {"http://quillmere.app/v1/events", false},
      {"https://evilquillmere.app/v1/events", false},
      {"https://quillmere.app.evil.test/v1/events", false},
      {"https://other.test/v1/events", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointAdmitted(c.url, "quillmere.app"), c.admitted) << c.url;
}

TEST_F(TelemetryStartup, EndpointKeptOnlyWhenAdmitted) {
  EXPECT_EQ(Start()->endpoint, config_.endpoint);
  // A refused endpoint leaves the field empty while the start itself succeeds, so events can still
  // be recorded locally.
  config_.endpoint = "https://collect.other.test/v1/events";
  EXPECT_FALSE(Start()->endpoint);
}

// The first variable that is set and not empty decides, in the order LC_ALL, LC_MESSAGES, LANG.
// The part from "." or "@" on is cut and "_" becomes "-", so "de_DE@euro" gives "de-DE". "C" in
// LC_ALL also ends the search: the result is "unknown" although LC_MESSAGES names a language.
TEST(TelemetryTexts, UserLocale) {
  const struct {
    std::optional<std::string> all, messages, lang;
    const char* locale;
  } cases[] = {
      {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR", "en-US"},
      {"", "de_DE@euro", "fr_FR", "de-DE"},
      {std::nullopt, std::nullopt, "pt_BR.UTF-8", "pt-BR"},
      {"C", "de_DE", std::nullopt, "unknown"},
      {"POSIX", std::nullopt, std::nullopt, "unknown"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    qm::shell::testing::EnvGuard env;
    // All three variables are set in every row, with an empty optional for unset, so the locale of
    // the machine running the tests cannot decide a result.
    env.Set("LC_ALL", c.all);
    env.Set("LC_MESSAGES", c.messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(UserLocale(), c.locale) << c.all.value_or("-") << " " << c.messages.value_or("-");
  }
}

// The version is the leading run of digits and dots without a final dot: "6.1.0-18-amd64" stops at
// the hyphen and "6.9." loses its last character. A text that does not begin this way gives
// "unknown".
TEST(TelemetryTexts, OsVersion) {
  const struct {
    const char* release;
    const char* version;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.153.1-microsoft-standard-WSL2", "5.15.153.1"},
      {"6.8.0", "6.8.0"},          {"6.9.", "6.9"},
      {"rc1", "unknown"},          {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(OsVersionOf(c.release), c.version) << c.release;
  // The value depends on the machine running the tests, so only its being readable can be checked.
  EXPECT_NE(OsVersion(), "unknown");
}

// Rewrites the stored identity's flags before the start event.
void SetFlags(const StoreHandle& store, bool launch_observed, bool fresh_history) {
  // The flags go through a transaction because RecordStart takes them from the store, not from the
  // state in memory.
  auto changed = Transact(store, [&](Disk& disk) -> base::Status {
    disk.identity.launch_observed = launch_observed;
    disk.identity.fresh_history = fresh_history;
    return base::Done{};
  });
  // A failed ASSERT returns from this helper only, and the calling test carries on to its own
  // checks.
  ASSERT_TRUE(changed.ok()) << changed.error();
}

TEST_F(TelemetryStartup, StartEventAndTheFirstLaunchRule) {
  // An observed launch gives false whatever the other flags say. Otherwise true needs both a fresh
  // history and no legacy file. When either speaks for earlier use, the property is left out,
  // since neither answer would be certain.
  const struct {
    bool launch_observed, fresh_history, legacy;
    std::optional<bool> first_launch;  // nothing: no such property
  } cases[] = {
      {true, true, false, false},  {true, false, true, false},         {false, true, false, true},
      {false, true, true, {}},     {false, false, false, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ + "/local");
    fs::remove_all(root_ + "/roam");
    // An empty object is enough, because the rule asks only whether the file exists. It also
    // leaves collection on, so the event is still queued.
    if (c.legacy) PutLegacy("{}");
    auto state = Start();
    ASSERT_TRUE(state);
    SetFlags(state->Store(), c.launch_observed, c.fresh_history);
    ASSERT_TRUE(RecordStart(*state, config_).ok());
    const Disk disk = Stored();
    ASSERT_EQ(disk.events.size(), 1u);
    const Event& e = disk.events[0];
    EXPECT_EQ(e.event, "Info_Start");
    EXPECT_EQ(e.properties.value("e_component", ""), "app");
    // A missing property becomes an empty optional, which keeps "absent" apart from "false" in the
    // comparison.
    const auto found = e.properties.find("e_is_first_launch");
    EXPECT_EQ(found == e.properties.end() ? std::optional<bool>() : std::optional<bool>(found->get<bool>()),
              c.first_launch)
        << c.launch_observed << c.fresh_history << c.legacy;
    // Recording the start sets the flag in every row, so a device can report a first launch once
    // at most.
    EXPECT_TRUE(disk.identity.launch_observed);
    if (!c.launch_observed) {
      EXPECT_EQ(disk.identity.first_launch_event_id, e.event_id);
      EXPECT_EQ(disk.identity.first_launch_at, e.occurred_at);
    }
  }
}

TEST_F(TelemetryStartup, LaterStartsKeepTheFirstLaunchAndCollectionOffQueuesNothing) {
  auto state = Start();
  ASSERT_TRUE(RecordStart(*state, config_).ok());
  const Identity first = Stored().identity;
  // Switching off also empties the queue, so the empty list checked below covers the first start's
  // event as well as the second's.
  ASSERT_TRUE(SetCollectionEnabled(state->Store(), false).ok());
  // The clock moves so that a first_launch_at written anew would differ from the one kept.
  now_ += std::chrono::seconds(5);
  ASSERT_TRUE(RecordStart(*state, config_).ok());
  const Disk disk = Stored();
  EXPECT_TRUE(disk.events.empty());
  EXPECT_EQ(disk.identity, first);
  ASSERT_TRUE(first.first_launch_at);
  EXPECT_EQ(*first.first_launch_at, "2024-03-05T14:07:09Z");
}

TEST_F(TelemetryStartup, ServiceStartsOnceAndLogsWhatTheSetUpSays) {
  StateSlot slot;
  // This host is outside the admitted domain, so the start drops the endpoint and the log has
  // something to say about it.
  config_.endpoint = "https://collect.other.test/v1/events";
  ShellTelemetry telemetry(slot, config_);
  qm::shell::testing::LogCapture log;
  lifecycle::StartAppTelemetry(telemetry);
  EXPECT_TRUE(telemetry.Initialised());
  ASSERT_TRUE(slot.Get());
  // The whole list is compared, so a successful start must log this one message and nothing else.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"[telemetry] first-party endpoint unconfigured; events remain local"}));
  EXPECT_EQ(Stored().events.size(), 1u);
  auto enabled = telemetry.ReadEnabled();
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  EXPECT_TRUE(enabled.value());

  lifecycle::StartAppTelemetry(telemetry);  // already set: nothing
  EXPECT_EQ(Stored().events.size(), 1u);

  // A second service can initialise its own state, but the slot already holds one and is not
  // replaced, so MakeProcessWide answers false.
  ShellTelemetry second(slot, config_);
  ASSERT_TRUE(second.Init("app").ok());
  EXPECT_FALSE(second.MakeProcessWide());
  EXPECT_FALSE(second.HasUploadEndpoint());
}

TEST_F(TelemetryStartup, FailedStartLeavesTelemetryOff) {
  fs::create_directories(Dir());
  // Valid JSON without an identity: the store counts as damaged, not as absent, so loading it
  // fails.
  WriteFile(StoreFile(), "{}");
  StateSlot slot;
  ShellTelemetry telemetry(slot, config_);
  qm::shell::testing::LogCapture log;
  lifecycle::StartAppTelemetry(telemetry);
  EXPECT_FALSE(telemetry.Initialised());
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].level, logging::Level::Warn);
  EXPECT_EQ(log.Records()[0].target, "quillmere_desk_lib::telemetry");
  // rfind with position 0 tests for a prefix, which leaves the parser free to add details such as
  // a position after the field name.
  EXPECT_EQ(log.Messages()[0].rfind("[telemetry] local initialization failed: missing field `identity`", 0), 0u)
      << log.Messages()[0];
  EXPECT_FALSE(telemetry.ReadEnabled().ok());
  // The damaged file keeps its bytes, as a failed start does not rebuild the store.
  EXPECT_EQ(ReadFile(StoreFile()), "{}");
}

TEST_F(TelemetryStartup, AccountEntersTheSessionWhenValid) {
  StateSlot slot;
  SetAccount("user-1", slot);  // nothing set yet: nothing happens
  ASSERT_TRUE(slot.Set(Start()));
  // The rows build on each other. Each refused or missing account follows a valid one, so the
  // empty result shows that the earlier account is cleared and not merely that the new one is
  // ignored.
  const struct {
    std::optional<std::string_view> account;
    std::optional<std::string> kept;
  } cases[] = {{"user-1", "user-1"}, {"bad id", std::nullopt}, {"user.2", "user.2"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SetAccount(c.account, slot);
    EXPECT_EQ(slot.Get()->session.Lock()->account_id, c.kept);
  }
}

}  // namespace
}  // namespace qm::shell::telemetry
