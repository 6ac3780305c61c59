// The recorder: catalogue and value rules, common properties, the cap, the
// switch, failures; and the set_telemetry_enabled command.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "Fixture.h"
#include "shell/commands/testing/Harness.h"
#include "shell/telemetry/Commands.h"
#include "shell/telemetry/Recording.h"
#include "shell/telemetry/Telemetry.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::telemetry {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonValue;
using testkit::ReadFile;
using testkit::WriteFile;

// The keys the recorder adds by itself; a new common property has to be listed here too, or the
// catalogue table's comparisons fail.
const std::vector<std::string> kCommonKeys = {"e_component",      "e_version_num",     "e_buildnumber",
                                              "e_platform",       "e_os",              "e_language",
                                              "e_channel",        "e_device_id_scope", "e_environment",
                                              "e_signed_in",      "e_user_id"};

// Works on a copy, so the stored event stays whole. Erasing a key that is absent, such as
// e_user_id when signed out, changes nothing.
JsonValue WithoutCommon(JsonValue properties) {
  for (const std::string& key : kCommonKeys) properties.erase(key);
  return properties;
}

// A fatal failure in SetUp() keeps the test body from running, so the tests may use state_ without
// checking it.
class TelemetryRecording : public testing::TelemetryFixture {
 protected:
  void SetUp() override {
    TelemetryFixture::SetUp();
    state_ = Start();
    ASSERT_TRUE(state_);
  }
  void Track(std::string_view name, const Json& properties) { TrackEvent(*state_, name, properties, config_); }
  std::shared_ptr<TelemetryState> state_;
};

// A bad value costs only its property: every row still stores one event. Durations must be
// integers from 0 to 604800000 ms (7 x 86,400,000, seven days), so 604800001, 1.5 and even 1e3,
// which parses as a floating-point number, are dropped. Identifier texts may have up to 160
// characters, without spaces, slashes or non-ASCII letters. Properties that aren't an object count
// as none, and a caller can't replace e_component.
TEST_F(TelemetryRecording, CatalogueAndValueRules) {
  const std::string letters160(160, 'a');
  const struct {
    const char* name;
    Json properties;
    JsonValue stored;  // without the common properties
  } cases[] = {
      {"Click_Login", {{"e_source", "menu"}, {"e_voice_id", "v1"}}, {{"e_source", "menu"}}},
      {"Result_Download_Program", {{"e_duration_ms", 0}}, {{"e_duration_ms", 0}}},
      {"Result_Download_Program", {{"e_duration_ms", 604800000}}, {{"e_duration_ms", 604800000}}},
      {"Result_Download_Program", Json::parse(R"({"e_duration_ms":604800000})"), {{"e_duration_ms", 604800000}}},
      {"Result_Download_Program", {{"e_duration_ms", 604800001}}, JsonValue::object()},
      {"Result_Download_Program", {{"e_duration_ms", -1}}, JsonValue::object()},
      {"Result_Download_Program", {{"e_duration_ms", 1.5}}, JsonValue::object()},
      {"Result_Download_Program", Json::parse(R"({"e_duration_ms":1e3})"), JsonValue::object()},
      {"Result_Download_Program", {{"e_duration_ms", "100"}}, JsonValue::object()},
      {"Result_Download_Program", {{"e_result_qlx", true}}, {{"e_result_qlx", true}}},
      {"Result_Download_Program", {{"e_result_qlx", "true"}}, JsonValue::object()},
      {"LoginResult", {{"e_result", "ok"}, {"e_error_code", 42}}, {{"e_result", "ok"}}},
      {"LoginResult", {{"e_result", true}}, JsonValue::object()},
      {"Click_Update", {{"e_action_id", letters160}}, {{"e_action_id", letters160}}},
      {"Click_Update", {{"e_action_id", letters160 + "a"}}, JsonValue::object()},
      {"Click_Update", {{"e_action_id", ""}}, JsonValue::object()},
      {"Click_Update", {{"e_action_id", "a b"}}, JsonValue::object()},
      {"Click_Update", {{"e_action_id", "a/b"}}, JsonValue::object()},
      {"Click_Update", {{"e_action_id", "caf\xC3\xA9"}}, JsonValue::object()},
      {"Click_Update", {{"e_action_id", "v1.2_x-Y"}}, {{"e_action_id", "v1.2_x-Y"}}},
      {"Click_Update", nullptr, JsonValue::object()},
      {"Click_Update", Json::array({"e_action_id"}), JsonValue::object()},
      {"Click_Update", "e_action_id", JsonValue::object()},
      {"Info_Exit_Installer", {{"e_stage", "copy"}, {"e_component", "evil"}}, {{"e_stage", "copy"}}},
  };
  for (const auto& c : cases) {
    // Switching collection off empties the queue, so with the switch back on each row starts from
    // nothing and finds exactly its own event.
    ASSERT_TRUE(SetCollectionEnabled(state_->Store(), false).ok());
    ASSERT_TRUE(SetCollectionEnabled(state_->Store(), true).ok());
    Track(c.name, c.properties);
    const Disk disk = Stored();
    ASSERT_EQ(disk.events.size(), 1u) << c.name << " " << c.properties.dump();
    EXPECT_EQ(disk.events[0].event, c.name);
    EXPECT_EQ(WithoutCommon(disk.events[0].properties), c.stored) << c.name << " " << c.properties.dump();
    // WithoutCommon() has removed this key from the comparison above, so the row that passes
    // "evil" is settled here.
    EXPECT_EQ(disk.events[0].properties.value("e_component", ""), "app");
  }
}

TEST_F(TelemetryRecording, StoredEventCarriesTheIdentitySessionAndTime) {
  // 5,200,000 ticks of 100 ns are 0.52 s; the stored text drops the trailing zeros.
  now_ = testing::At(5'200'000);
  Track("Click_Install", {{"e_action_id", "a"}});
  const Disk disk = Stored();
  ASSERT_EQ(disk.events.size(), 1u);
  const Event& e = disk.events[0];
  EXPECT_EQ(e.device_id, disk.identity.device_id);
  EXPECT_EQ(e.install_id, disk.identity.install_id);
  EXPECT_EQ(e.session_id, state_->session.Lock()->session_id);
  EXPECT_EQ(e.event_id.size(), 36u);
  EXPECT_EQ(e.occurred_at, "2024-03-05T14:07:09.52Z");
  EXPECT_EQ(e.schema_version, "1.1");
}

// Info_Start and Result_Install are real events, but they are recorded by other paths and refused
// here; names also match by exact case. The inodes matter because a rewrite with equal bytes would
// pass the content check: with collection off, an admitted name does cause such a rewrite.
TEST_F(TelemetryRecording, OtherNamesTouchNoFileAndLogNothing) {
  qm::shell::testing::LogCapture log;
  const std::string before = ReadFile(StoreFile());
  const ino_t store = Inode(StoreFile());
  const ino_t mirror = Inode(MirrorFile());
  for (const char* name : {"Info_Start", "engine_crash", "click_login", "CLICK_LOGIN", "", "Result_Install"}) {
    Track(name, {{"e_source", "x"}});
  }
  EXPECT_EQ(Inode(StoreFile()), store);
  EXPECT_EQ(Inode(MirrorFile()), mirror);
  EXPECT_EQ(ReadFile(StoreFile()), before);
  EXPECT_TRUE(log.Messages().empty());
}

// e_signed_in is there for the app whether or not an account is set, e_user_id only with one, and
// the installer carries neither.
TEST_F(TelemetryRecording, CommonPropertiesForAppAndInstaller) {
  const JsonValue base = {{"e_buildnumber", "1.0.0"},      {"e_channel", "official"}, {"e_component", "app"},
                          {"e_device_id_scope", "user"},   {"e_environment", "production"},
                          {"e_language", "unknown"},       {"e_os", "linux"},          {"e_platform", "linux"},
                          {"e_version_num", "1.0.0"}};
  // The recorder and SetAccount() share this slot, so an account set through it shows in the
  // recorder's next event.
  StateSlot slot;
  ASSERT_TRUE(slot.Set(state_));
  Recorder recorder(slot, config_);

  recorder.TrackEvent("Click_Update", Json::object());
  JsonValue signed_out = base;
  signed_out["e_signed_in"] = false;
  EXPECT_EQ(Stored().events.back().properties, signed_out);

  SetAccount("acct-7", slot);
  recorder.TrackEvent("Click_Update", Json::object());
  JsonValue signed_in = base;
  signed_in["e_signed_in"] = true;
  signed_in["e_user_id"] = "acct-7";
  EXPECT_EQ(Stored().events.back().properties, signed_in);

  auto installer = Start("installer");
  ASSERT_TRUE(installer);
  // The account is put straight into the installer's session, so the missing account properties
  // come from the component and not from being signed out.
  installer->session.Lock()->account_id = "acct-7";
  TrackEvent(*installer, "Click_Update", Json::object(), config_);
  JsonValue plain = base;
  plain["e_component"] = "installer";
  EXPECT_EQ(Stored().events.back().properties, plain);
}

// The fixture's store exists and works, but the slot was never filled; the recorder must neither
// fail nor find the store by itself.
TEST_F(TelemetryRecording, RecorderDoesNothingWithoutAState) {
  StateSlot empty;
  Recorder recorder(empty, config_);
  recorder.TrackEvent("Click_Update", Json::object());
  EXPECT_TRUE(Stored().events.empty());
}

// Fills the queue with old-0 up to old-(cap - 1). One more event pushes out old-0, so old-1 leads,
// the last old one moves to index cap - 2, and the new event, known by its 36-character id, comes
// last.
TEST_F(TelemetryRecording, FullQueueDropsExactlyTheOldest) {
  Disk disk = Stored();
  for (std::size_t i = 0; i < kQueueCap; ++i) {
    Event e;
    e.event = "Click_Update";
    e.event_id = "old-" + std::to_string(i);
    disk.events.push_back(e);
  }
  // Starting from 3 shows that the drop is added to the counter, giving 4, and doesn't reset it.
  disk.dropped_events = 3;
  WriteFile(StoreFile(), SerializeDisk(disk));
  Track("Click_Update", Json::object());
  const Disk after = Stored();
  ASSERT_EQ(after.events.size(), kQueueCap);
  EXPECT_EQ(after.events.front().event_id, "old-1");
  EXPECT_EQ(after.events[kQueueCap - 2].event_id, "old-" + std::to_string(kQueueCap - 1));
  EXPECT_EQ(after.events.back().event_id.size(), 36u);
  EXPECT_EQ(after.dropped_events, 4u);

  // Longer than the cap (written by hand): one out, one in.
  disk.events.push_back(disk.events.front());
  // `disk` is still the full queue from before Track(), now with one event more. Recording drops a
  // single event and doesn't trim to the cap, so the length stays at cap + 1.
  WriteFile(StoreFile(), SerializeDisk(disk));
  Track("Click_Update", Json::object());
  EXPECT_EQ(Stored().events.size(), kQueueCap + 1);
}

// The event is refused only after the store was opened, and the file is replaced all the same: new
// inode, equal bytes.
TEST_F(TelemetryRecording, CollectionOffRewritesTheSameContent) {
  Track("Click_Update", Json::object());
  ASSERT_TRUE(SetCollectionEnabled(state_->Store(), false).ok());
  const std::string before = ReadFile(StoreFile());
  const ino_t inode = Inode(StoreFile());
  Track("Click_Update", Json::object());
  EXPECT_NE(Inode(StoreFile()), inode);
  EXPECT_EQ(ReadFile(StoreFile()), before);
}

TEST_F(TelemetryRecording, StoreFailureIsLoggedNotReturned) {
  // Valid JSON without the required identity, so the failure comes from reading the store and not
  // from the event.
  WriteFile(StoreFile(), "{}");
  qm::shell::testing::LogCapture log;
  Track("Click_Update", Json::object());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "quillmere_desk_lib::telemetry");
  // rfind with position 0 tests for a prefix, which leaves the end of the parser's message free.
  EXPECT_EQ(records[0].message.rfind("[telemetry] could not persist event: missing field `identity`", 0), 0u)
      << records[0].message;
}

// Both threads change the same store through one state. An update lost to the other thread or
// given up on a busy lock would leave a single name; the set makes the order of the two
// irrelevant.
TEST_F(TelemetryRecording, TwoThreadsBothStore) {
  std::thread a([&] { Track("Click_Install", Json::object()); });
  std::thread b([&] { Track("Click_Reinstall", Json::object()); });
  a.join();
  b.join();
  std::set<std::string> names;
  for (const Event& e : Stored().events) names.insert(e.event);
  EXPECT_EQ(names, (std::set<std::string>{"Click_Install", "Click_Reinstall"}));
}

// The commands are bound while slot_ is still empty, and tests fill it later, so the commands must
// look the state up at each call. slot_ is declared before harness_ and therefore outlives it.
class TelemetrySwitch : public TelemetryRecording {
 protected:
  void SetUp() override {
    TelemetryRecording::SetUp();
    BindTelemetryCommands(harness_.table, slot_);
  }
  // Takes any JSON value, so a test can also send one of the wrong type.
  commands::testing::Outcome Set(Json enabled) { return harness_.Call("set_telemetry_enabled", {{"enabled", enabled}}); }
  StateSlot slot_;
  commands::testing::Harness harness_;
};

// Without a state the command answers with a fixed text and leaves the existing store as it was.
TEST_F(TelemetrySwitch, UnavailableUntilTelemetryIsSet) {
  const std::string before = ReadFile(StoreFile());
  const auto outcome = Set(false);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error(), "Usage statistics are unavailable.");
  EXPECT_EQ(ReadFile(StoreFile()), before);
}

// Switching off discards the queue but neither counts the discarded events as dropped nor touches
// the upload schedule.
TEST_F(TelemetrySwitch, RepliesTheStoredValue) {
  ASSERT_TRUE(slot_.Set(state_));
  Track("Click_Update", Json::object());
  ASSERT_TRUE(RecordStart(*state_, config_).ok());
  const std::uint64_t dropped = Stored().dropped_events;
  const auto schedule = Stored().next_upload_at;

  auto outcome = Set(false);
  ASSERT_TRUE(outcome.ok) << outcome.json;
  EXPECT_EQ(outcome.json, "false");
  // The store's file work must not hold up the thread that made the call.
  EXPECT_FALSE(outcome.on_caller_thread);
  EXPECT_TRUE(Stored().events.empty());
  EXPECT_EQ(Stored().dropped_events, dropped);
  EXPECT_EQ(Stored().next_upload_at, schedule);

  const ino_t inode = Inode(StoreFile());
  // Setting the value it already has still rewrites the store.
  outcome = Set(false);
  EXPECT_EQ(outcome.json, "false");
  EXPECT_NE(Inode(StoreFile()), inode);

  outcome = Set(true);
  EXPECT_EQ(outcome.json, "true");
  // Events discarded by switching off don't come back.
  EXPECT_TRUE(Stored().events.empty());

  // A string isn't converted: the call fails and the stored value stays true.
  outcome = Set("false");
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(Stored().enabled);
}

// A flock lock belongs to the open file description, so this second descriptor conflicts with the
// store's own even inside one process. LOCK_NB makes the test fail instead of hanging if the lock
// is already taken.
TEST_F(TelemetrySwitch, BusyStoreKeepsTheOldValue) {
  ASSERT_TRUE(slot_.Set(state_));
  const int fd = ::open((Dir() + "/store.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Runs while the lock is held; the command has to give up with an error instead of replying a
  // value that was never stored.
  const auto outcome = Set(false);
  ::close(fd);
  EXPECT_EQ(outcome.error(), "telemetry store is busy");
  EXPECT_TRUE(Stored().enabled);
}

}  // namespace
}  // namespace qm::shell::telemetry
