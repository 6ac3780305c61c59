// The AI mode: the hardware probe over fake /proc and /sys trees, the
// resolution with its reasons, ai_mode.json and the two mode commands.
#include "shell/ai_catalog/Mode.h"

#include <gtest/gtest.h>

#include "Fixture.h"

namespace qm::shell::ai_catalog {
namespace {

using testing::CatalogTest;
using testing::Put;

// Expected reasons, JSON bytes and file contents here are exact text, derived from a described
// machine rather than the one running the tests. WriteMachine turns the description into a
// directory tree, and the probe takes that directory as its root. Hardware gives each probe a new
// root and checks the snapshot, then feeds it to the resolution under three preferences.
// ModeCommands writes one desktop tree during set-up and works through the bound commands, so its
// stored preference carries over from one call to the next.
struct Card {
  std::string name;  // "card1"
  std::optional<std::uint32_t> vendor;  // none: not a PCI device
  std::uint32_t device = 0;
  // When empty, no mem_info_vram_total file is written; the probe is expected to report 0 MB and a
  // non-discrete adapter.
  std::optional<std::uint64_t> vram;
};

struct Machine {
  std::string cpu_name = "Test CPU";
  // (package, core) of each logical processor; no topology when empty.
  std::vector<std::pair<int, int>> topology;
  // Independent of topology: it sets only the number of cpuinfo blocks. The "logical only" row
  // clears topology and gets its three cores from here.
  int processors = 0;  // in /proc/cpuinfo
  std::uint64_t mem_kib = 16ull << 20;
  std::vector<Card> cards;
};

// Writes files but removes none, so a root used for a second machine would keep the cards and CPUs
// of the first.
void WriteMachine(const std::string& root, const Machine& m) {
  std::string cpuinfo;
  for (int i = 0; i < m.processors; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) + "\nvendor_id\t: Test\nmodel name\t: " + m.cpu_name + "\n\n";
  }
  Put(root + "/proc/cpuinfo", cpuinfo);
  // The index becomes the logical CPU number. The "3 cores" row writes four entries here while
  // cpuinfo still lists eight processors, and three is expected, so topology takes precedence over
  // the processor count.
  for (std::size_t i = 0; i < m.topology.size(); ++i) {
    const std::string t = root + "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
    Put(t + "physical_package_id", std::to_string(m.topology[i].first) + "\n");
    Put(t + "core_id", std::to_string(m.topology[i].second) + "\n");
  }
  // Sits among the cpuN folders and reads the same for every machine. Desktop's six cores
  // therefore cannot come from this range.
  Put(root + "/sys/devices/system/cpu/online", "0-1\n");
  Put(root + "/proc/meminfo", "MemTotal:       " + std::to_string(m.mem_kib) + " kB\nMemFree:         1000 kB\n");
  // A plain file beside the card folders. It must not take up an adapter index: the desktop's
  // single card1 is expected at index 0.
  Put(root + "/sys/class/drm/version", "drm 1.1.0\n");
  for (const Card& c : m.cards) {
    const std::string d = root + "/sys/class/drm/" + c.name + "/device/";
    Put(d + "uevent", "DRIVER=test\n");
    char hex[16];
    if (c.vendor) {
      // The %04x pads to four digits, as sysfs prints PCI ids. With the 0x, the newline and the
      // terminator even an eight-digit value needs 12 bytes, within the 16 of the buffer.
      std::snprintf(hex, sizeof hex, "0x%04x\n", *c.vendor);
      Put(d + "vendor", hex);
      std::snprintf(hex, sizeof hex, "0x%04x\n", c.device);
      Put(d + "device", hex);
    }
    if (c.vram) Put(d + "mem_info_vram_total", std::to_string(*c.vram) + "\n");
    // A connector folder shares the card's name as its start, but is not an adapter. If it were
    // counted, the indexes 1, 3 and 4 expected in ProbeReadsTheTree would shift.
    Put(root + "/sys/class/drm/" + c.name + "-HDMI-A-1/status", "connected\n");
  }
}

constexpr std::uint64_t kGiB = 1ull << 30;

// The baseline meets every condition for quality, so a table row that changes one part shows the
// effect of that part alone.
Machine Desktop() {
  Machine m;
  m.processors = 8;
  for (int i = 0; i < 8; ++i) m.topology.push_back({0, i % 6});  // 6 cores, two with a sibling
  m.cards = {{"card1", 0x10DE, 0x2484, 8 * kGiB}};
  return m;
}

class Hardware : public ::testing::Test {
 protected:
  HardwareSnapshot Probe(const Machine& m) {
    // The counter gives m1, m2 and so on, which keeps files of an earlier machine out of the next
    // probe.
    const std::string root = scratch_.File("m" + std::to_string(++trees_));
    WriteMachine(root, m);
    // Vendors start at the margin, devices after one tab and subsystems after two. Vendor 8086 is
    // left out on purpose: its card must fall back to the name "8086:46a6".
    Put(root + "/usr/share/misc/pci.ids",
        "# comment\n10de  NVIDIA Corporation\n\t2484  GA104 [GeForce RTX 3070]\n\t\t1043 8000  Sub\n"
        "\t2504  GA106\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21\n");
    return ProbeHardware(root);
  }
  qm::testkit::ScratchDir scratch_;
  int trees_ = 0;
};

TEST_F(Hardware, ProbeReadsTheTree) {
  Machine m = Desktop();
  m.cpu_name = "  Model X 3000  ";
  m.cards = {
      {"card0", std::nullopt, 0, std::nullopt},          // platform framebuffer: skipped, still counted
      {"card1", 0x10DE, 0x2484, 8 * kGiB},
      {"card2", 0x10DE, 0x2484, 8 * kGiB},               // same description and vendor: skipped
      {"card3", 0x8086, 0x46a6, std::nullopt},           // no memory figure: never discrete
      {"card10", 0x1002, 0x73bf, kDiscreteMemoryBytes},  // numeric order: after card3
  };
  // Indexes count skipped cards too: card0 to card3 take 0 to 3 and card10 takes 4. Vendor ids
  // come out in decimal, 0x10DE as 4318. The best adapter is index 1, since 8192 MB exceeds the
  // 3072 MB of index 4.
  EXPECT_EQ(base::CompactJson(HardwareJson(Probe(m))),
            R"({"cpuName":"Model X 3000","cpuCores":6,"memoryGb":16,"gpus":[)"
            R"({"index":1,"name":"NVIDIA Corporation GA104 [GeForce RTX 3070]","vendorId":4318,"dedicatedMemoryMb":8192,"discrete":true},)"
            R"({"index":3,"name":"8086:46a6","vendorId":32902,"dedicatedMemoryMb":0,"discrete":false},)"
            R"({"index":4,"name":"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21","vendorId":4098,"dedicatedMemoryMb":3072,"discrete":true}],)"
            R"("bestGpuIndex":1})");
}

TEST_F(Hardware, ResolutionAndReasons) {
  struct Case {
    const char* what;
    Machine machine;
    bool quality;
    std::string reason;
  };
  // Applies one change to a fresh Desktop, so rows cannot affect each other.
  auto with = [](auto change) {
    Machine m = Desktop();
    change(m);
    return m;
  };
  // Memory is rounded to whole GB before it is compared: 7864320 KiB is 7.5 GiB and passes as 8,
  // while 7759462 KiB is just under 7.4 and fails as 7. Cores are distinct (package, core) pairs,
  // so two packages with core ids 0 and 1 make four, and a repeated (0, 0) adds nothing. The
  // discrete limit instead works on exact bytes, one below it being enough to fail.
  const Case cases[] = {
      {"desktop", Desktop(), true, "NVIDIA Corporation GA104 [GeForce RTX 3070] with 8 GB video memory"},
      {"3.5 GiB rounds up", with([](Machine& m) { m.cards = {{"card0", 0x1002, 0x73bf, 3 * kGiB + 512 * 1024 * 1024}}; }), true,
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 with 4 GB video memory"},
      {"3 GiB", with([](Machine& m) { m.cards = {{"card0", 0x1002, 0x73bf, kDiscreteMemoryBytes}}; }), true,
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 with 3 GB video memory"},
      {"3 GiB - 1", with([](Machine& m) { m.cards = {{"card0", 0x1002, 0x73bf, kDiscreteMemoryBytes - 1}}; }), false,
       "No discrete GPU detected"},
      {"other vendor", with([](Machine& m) { m.cards = {{"card0", 0x1af4, 0x1050, 8 * kGiB}}; }), false,
       "No discrete GPU detected"},
      {"no adapter", with([](Machine& m) { m.cards.clear(); }), false, "No discrete GPU detected"},
      {"3 cores", with([](Machine& m) { m.topology = {{0, 0}, {0, 1}, {0, 2}, {0, 0}}; }), false,
       "3 CPU cores is below 4"},
      {"two packages", with([](Machine& m) { m.topology = {{0, 0}, {0, 1}, {1, 0}, {1, 1}}; }), true,
       "NVIDIA Corporation GA104 [GeForce RTX 3070] with 8 GB video memory"},
      {"logical only", with([](Machine& m) { m.topology.clear(); m.processors = 3; }), false,
       "3 CPU cores is below 4"},
      {"7.5 GiB", with([](Machine& m) { m.mem_kib = 7864320; }), true,
       "NVIDIA Corporation GA104 [GeForce RTX 3070] with 8 GB video memory"},
      {"7.4 GiB", with([](Machine& m) { m.mem_kib = 7759462; }), false, "7 GB memory is below 8 GB"},
      {"tie", with([](Machine& m) {
         // Of two cards with 12 GiB the later one wins. The 6 GiB card comes last to show that
         // this is not simply a choice of the final adapter.
         m.cards = {{"card0", 0x10DE, 0x2504, 12 * kGiB}, {"card1", 0x1002, 0x73bf, 12 * kGiB},
                    {"card2", 0x10DE, 0x2484, 6 * kGiB}};
       }), true, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 with 12 GB video memory"},
  };
  for (const Case& c : cases) {
    const HardwareSnapshot hw = Probe(c.machine);
    // The recommendation and its reason must not move with the preference; only the effective mode
    // does, and only Auto follows the recommendation.
    for (services::AiMode preference : {services::AiMode::Auto, services::AiMode::Performance, services::AiMode::Quality}) {
      const AiModeSettings s = ResolveAiMode(preference, hw);
      EXPECT_EQ(s.recommended_quality, c.quality) << c.what;
      EXPECT_EQ(s.reason, c.reason) << c.what;
      const bool effective = preference == services::AiMode::Auto ? c.quality : preference == services::AiMode::Quality;
      EXPECT_EQ(s.effective_quality, effective) << c.what;
    }
  }
  // Takes the last row of the table, so the tie has to stay last when rows are added.
  EXPECT_EQ(Probe(std::end(cases)[-1].machine).best_gpu_index, 1u);  // the tie
}

TEST(PreferenceFile, BytesAndReading) {
  EXPECT_EQ(PreferenceFileText(services::AiMode::Auto), "{\n  \"preference\": \"auto\"\n}");
  // The frame around the value takes 20 bytes: 18 up to the value and 2 after it. "performance"
  // with its quotes adds 13, giving 33, which leaves no room for a final newline.
  EXPECT_EQ(PreferenceFileText(services::AiMode::Performance).size(), 33u);
  EXPECT_EQ(PreferenceFileText(services::AiMode::Quality).size(), 29u);
  struct Case {
    const char* text;
    std::optional<services::AiMode> mode;
  };
  // Only a repeated preference is refused; a repeated unrelated key such as x passes. Values are
  // case-sensitive, and a byte order mark or text after the object makes the file unreadable.
  const Case cases[] = {
      {"{\n  \"preference\": \"auto\"\n}", services::AiMode::Auto},
      {R"( {"other":[1],"preference":"quality"} )", services::AiMode::Quality},
      {R"({"preference":"performance","x":1,"x":2})", services::AiMode::Performance},
      {R"({"preference":"Quality"})", std::nullopt},
      {R"({"mode":"quality"})", std::nullopt},
      {R"({"preference":null})", std::nullopt},
      {R"({"preference":"auto","preference":"quality"})", std::nullopt},
      {R"({"preference":"auto"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"preference\":\"auto\"}", std::nullopt},
      {R"(["auto"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto mode = ParsePreferenceFile(c.text);
    EXPECT_EQ(mode ? std::optional<services::AiMode>(mode.value()) : std::nullopt, c.mode) << c.text;
  }
}

class ModeCommands : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    WriteMachine(scratch_.File("machine"), Desktop());
    Bind(hardware_);
  }
  // Constructed before SetUp writes the tree, so the tests need the probe to read the files later
  // than its construction.
  HardwareProbe hardware_{scratch_.File("machine")};
};

TEST_F(ModeCommands, StoredPreferenceAndReply) {
  auto initial = Call("get_ai_mode_settings");
  ASSERT_TRUE(initial.ok) << initial.json;
  // Without a stored preference the default is performance, even though quality is recommended.
  // This tree has no pci.ids, hence the bare name 10de:2484.
  EXPECT_EQ(initial.json,
            R"({"preference":"performance","effective":"performance","recommended":"quality",)"
            R"("reason":"10de:2484 with 8 GB video memory","hardware":{"cpuName":"Test CPU","cpuCores":6,"memoryGb":16,)"
            R"("gpus":[{"index":0,"name":"10de:2484","vendorId":4318,"dedicatedMemoryMb":8192,"discrete":true}],"bestGpuIndex":0}})");
  // Each step changes the stored value, starting from the default performance. The loop ends on
  // performance, which the refused call further down must leave in the file.
  for (const char* preference : {"quality", "auto", "performance"}) {
    auto set = Call("set_ai_mode_preference", std::string(R"({"preference":")") + preference + "\"}");
    ASSERT_TRUE(set.ok) << set.json;
    EXPECT_EQ(qm::testkit::ReadFile(Config() + "/ai_mode.json"),
              std::string("{\n  \"preference\": \"") + preference + "\"\n}");
    EXPECT_EQ(set.value()["preference"], preference);
    EXPECT_EQ(Call("get_ai_mode_settings").json, set.json);
  }
  // The gpu flag follows the effective mode, not the preference's name: auto reports true because
  // this machine resolves to quality.
  EXPECT_EQ(harness_.doubles.usage.log.Calls(),
            (std::vector<std::string>{R"(TrackEvent ai_mode_switch {"preference":"quality","gpu":true})",
                                      R"(TrackEvent ai_mode_switch {"preference":"auto","gpu":true})",
                                      R"(TrackEvent ai_mode_switch {"preference":"performance","gpu":false})"}));
  auto refused = Call("set_ai_mode_preference", R"({"preference":"AUTO"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(qm::testkit::ReadFile(Config() + "/ai_mode.json"), "{\n  \"preference\": \"performance\"\n}");
}

TEST_F(ModeCommands, WriteFailures) {
  // A folder in the file's place makes the write fail after the config folder itself exists.
  std::filesystem::create_directories(Config() + "/ai_mode.json");
  auto folder = Call("set_ai_mode_preference", R"({"preference":"quality"})");
  EXPECT_EQ(folder.error(), "Failed to write AI mode preference " + Config() + "/ai_mode.json: Is a directory (os error 21)");
  // One entry, the folder made above, means the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Config()), std::filesystem::directory_iterator()), 1);
  Put(scratch_.File("plain"), "x");
  // With a plain file as config home, the failure moves to the earlier step of creating the folder
  // beneath it.
  env_.Set("XDG_CONFIG_HOME", scratch_.File("plain"));
  auto parent = Call("set_ai_mode_preference", R"({"preference":"quality"})");
  EXPECT_EQ(parent.error().rfind("Failed to create config dir " + scratch_.File("plain/com.orvena.quillmere") + ": ", 0), 0u)
      << parent.error();
  EXPECT_TRUE(harness_.doubles.usage.log.Calls().empty());
  // Reading never fails: the machine's recommendation with "performance".
  EXPECT_EQ(Call("get_ai_mode_settings").value()["effective"], "performance");
}

}  // namespace
}  // namespace qm::shell::ai_catalog
