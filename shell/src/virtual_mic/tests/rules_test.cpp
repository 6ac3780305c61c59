// The virtual microphone's pure rules: the name test, parameter lines,
// descriptor versions, the version rule, the marker and the attention
// decision over an injected inspection and boot clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Fixture.h"
#include "shell/virtual_mic/Internal.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::virtual_mic {
namespace {

using services::PendingReason;
using test::Folders;

// Tables of inputs and expected answers pin down the rules that decide what the user is told about
// the microphone. The first tests call the functions directly, from name matching to reading the
// marker text. The later ones run a ShellVirtualMic over scratch folders and scripts, with the
// endpoint check, the clocks and the time limit injected where a case depends on them, so that the
// same rules are seen working together in Inspect and Attention.
TEST(VirtualMicName, FullLowerCaseContainsTheText) {
  // The match is on the exact text with its single blanks, wherever it stands in the name: a
  // doubled blank or a hyphen breaks it, while a trailing "s" or a stray \xFF byte does not.
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {"Microphone (Quillmere Virtual Device)", true},
      {"QUILLMERE VIRTUAL DEVICE", true},
      {"quillmere virtual devices", true},
      {"Микрофон (Quillmere Virtual Device) №2", true},
      {"Quillmere  Virtual Device", false},
      {"Quillmere-Virtual Device", false},
      {"Quillmere Virtual", false},
      {" quillmere virtual devic", false},
      // U+0130 lower-cases to "i" and a combining dot in the full mapping.
      {"QU\xC4\xB0LLMERE VIRTUAL DEVICE", false},
      {"Quillmere Virtual Device\xFF", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_mic_name(c.name), c.ours) << c.name;
}

// The bar makes empty fields visible: the fields "a", "" and "b" become "a||b".
std::string Joined(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "|" : "") + fields[i];
  return line;
}

// Counting starts at zero and includes empty fields. In " 1 2 3 4 5 6 7 8 9" the leading blank
// makes field 0 empty, so the field replaced is the "8". A tab does not split, so "0\t1" is one
// field and the "9" is replaced. A trailing blank after eight fields makes an empty ninth, which
// takes the value; a line with fewer fields comes back unchanged. 4294967295 is the largest 32-bit
// value.
TEST(ParamLine, NinthFieldReplaced) {
  const struct {
    const char* line;
    std::uint32_t value;
    const char* fields;  // joined with "|"
  } cases[] = {
      {"0.20 0.10 0.01 0.01 0.45 0.70 1.00 40 0 2 100 0", 1, "0.20|0.10|0.01|0.01|0.45|0.70|1.00|40|1|2|100|0"},
      {"a b c", 7, "a|b|c"},
      {"0 1 2 3 4 5 6 7 8 9 10 11", 4294967295u, "0|1|2|3|4|5|6|7|4294967295|9|10|11"},
      {"a  b", 5, "a||b"},
      {" 1 2 3 4 5 6 7 8 9", 0, "|1|2|3|4|5|6|7|0|9"},
      {"0\t1 2 3 4 5 6 7 8 9", 3, "0\t1|2|3|4|5|6|7|8|3"},
      {"0 1 2 3 4 5 6 7 ", 12, "0|1|2|3|4|5|6|7|12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(replace_param_field(c.line, c.value)), c.fields) << c.line;
}

// Writes each character as its own byte followed by a zero byte, which is UTF-16 with the low byte
// first and holds for ASCII input alone.
std::string Utf16Le(const std::string& ascii, bool bom) {
  std::string bytes = bom ? std::string("\xFF\xFE") : std::string();
  // The braces matter: they make a string of these two characters, whereas parentheses would ask
  // for `c` copies of the zero byte.
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

// A line that lacks a comma or has nothing after it is passed over, and the search goes on to
// later lines, even in another section. The key must match as a whole, in any letter case, and the
// version ends at a second comma or a semicolon. UTF-16 is recognised by its mark alone, and an
// odd byte left at the end does no harm. A UTF-8 mark is not removed, so it spoils a key on the
// first line.
TEST(DescriptorVersion, FirstUsableDriverVerLine) {
  const std::string unicode = "[Version]\r\nDriverVer = 12/19/2026, 2.1.0.7 ; packaged\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> version;
  } cases[] = {
      {"blanks and a comment", "DriverVer = 12/19/2026 , 1.0.0.0 ; shipped\n", "1.0.0.0"},
      {"no blanks", "[Version]\nClass=MEDIA\nDriverVer=1/1/2020,3.4\n", "3.4"},
      {"commented out", "; DriverVer = 1/1/2020,9.9\n", std::nullopt},
      {"no comma, then a later line", "DriverVer = 1/1/2020\n[Other]\nDriverVer=1/2/2020,2.0\n", "2.0"},
      {"empty version, then a later line", "DriverVer=1/1/2020,\nDriverVer=1/1/2020, 4\n", "4"},
      {"lower-case key", "driverver=1/1/2020,3.1\n", "3.1"},
      {"a longer key", "DriverVersion=1/1/2020,3.1\n", std::nullopt},
      {"carriage returns", "DriverVer=1/1/2020,1.2\r\n", "1.2"},
      {"a third field", "DriverVer=1/1/2020,1.3,extra\n", "1.3"},
      {"no line with =", "DriverVer 1/1/2020,1.3\n", std::nullopt},
      {"UTF-8 byte-order mark stays on the key",
       "\xEF\xBB\xBF"
       "DriverVer=1/1/2020,5.0\n",
       std::nullopt},
      {"UTF-16LE with its mark", Utf16Le(unicode, true), "2.1.0.7"},
      {"UTF-16LE with an odd last byte", Utf16Le(unicode, true) + "x", "2.1.0.7"},
      {"UTF-16LE without its mark", Utf16Le(unicode, false), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DescriptorDriverVer(c.bytes), c.version) << c.name;
}

TEST(DriverVersionRule, PiecesAndComparison) {
  // A version has one to four pieces, and those left out are zero, so "1.2" equals 1.2.0.0. Each
  // piece may have blanks around it and a single plus sign, and must fit 32 bits: 4294967295 is
  // read, 4294967296 is not. One bad piece makes the whole version unknown.
  const struct {
    std::optional<std::string> text;
    std::optional<DriverVersion> version;
  } parsed[] = {
      {"1.2", DriverVersion{1, 2, 0, 0}},
      {"+1.2.3.4", DriverVersion{1, 2, 3, 4}},
      {" 1 . 2 ", DriverVersion{1, 2, 0, 0}},
      {"4294967295", DriverVersion{4294967295u, 0, 0, 0}},
      {"1..2", std::nullopt},
      {"1.a", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.+", std::nullopt},
      {"++1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : parsed) EXPECT_EQ(ParseDriverVersion(c.text), c.version) << c.text.value_or("<none>");

  const struct {
    bool present;
    std::optional<std::string> installed;
    std::optional<std::string> packaged;
    std::optional<PendingReason> drift;
  } drift[] = {
      {true, "1.0.0.9", "1.0.0.10", PendingReason::Outdated},
      {true, "1.2", "1.2.0.0", std::nullopt},
      {true, "2.0", "1.9.9.9", std::nullopt},
      {true, "1.2.3.4.5", "9.0", std::nullopt},
      {true, "1.x", "9.0", std::nullopt},
      {true, std::nullopt, "9.0", std::nullopt},
      {true, "1.0", std::nullopt, std::nullopt},
      {false, "1.0", "1.0", PendingReason::Missing},
      {false, std::nullopt, std::nullopt, PendingReason::Missing},
  };
  for (const auto& c : drift) {
    // The state is filled by position, so the three values must stay in the order of the
    // structure's fields.
    EXPECT_EQ(DriftOf({c.present, c.installed, c.packaged}), c.drift)
        << c.present << " " << c.installed.value_or("-") << " " << c.packaged.value_or("-");
  }
}

TEST(PendingMarkerText, WrittenCompactReadLeniently) {
  EXPECT_EQ(MarkerText(PendingReason::Reboot, 1700000000), R"({"reason":"reboot","writtenAt":1700000000})");
  // Two shapes are read: an object, and an array of exactly reason and time. The reason may be a
  // text or an object with that one key set to null, and its letter case counts. Extra keys are
  // skipped, but a repeated key, a byte-order mark or text after the value means no marker. The
  // time must be a whole number from 0 to 18446744073709551615, the largest 64-bit value; one more
  // is refused.
  const struct {
    const char* text;
    std::optional<PendingReason> reason;  // nothing: no marker
    std::uint64_t written_at;
  } cases[] = {
      {R"({"reason":"missing","writtenAt":5})", PendingReason::Missing, 5},
      {" {\n \"writtenAt\" : 7 , \"extra\" : [1, {}], \"reason\" : \"outdated\" }\n", PendingReason::Outdated, 7},
      {R"({"reason":{"reboot":null},"writtenAt":18446744073709551615})", PendingReason::Reboot, 18446744073709551615u},
      {R"(["reboot", 9])", PendingReason::Reboot, 9},
      {R"({"reason":"Reboot","writtenAt":5})", std::nullopt, 0},
      {R"({"reason":"reboot","writtenAt":-1})", std::nullopt, 0},
      {R"({"reason":"reboot","writtenAt":1.5})", std::nullopt, 0},
      {R"({"reason":"reboot","writtenAt":18446744073709551616})", std::nullopt, 0},
      {R"({"reason":"reboot"})", std::nullopt, 0},
      {R"({"reason":"reboot","reason":"missing","writtenAt":5})", std::nullopt, 0},
      {R"({"reason":{"reboot":1},"writtenAt":5})", std::nullopt, 0},
      {R"({"reason":{"reboot":null,"missing":null},"writtenAt":5})", std::nullopt, 0},
      {R"(["reboot", 9, 1])", std::nullopt, 0},
      {"\xEF\xBB\xBF{\"reason\":\"reboot\",\"writtenAt\":5}", std::nullopt, 0},
      {R"({"reason":"reboot","writtenAt":5} x)", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto marker = ParseMarker(c.text);
    // Must stop the test on a mismatch, because the lines below read c.reason whenever a marker
    // was found.
    ASSERT_EQ(marker.has_value(), c.reason.has_value()) << c.text;
    if (marker) {
      EXPECT_EQ(marker->reason, *c.reason) << c.text;
      EXPECT_EQ(marker->written_at, c.written_at) << c.text;
    }
  }
}

TEST(PendingMarkerFile, WrittenWholeIntoANewFolder) {
  Folders folders;
  VirtualMicOptions options = folders.Options();
  // A fixed time lets the whole file be compared as text.
  options.unix_now = [] { return std::uint64_t{1234}; };
  ShellVirtualMic mic(options);
  mic.WritePending(PendingReason::Missing);  // the folder does not exist yet
  EXPECT_EQ(testkit::ReadFile(folders.Marker()), R"({"reason":"missing","writtenAt":1234})");
  // The second write goes over an existing file and must replace it, leaving nothing of the first.
  mic.WritePending(PendingReason::Reboot);
  EXPECT_EQ(testkit::ReadFile(folders.Marker()), R"({"reason":"reboot","writtenAt":1234})");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folders.Data()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"virtual-mic-pending.json"}) << "no temporary file left";
  mic.ClearPending();
  struct stat st {};
  EXPECT_NE(stat(folders.Marker().c_str(), &st), 0);
}

// The attention decision: endpoint, versions (the tool's and the
// descriptor's), marker and the system's start.
TEST(VirtualMicAttention, DecisionTable) {
  // A reboot marker counts while it is later than the system's start. At 1001 the computer has not
  // restarted since it was written; at 1000, the very second of the start, it is already spent and
  // the drift itself is reported.
  constexpr std::uint64_t kBoot = 1000;
  const std::string kReboot = R"({"reason":"reboot","writtenAt":1001})";
  const std::string kOldReboot = R"({"reason":"reboot","writtenAt":1000})";
  const std::string kMissing = R"({"reason":"missing","writtenAt":5000})";
  const std::string kOutdated = R"({"writtenAt":5000,"reason":"outdated"})";
  // The capital letter makes the reason unknown, so this text is treated as no marker, though the
  // file stays on disk.
  const std::string kInvalid = R"({"reason":"Reboot","writtenAt":5000})";
  // Without drift the marker is deleted, whatever it says. An older driver is reported even
  // without a marker. An absent endpoint is reported when a valid marker exists; otherwise the
  // reason stays empty, so someone who never had the microphone is not told that it is missing.
  // Any valid marker will do, as an "outdated" one still leads to Missing.
  const struct {
    const char* name;
    bool present;
    std::string installed;  // the tool's output
    std::optional<std::string> marker;
    std::optional<PendingReason> reason;
    bool marker_kept;
  } cases[] = {
      {"equal", true, "1.0.0.10\n", kReboot, std::nullopt, false},
      {"installed newer", true, "2.0", kMissing, std::nullopt, false},
      {"installed unreadable", true, "1.a", kReboot, std::nullopt, false},
      {"nothing installed", true, "", kOutdated, std::nullopt, false},
      {"older, no marker", true, "1.0.0.9", std::nullopt, PendingReason::Outdated, false},
      {"older, invalid marker", true, "1.0.0.9", kInvalid, PendingReason::Outdated, true},
      {"older, reboot since start", true, "  1.0.0.9 \nsecond line", kReboot, PendingReason::Reboot, true},
      {"older, reboot before start", true, "1.0.0.9", kOldReboot, PendingReason::Outdated, true},
      {"older, missing marker", true, "1.0.0.9", kMissing, PendingReason::Outdated, true},
      {"absent, no marker", false, "1.0.0.10", std::nullopt, std::nullopt, false},
      {"absent, invalid marker", false, "", kInvalid, std::nullopt, true},
      {"absent, reboot since start", false, "", kReboot, PendingReason::Reboot, true},
      {"absent, reboot before start", false, "", kOldReboot, PendingReason::Missing, true},
      {"absent, outdated marker", false, "", kOutdated, PendingReason::Missing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each row, since a row may delete or keep its marker.
    Folders folders;
    // The packaged version is the same throughout, so the tool's output and the endpoint decide
    // whether there is drift.
    folders.WriteInf("[Version]\nDriverVer = 12/19/2026,1.0.0.10\n");
    folders.WriteTool(c.installed);
    mkdir(folders.Data().c_str(), 0700);
    if (c.marker) testkit::WriteFile(folders.Marker(), *c.marker);
    VirtualMicOptions options = folders.Options();
    // Copied so that the callback holds the value itself and not a reference to the row.
    const bool present = c.present;
    options.check_endpoint = [present]() -> base::Result<VirtualMicStatus> {
      if (!present) return VirtualMicStatus{};
      return VirtualMicStatus{"Microphone (Quillmere Virtual Device)"};
    };
    options.boot_time = [] { return kBoot; };
    ShellVirtualMic mic(options);
    const VirtualMicAttention attention = mic.Attention();
    EXPECT_EQ(attention.reason, c.reason);
    // A kept marker must be unchanged to the byte, and a deleted one reads as empty. The marker is
    // dereferenced just in rows that keep it, and those all have one.
    EXPECT_EQ(testkit::ReadFile(folders.Marker()), c.marker_kept ? *c.marker : "");
    EXPECT_EQ(attention.bundled_version, std::optional<std::string>("1.0.0.10"));
  }
}

TEST(VirtualMicAttention, ReplyAndMissingFiles) {
  Folders folders;
  VirtualMicOptions options = folders.Options();
  options.check_endpoint = []() -> base::Result<VirtualMicStatus> { return base::Fail("no server"); };
  ShellVirtualMic mic(options);
  // No tool, no descriptor: both versions unknown, the check's failure an
  // absent endpoint.
  const VirtualMicAttention attention = mic.Attention();
  // The failed check makes the endpoint absent, which is drift, but with no marker there is
  // nothing to report and the command still gets a full reply.
  EXPECT_EQ(base::CompactJson(AttentionJson(attention)),
            R"({"reason":null,"installedVersion":null,"bundledVersion":null})");
  EXPECT_EQ(mic.LocateDriver().error(), "Virtual microphone driver INF was not found: " + folders.Inf());
  // Adding the descriptor moves the failure on to the tool, which shows the order of the two
  // checks.
  folders.WriteInf("DriverVer=1/1/2020,1.0\n");
  EXPECT_EQ(mic.LocateDriver().error(), "Virtual microphone installer was not found: " + folders.Tool());
  mkdir(folders.Tool().c_str(), 0700);
  EXPECT_EQ(mic.LocateDriver().error(), "Virtual microphone installer was not found: " + folders.Tool())
      << "a folder is no tool";
  // Filled by position: reason, installed version, bundled version. No files are involved.
  EXPECT_EQ(base::CompactJson(AttentionJson({PendingReason::Outdated, "1.0", "2.0"})),
            R"({"reason":"outdated","installedVersion":"1.0","bundledVersion":"2.0"})");
}

TEST(VirtualMicAttention, HangingVersionQueryCountsAsNone) {
  Folders folders;
  // Prints a good version and then hangs, so there is output to be tempted by when the time runs
  // out.
  Folders::WriteScript(folders.Tool(), "echo 1.0; sleep 30");
  folders.WriteInf("DriverVer=1/1/2020,2.0\n");
  VirtualMicOptions options = folders.Options();
  options.check_endpoint = []() -> base::Result<VirtualMicStatus> {
    return VirtualMicStatus{"Quillmere Virtual Device"};
  };
  // Short enough that the 5 s bound below tells this limit apart from both the 10 s default and
  // the script's 30 s sleep.
  options.query_limit = std::chrono::milliseconds(300);
  ShellVirtualMic mic(options);
  const auto started = std::chrono::steady_clock::now();
  const services::VirtualMicState state = mic.Inspect();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The "1.0" already printed is not used, because a query that did not finish counts as no
  // answer.
  EXPECT_EQ(state.installed_version, std::nullopt);
  // The descriptor is read after the query and does not depend on it, so a hanging tool costs the
  // installed version alone.
  EXPECT_EQ(state.shipped_version, std::optional<std::string>("2.0"));
  EXPECT_TRUE(state.device_present);
}

}  // namespace
}  // namespace qm::shell::virtual_mic
