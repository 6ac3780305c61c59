// The feedback diagnostics: the probe on fake /proc, /sys and /etc trees,
// and the builder's merge with fake device calls, window facts and
// telemetry snapshots.
#include "shell/feedback/Builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "shell/base/JsonReader.h"
#include "shell/feedback/Probe.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::feedback {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Creates the missing parent folders first, so a test can name a deep /sys or /proc path directly.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testkit::WriteFile(path, text);
}

// Runs the probe against a scratch folder that starts empty, so a test sees just the files it puts
// there. Member order matters: scratch_ makes the folder, root_ copies its path, and hardware_ is
// built from root_.
class Probe : public ::testing::Test {
 protected:
  ProbeSources Sources(std::optional<KernelName> kernel = KernelName{"6.1.0-18-amd64", "x86_64"}) {
    // The kernel is captured by value because the callable outlives this call. root_ goes to the
    // sources and hardware_ already has it, so both readers look at the same tree.
    return ProbeSources{root_, [kernel] { return kernel; }, [] { return std::uint64_t{12}; }, &hardware_};
  }
  testkit::ScratchDir scratch_{"qm-feedback-probe"};
  std::string root_ = scratch_.path();
  ai_catalog::HardwareProbe hardware_{root_};
};

// Follows one complete fake tree through to the whole JSON object, so a renamed, missing or
// additional key fails the comparison.
TEST_F(Probe, ReadsTheFakeTree) {
  Put(root_ + "/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  Put(root_ + "/proc/meminfo", "MemTotal:       16303676 kB\nMemFree:  1 kB\nMemAvailable:    8151838 kB\n");
  Put(root_ + "/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 9000\nprocessor\t: 1\n");
  // Both processors name package 0 and core 0, so they are two threads of one core: physical_cores
  // is 1, although cpuinfo lists two processors. The 12 logical cores come from the fixed answer
  // in Sources, not from this tree.
  for (int cpu = 0; cpu < 2; ++cpu) {
    const std::string topology = root_ + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    Put(topology + "physical_package_id", "0\n");
    Put(topology + "core_id", "0\n");
  }
  // Vendor ids are hexadecimal in the tree and decimal in the report: 0x8086 is 32902 and 0x10de
  // is 4318. Video memory goes from bytes to MiB, 8589934592 / 1048576 = 8192, and the card with 0
  // bytes is expected as not discrete.
  for (const auto& [card, vendor, vram] : {std::tuple{"card0", "0x8086", "0"}, {"card1", "0x10de", "8589934592"}}) {
    const std::string device = root_ + "/sys/class/drm/" + card + "/device/";
    Put(device + "vendor", std::string(vendor) + "\n");
    Put(device + "device", "0x1234\n");
    Put(device + "mem_info_vram_total", std::string(vram) + "\n");
  }
  Put(root_ + "/config/ai_mode.json", R"({"preference":"auto"})");

  const Json info = CollectSystemInfo(root_ + "/config", Sources());
  // The memory figures are the kB values times 1024: 16303676 gives 16694964224 and 8151838 gives
  // 8347482112. The preference "auto" is kept as written, while effective shows the mode chosen
  // for this hardware.
  const Json expected = Json::parse(R"J({
    "os": {"name": "Linux", "version": "12 (6.1.0-18-amd64)", "kernel_version": "6.1.0-18-amd64",
           "architecture": "x86_64"},
    "cpu": {"name": "Test CPU 9000", "physical_cores": 1, "logical_cores": 12},
    "gpu": [{"index": 0, "name": "8086:1234", "vendorId": 32902, "dedicatedMemoryMb": 0, "discrete": false},
            {"index": 1, "name": "10de:1234", "vendorId": 4318, "dedicatedMemoryMb": 8192, "discrete": true}],
    "gpu_source": "sysfs",
    "memory": {"total_bytes": 16694964224, "available_bytes": 8347482112},
    "ai_mode": {"preference": "auto", "effective": "performance"}})J");
  EXPECT_EQ(info, expected) << info.dump(1);
}

// Takes sources away case by case and checks that the keys remain with their substitute values.
// The cases cover an unquoted version, single quotes with /etc preferred over /usr/lib, the
// /usr/lib fallback, a file without VERSION_ID, and no file and no kernel at all.
TEST_F(Probe, MissingSourcesKeepEveryKey) {
  const struct {
    const char* etc;  // nullptr: none
    const char* usr_lib;
    bool kernel;
    const char* version;
  } cases[] = {
      {"VERSION_ID=24.04\n", nullptr, true, "24.04 (6.1.0-18-amd64)"},
      {"VERSION_ID='3.19.1'", "VERSION_ID=1", true, "3.19.1 (6.1.0-18-amd64)"},
      {nullptr, "VERSION_ID=\"40\"", true, "40 (6.1.0-18-amd64)"},
      {"NAME=rolling\n", nullptr, true, " (6.1.0-18-amd64)"},
      {nullptr, nullptr, false, " ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The scratch tree is shared by the cases, so files of the previous one must go; a leftover
    // /etc/os-release would hide the /usr/lib fallback.
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/usr");
    if (c.etc) Put(root_ + "/etc/os-release", c.etc);
    if (c.usr_lib) Put(root_ + "/usr/lib/os-release", c.usr_lib);
    // No configuration folder is given, which is why the preference checked below is the default
    // "performance" and not a stored one.
    const Json info = CollectSystemInfo(std::nullopt, c.kernel ? Sources() : Sources(std::nullopt));
    EXPECT_EQ(info["os"]["version"], c.version);
    EXPECT_EQ(info["os"]["kernel_version"], c.kernel ? Json("6.1.0-18-amd64") : Json(nullptr));
    EXPECT_EQ(info["os"]["architecture"], c.kernel ? "x86_64" : "unknown");
    // The tree has no cpuinfo or topology, so the core count is 0 and is reported as null. The
    // logical count has its own source and stays 12.
    EXPECT_EQ(info["cpu"]["physical_cores"], Json(nullptr));
    EXPECT_EQ(info["cpu"]["logical_cores"], 12);
    EXPECT_EQ(info["gpu"], Json::array());
    EXPECT_EQ(info["memory"], (Json{{"total_bytes", 0}, {"available_bytes", 0}}));
    EXPECT_EQ(info["ai_mode"], (Json{{"preference", "performance"}, {"effective", "performance"}}));
  }
}

// Uses the default sources on the real machine. Just lower bounds and a type are checked, since
// the figures differ between machines; it needs a readable /proc/meminfo.
TEST_F(Probe, RunningSystemGivesItsFigures) {
  const Json info = CollectSystemInfo(std::nullopt);
  EXPECT_GT(info["cpu"]["logical_cores"].get<std::uint64_t>(), 0u);
  EXPECT_GT(info["memory"]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(info["os"]["kernel_version"].is_string());
}

// --- the builder

std::vector<services::DeviceEntry> Devices(std::size_t count, const std::string& prefix) {
  std::vector<services::DeviceEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({prefix + std::to_string(i), "Device " + std::to_string(i)});
  return out;
}

// The expected JSON for the list Devices builds from the same arguments; the two must keep the
// same id and name patterns.
Json DeviceJson(std::size_t count, const std::string& prefix) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({{"id", prefix + std::to_string(i)}, {"name", "Device " + std::to_string(i)}});
  return out;
}

// Supplies fixed answers for the probe, the device calls and the telemetry, so the merge can be
// compared exactly. The window source, version and identifier stay empty, which exercises their
// defaults; tests replace single sources before calling Build.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_.probe = [this](const std::optional<std::string>& dir) {
      probed_ = true;
      probe_dir_ = dir;
      return Json{{"os", {{"name", "Linux"}}}, {"cpu", {{"logical_cores", 4}}},  {"gpu", Json::array()},
                  {"gpu_source", "sysfs"},     {"memory", {{"total_bytes", 1}}}, {"ai_mode", {{"preference", "auto"}}}};
    };
    sources_.config_dir = [] { return std::optional<std::string>("/cfg"); };
    sources_.microphones = [this]() -> base::Result<DeviceAnswer> {
      called_ = true;
      // The endpoint "ep" does not show up in the expected reports; the devices and the code
      // decide the result.
      return DeviceAnswer{"ep", Devices(2, "mic-"), 0};
    };
    sources_.speakers = [this]() -> base::Result<DeviceAnswer> {
      called_ = true;
      return DeviceAnswer{"ep", Devices(1, "spk-"), 0};
    };
    sources_.telemetry = [] {
      return Json{{"device_id", "dev-1"},
                  {"device_id_kind", "user"},
                  {"system_language", "de-DE"},
                  {"system_build", "6.1.0"},
                  {"uptime_seconds", 42}};
    };
    sources_.architecture = [] { return std::string("x86_64"); };
  }
  // For payloads that must succeed. A failure is recorded and an empty Json returned, so the
  // caller's own checks go on without reading a missing value.
  Json Build(const Json& payload) {
    auto built = BuildFeedbackPayload(payload, sources_);
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? built.value() : Json();
  }

  FeedbackSources sources_;
  // Atomic because the probe and the device calls run off the test's thread, the two device calls
  // at the same time.
  std::atomic<bool> probed_{false}, called_{false};
  std::optional<std::string> probe_dir_;
};

// Besides the error text, the two flags show that the refusal comes before any gathering: neither
// the probe nor a device call has run.
TEST_F(Builder, RefusesAnythingButAnObjectBeforeGathering) {
  for (const char* text : {"[]", "\"x\"", "3", "true", "null"}) {
    auto built = BuildFeedbackPayload(Json::parse(text), sources_);
    ASSERT_FALSE(built.ok()) << text;
    EXPECT_EQ(built.error(), "Invalid feedback payload.");
  }
  EXPECT_FALSE(probed_);
  EXPECT_FALSE(called_);
}

// With nothing from the page, the members in the result come from the builder and its sources. No
// window source is set, so there are no displays, current_display or window members. The uptime of
// 42 moves from uptime_seconds to app_uptime_seconds.
TEST_F(Builder, EmptyReportIsFilledByTheBuilderAlone) {
  const Json report = Build(Json::object());
  const Json expected = Json::parse(R"({
    "computer_info": {"os": {"name": "Linux"}, "cpu": {"logical_cores": 4}, "gpu": [], "gpu_source": "sysfs",
      "memory": {"total_bytes": 1}, "ai_mode": {"preference": "auto"}, "source": "native",
      "system_language": "de-DE", "system_language_source": "os", "system_build": "6.1.0",
      "microphone_devices": {"status": "available", "devices": [{"id": "mic-0", "name": "Device 0"},
                                                                {"id": "mic-1", "name": "Device 1"}]},
      "audio_devices": {"status": "available", "devices": [{"id": "spk-0", "name": "Device 0"}]}},
    "app_version": "1.0.0",
    "version_info": {"schema_version": 1, "app_version": "1.0.0", "app_identifier": "com.orvena.quillmere",
      "runtime": "desk", "build_type": "release", "architecture": "x86_64", "device_id": "dev-1",
      "device_id_kind": "user", "app_uptime_seconds": 42}})");
  // Compared as JsonValue, the key-sorted form, so the order in which the builder adds members
  // does not matter.
  EXPECT_EQ(base::JsonValue(report), base::JsonValue(expected)) << report.dump(1);
  EXPECT_EQ(probe_dir_, "/cfg");
}

// Pins who wins when the page and the builder both give a value. Parts that are not objects are
// replaced by objects, unrelated members survive, and native facts override the page's. With an
// empty snapshot the page's device_id and system_language stay, but app_uptime_seconds and
// system_build become null, so the page's 9 and "w" are not kept.
TEST_F(Builder, MergeKeepsWhatTheBuilderDoesNotSet) {
  const struct {
    const char* payload;
    bool empty_snapshot;
    const char* expected;  // members checked, by path
  } cases[] = {
      {R"({"computer_info":"text","version_info":7})", false,
       R"({"/computer_info/source":"native","/version_info/runtime":"desk","/computer_info/os/name":"Linux"})"},
      {R"({"audio_state":{"a":1},"viewport":[1,2],"computer_info":{"timezone":"UTC","os":{"name":"Web"},"hardware_status":"x"}})",
       false,
       R"({"/audio_state/a":1,"/viewport/1":2,"/computer_info/timezone":"UTC","/computer_info/os/name":"Linux","/computer_info/hardware_status":"x"})"},
      {R"({"version_info":{"device_id":"browser-1","device_id_kind":"browser_installation","runtime":"browser","app_uptime_seconds":9}})",
       false,
       R"({"/version_info/device_id":"dev-1","/version_info/device_id_kind":"user","/version_info/runtime":"desk","/version_info/app_uptime_seconds":42})"},
      {R"({"version_info":{"device_id":"browser-1","device_id_kind":"browser_installation","app_uptime_seconds":9},"computer_info":{"system_language":"fr","system_language_source":"browser","system_build":"w"}})",
       true,
       R"({"/version_info/device_id":"browser-1","/version_info/device_id_kind":"browser_installation","/version_info/app_uptime_seconds":null,"/computer_info/system_language":"fr","/computer_info/system_language_source":"browser","/computer_info/system_build":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The replacement stays in sources_ for later cases, so a case with an empty snapshot has to
    // come after those that need the full one.
    if (c.empty_snapshot) sources_.telemetry = [] { return Json::object(); };
    const base::JsonValue report(Build(Json::parse(c.payload)));
    const base::JsonValue expected = base::JsonValue::parse(c.expected);
    for (const auto& [path, value] : expected.items()) {
      const base::JsonValue::json_pointer pointer(path);
      // Stops before at(), which throws for a path that is not there.
      ASSERT_TRUE(report.contains(pointer)) << path << " in " << report.dump();
      EXPECT_EQ(report.at(pointer), value) << path;
    }
  }
  // With neither a snapshot nor a page value, system_language and device_id are left out
  // altogether, not set to null.
  sources_.telemetry = [] { return Json::object(); };
  const Json plain = Build(Json::parse(R"({"computer_info":"text"})"));
  EXPECT_FALSE(plain["computer_info"].contains("system_language"));
  EXPECT_FALSE(plain["version_info"].contains("device_id"));
}

// An exception from the probe must not fail the report. The page's own os, cpu, gpu and memory
// stay as sent, even as plain texts or numbers, and hardware_status marks the gap. gpu_source is
// absent because it would have come from the probe.
TEST_F(Builder, FailedProbeMarksTheHardwareUnavailable) {
  sources_.probe = [](const std::optional<std::string>&) -> Json { throw std::runtime_error("probe broke"); };
  const Json report = Build(Json::parse(R"({"computer_info":{"os":"web os","cpu":"c","gpu":"g","memory":8}})"));
  const Json& info = report["computer_info"];
  EXPECT_EQ(info["hardware_status"], "unavailable");
  EXPECT_EQ(info["os"], "web os");
  EXPECT_EQ(info["cpu"], "c");
  EXPECT_EQ(info["gpu"], "g");
  EXPECT_EQ(info["memory"], 8);
  EXPECT_EQ(info["source"], "native");
  EXPECT_FALSE(info.contains("gpu_source"));
}

// Checks the list's shape without running a call. 70 devices are cut to the first 64 and exactly
// 64 pass whole. A nonzero code discards the devices that came with it, and a failed call, or
// nullopt for one that timed out, gives the same empty list.
TEST_F(Builder, DeviceListsByAnswer) {
  const Json unavailable = Json{{"status", "engine_unavailable"}, {"devices", Json::array()}};
  const struct {
    const char* name;
    std::optional<base::Result<DeviceAnswer>> answer;
    Json expected;
  } cases[] = {
      {"three", DeviceAnswer{"ep", Devices(3, "d"), 0}, Json{{"status", "available"}, {"devices", DeviceJson(3, "d")}}},
      {"seventy", DeviceAnswer{"ep", Devices(70, "d"), 0},
       Json{{"status", "available"}, {"devices", DeviceJson(64, "d")}}},
      {"sixty-four", DeviceAnswer{"ep", Devices(64, "d"), 0},
       Json{{"status", "available"}, {"devices", DeviceJson(64, "d")}}},
      {"code 4", DeviceAnswer{"ep", Devices(3, "d"), 4}, unavailable},
      {"failed", base::Result<DeviceAnswer>(base::Fail("rpc error")), unavailable},
      {"timed out", std::nullopt, unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceListJson(c.answer), c.expected) << c.name;
}

// One call overruns the 2000 ms deadline and the other stays within it, to show that a slow list
// does not spoil the other.
TEST_F(Builder, SlowEngineCallsAreAbandonedAtTheirDeadline) {
  // Captures nothing, because the abandoned call still has about 500 ms to sleep when the report
  // is done and could otherwise reach into a fixture that is gone.
  sources_.microphones = []() -> base::Result<DeviceAnswer> {
    std::this_thread::sleep_for(2500ms);
    return DeviceAnswer{"ep", Devices(2, "m"), 0};
  };
  sources_.speakers = []() -> base::Result<DeviceAnswer> {
    std::this_thread::sleep_for(1500ms);
    return DeviceAnswer{"ep", Devices(2, "s"), 0};
  };
  const auto started = std::chrono::steady_clock::now();
  const Json report = Build(Json::object());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(report["computer_info"]["microphone_devices"]["status"], "engine_unavailable");
  EXPECT_EQ(report["computer_info"]["audio_devices"]["status"], "available");
  // The bounds fit two calls sharing one 2 s window. One after the other they would take about
  // 3500 ms, and waiting for the slow call to finish would take 2500 ms.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2400ms);
}

TEST_F(Builder, DisplaysFromTheWindowSource) {
  std::vector<Monitor> monitors;
  // The nameless monitor left of the origin covers a null name and a negative x; the next one has
  // a NaN scale, which JSON cannot hold and which must become null.
  monitors.push_back({std::nullopt, 1920, 1080, 1.0, -1920, 0});
  monitors.push_back({"Panel", 2560, 1440, std::nan(""), 0, 0});
  // Adds 15 monitors to the two above, 17 in all and one over the limit of 16. Each is named after
  // its index, so the last one kept is M15 and M16 is dropped.
  for (int i = 2; i < 17; ++i) monitors.push_back({std::to_string(i).insert(0, 1, 'M'), 800, 600, 2.0, 0, 1440 + i});
  sources_.window = [&] {
    return std::optional<WindowFacts>(WindowFacts{monitors, monitors[1], std::make_pair(2880u, 1800u)});
  };
  const Json info = Build(Json::object())["computer_info"];
  ASSERT_EQ(info["displays"].size(), 16u);
  EXPECT_EQ(
      info["displays"][0],
      (Json{{"name", nullptr}, {"width", 1920}, {"height", 1080}, {"scale_factor", 1.0}, {"x", -1920}, {"y", 0}}));
  EXPECT_EQ(info["displays"][1]["scale_factor"], Json(nullptr));
  EXPECT_EQ(info["displays"][15]["name"], "M15");
  // The current display carries just its size and scale; the name "Panel" and the position are not
  // repeated here.
  EXPECT_EQ(info["current_display"], (Json{{"width", 2560}, {"height", 1440}, {"scale_factor", nullptr}}));
  EXPECT_EQ(info["window"], (Json{{"width", 2880}, {"height", 1800}}));

  // Empty facts stand for a window that could not be read, and nullopt for no window. The report
  // treats them alike and leaves the three members out instead of setting them to null.
  sources_.window = [] { return std::optional<WindowFacts>(WindowFacts{}); };
  const Json unreadable = Build(Json::object())["computer_info"];
  sources_.window = [] { return std::optional<WindowFacts>(); };
  const Json no_window = Build(Json::object())["computer_info"];
  for (const Json* out : {&unreadable, &no_window}) {
    EXPECT_FALSE(out->contains("displays"));
    EXPECT_FALSE(out->contains("current_display"));
    EXPECT_FALSE(out->contains("window"));
  }
}

}  // namespace
}  // namespace qm::shell::feedback
