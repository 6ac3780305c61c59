// The records' JSON forms, identifiers and time texts.
#include "shell/telemetry/Records.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "Fixture.h"

namespace qm::shell::telemetry {
namespace {

using testing::At;

// Leaves out everything that has a default; without install_id or enabled the text would be
// refused, as RefusedTexts shows.
constexpr const char* kMinimal = R"({"identity":{"device_id":"d","install_id":"i"},"enabled":false})";

// Writing spells out every default: empty lists, a zero counter, and null for a time or id that
// isn't set. The key order is fixed, so equal disks give equal bytes.
TEST(TelemetryRecords, MinimalDiskTakesDefaultsAndWritesEveryKeyInOrder) {
  auto disk = ParseDisk(kMinimal);
  ASSERT_TRUE(disk.ok()) << disk.error();
  EXPECT_EQ(SerializeDisk(disk.value()),
            R"({"identity":{"device_id":"d","install_id":"i","installed":false,"ever_installed":false,"version":"",)"
            R"("launch_observed":false,"first_launch_event_id":null,"first_launch_at":null,"fresh_history":false},)"
            R"("enabled":false,"events":[],"rejected":[],"dropped_events":0,"next_upload_at":null})");
}

// The input names its keys in another order and has unknown ones in the disk, the identity and an
// event; these are read over and not written back. Property objects are sorted at each depth: z,
// a{y, b} becomes a{b, y}, z. The numbers probe the ranges: dropped_events holds the largest
// unsigned 64-bit value, and next_upload_at may be negative.
TEST(TelemetryRecords, FullDiskRoundTripsWithPropertiesInByteOrder) {
  const std::string event =
      R"({"event":"Click_Login","event_id":"e1","device_id":"d","install_id":"i","session_id":"s",)"
      R"("occurred_at":"2024-03-05T14:07:09Z","schema_version":"1.1","properties":)";
  const std::string text =
      R"({"next_upload_at":-5,"dropped_events":18446744073709551615,"rejected":[)" + event +
      R"({"z":1,"a":{"y":true,"b":null}}}],"events":[)" + event + R"({"e_source":"x"},"extra":1}],)" +
      R"("enabled":true,"identity":{"fresh_history":true,"first_launch_at":"t","first_launch_event_id":"f",)"
      R"("launch_observed":true,"version":"2.0","ever_installed":true,"installed":true,"install_id":"i",)"
      R"("device_id":"d","unknown":[1]},"unknown":{}})";
  auto disk = ParseDisk(text);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const std::string written = SerializeDisk(disk.value());
  EXPECT_EQ(written,
            R"({"identity":{"device_id":"d","install_id":"i","installed":true,"ever_installed":true,"version":"2.0",)"
            R"("launch_observed":true,"first_launch_event_id":"f","first_launch_at":"t","fresh_history":true},)"
            R"("enabled":true,"events":[)" + event + R"({"e_source":"x"}}],"rejected":[)" + event +
                R"({"a":{"b":null,"y":true},"z":1}}],"dropped_events":18446744073709551615,"next_upload_at":-5})");
  // Reading the written text again must give an equal Disk, so nothing known was lost on the way.
  auto again = ParseDisk(written);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), disk.value());

  // The identity and the event lists also have readers and writers of their own, which must
  // round-trip in the same way.
  auto identity = ParseIdentity(SerializeIdentity(disk.value().identity));
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(identity.value(), disk.value().identity);
  auto events = ParseEvents(SerializeEvents(disk.value().rejected));
  ASSERT_TRUE(events.ok()) << events.error();
  EXPECT_EQ(events.value(), disk.value().rejected);
}

// The reader is strict. A byte order mark, text after the object, a key given twice at any depth,
// even inside properties, and a value of the wrong type each refuse the whole text: the string
// "true" is no bool, -1 no counter, 1.5 no time and an array no properties. A nullable field still
// refuses a number where text belongs.
TEST(TelemetryRecords, RefusedTexts) {
  const std::string identity = R"("identity":{"device_id":"d","install_id":"i"})";
  // Left without its closing brace, so a case can end it there, which makes properties missing, or
  // go on with properties of its own.
  const std::string event_head =
      R"({"event":"a","event_id":"b","device_id":"c","install_id":"d","session_id":"e","occurred_at":"f",)"
      R"("schema_version":"1.1")";
  struct Case {
    std::string text;
    std::string error_names;  // a part of the error text
  };
  const Case cases[] = {
      {"", ""},
      {"\xEF\xBB\xBF{" + identity + R"(,"enabled":true})", ""},
      {"{" + identity + "}", "enabled"},
      {R"({"identity":{"device_id":"d"},"enabled":true})", "install_id"},
      {"{" + identity + R"(,"enabled":true,"events":[)" + event_head + "}]}", "properties"},
      {"{" + identity + R"(,"enabled":true,"enabled":false})", "enabled"},
      {R"({"identity":{"device_id":"d","device_id":"e","install_id":"i"},"enabled":true})", "device_id"},
      {"{" + identity + R"(,"enabled":true,"events":[)" + event_head + R"(,"properties":{"k":1,"k":2}}]})", "k"},
      {"{" + identity + R"(,"enabled":"true"})", "bool"},
      {"{" + identity + R"(,"enabled":true,"dropped_events":-1})", ""},
      {"{" + identity + R"(,"enabled":true,"next_upload_at":1.5})", ""},
      {"{" + identity + R"(,"enabled":true,"events":[)" + event_head + R"(,"properties":[]}]})", ""},
      {R"({"identity":{"device_id":"d","install_id":"i","first_launch_at":5},"enabled":true})", ""},
      {"{" + identity + R"(,"enabled":true} x)", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    auto disk = ParseDisk(c.text);
    ASSERT_FALSE(disk.ok()) << c.text;
    // Checks only a part of the message, so its wording may change as long as it still names the
    // field or type at fault.
    EXPECT_NE(disk.error().find(c.error_names), std::string::npos) << c.text << " -> " << disk.error();
  }
}

TEST(TelemetryRecords, IdentifiersAreVersionFourUuids) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which hold
  // the variant bits. Hex digits must be lower case.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewId();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(std::regex_match(id.value(), shape)) << id.value();
    seen.insert(id.value());
  }
  // A repeated id would make the set smaller than 64.
  EXPECT_EQ(seen.size(), 64u);
}

// The fraction counts whole ticks of 100 ns and is cut, not rounded: 99 ns past the second leaves
// no fraction, and 150 ns gives one tick, .0000001. Trailing zeros go, and a zero fraction takes
// its point with it.
TEST(TelemetryRecords, TimeTexts) {
  using std::chrono::nanoseconds;
  const struct {
    std::chrono::system_clock::time_point t;
    const char* text;
  } cases[] = {
      {At(), "2024-03-05T14:07:09Z"},
      {At(5'200'000), "2024-03-05T14:07:09.52Z"},
      {At(1), "2024-03-05T14:07:09.0000001Z"},
      {At(9'999'999), "2024-03-05T14:07:09.9999999Z"},
      {At() + nanoseconds(99), "2024-03-05T14:07:09Z"},
      {At(1) + nanoseconds(50), "2024-03-05T14:07:09.0000001Z"},
      {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.t), c.text);
}

}  // namespace
}  // namespace qm::shell::telemetry
