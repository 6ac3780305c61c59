/*
 * Reads the processor, memory and graphics adapters from text files under /proc and /sys and
 * renders the result as JSON. ProbeHardware puts `root` before every path, so an empty root means
 * the running system and another folder can hold a copy of the tree. A file that is missing or
 * does not parse leaves its value at a default or drops that entry; the probe itself reports no
 * errors. HardwareProbe runs it once and then hands out the same snapshot, so later hardware
 * changes are not seen.
 */
#include "shell/ai_catalog/Hardware.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <utility>

#include "shell/base/Files.h"
#include "shell/base/Utf8.h"

namespace qm::shell::ai_catalog {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Passes blank lines too, and a last line without a newline: "a\n\nb" gives "a", "" and "b". There
// is no way to stop early, so callbacks that are finished must ignore the remaining lines
// themselves.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> ParseNumber(std::string_view text, int radix) {
  text = Trim(text);
  // from_chars does not accept a "0x" prefix, so it is cut first: "0x10de\n" gives 4318.
  if (radix == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
  // The whole trimmed text must be the number. "12kB", "-1", an empty text and a value beyond 64
  // bits all give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ReadNumber(const std::string& path, int radix) {
  auto text = base::ReadFileBytes(path);
  if (!text) return std::nullopt;
  return ParseNumber(text.value(), radix);
}

// Entries named <prefix><decimal number>, by number.
std::vector<std::pair<std::uint64_t, std::string>> NumberedEntries(const std::string& folder, std::string_view prefix) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = name.substr(prefix.size());
    // Leaves out neighbours that share the prefix, such as "cpufreq" beside "cpu0" or
    // "card0-HDMI-A-1" beside "card0".
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto n = ParseNumber(digits, 10)) out.emplace_back(*n, std::string(name));
  }
  closedir(dir);
  // readdir promises no order. Sorting on the number puts "card2" before "card10", which sorting
  // on the names would not.
  std::sort(out.begin(), out.end());
  return out;
}

// "<vendor> <device>" from the first pci.ids found, else "vvvv:dddd".
std::string AdapterName(const std::string& root, std::uint32_t vendor, std::uint32_t device) {
  // The masks hold each part to four digits, so the text always fits.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04x:%04x", vendor & 0xffff, device & 0xffff);
  for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    auto text = base::ReadFileBytes(root + file);
    if (!text) continue;
    std::string vendor_name, device_name;
    bool in_vendor = false, done = false;
    ForEachLine(text.value(), [&](std::string_view line) {
      if (done || line.empty() || line[0] == '#') return;
      // In pci.ids a vendor starts in the first column, its devices follow with one tab and
      // subsystems with two. The next unindented line ends the vendor's block; reading on could
      // match the same device number under another vendor.
      if (line[0] != '\t') {
        if (in_vendor) {
          done = true;
          return;
        }
        if (line.size() > 6 && ParseNumber(line.substr(0, 4), 16) == vendor && line[4] == ' ') {
          in_vendor = true;
          vendor_name = std::string(Trim(line.substr(4)));
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && ParseNumber(line.substr(1, 4), 16) == device &&
                 line[5] == ' ') {
        device_name = std::string(Trim(line.substr(5)));
        done = true;
      }
    });
    if (!vendor_name.empty() && !device_name.empty()) return base::ToValidUtf8(vendor_name + " " + device_name);
    // The first file that can be read decides. If it lacks the vendor or the device, the numbers
    // are returned and the second file is not tried.
    return hex;
  }
  return hex;
}

bool DiscreteVendor(std::uint32_t vendor) { return vendor == 0x1002 || vendor == 0x10DE || vendor == 0x8086; }

}  // namespace

HardwareSnapshot ProbeHardware(const std::string& root) {
  HardwareSnapshot s;
  std::uint64_t logical = 0;
  if (auto cpuinfo = base::ReadFileBytes(root + "/proc/cpuinfo")) {
    bool named = false;
    ForEachLine(cpuinfo.value(), [&](std::string_view line) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string_view key = Trim(line.substr(0, colon));
      if (key == "processor") ++logical;
      // The key is repeated for each logical processor; the first one names the machine.
      if (key == "model name" && !named) {
        s.cpu_name = base::ToValidUtf8(Trim(line.substr(colon + 1)));
        named = true;
      }
    });
  }
  const std::string cpus = root + "/sys/devices/system/cpu";
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  const auto cpu_entries = NumberedEntries(cpus, "cpu");
  for (const auto& [number, name] : cpu_entries) {
    const std::string topology = cpus + "/" + name + "/topology/";
    auto package = ReadNumber(topology + "physical_package_id", 10);
    auto core = ReadNumber(topology + "core_id", 10);
    // A set, so threads of one core count once: eight processors with two threads per core leave
    // four pairs. The package is part of the pair because core numbers can repeat between
    // packages.
    if (package && core) cores.emplace(*package, *core);
  }
  // Without topology files the "processor" lines are counted, and failing that the cpu folders;
  // both of these count threads, not cores.
  s.cpu_cores = !cores.empty() ? cores.size() : logical != 0 ? logical : cpu_entries.size();
  if (auto meminfo = base::ReadFileBytes(root + "/proc/meminfo")) {
    ForEachLine(meminfo.value(), [&](std::string_view line) {
      constexpr std::string_view kTotal = "MemTotal:";
      if (line.substr(0, kTotal.size()) != kTotal) return;
      std::string_view value = Trim(line.substr(kTotal.size()));
      if (value.size() > 2 && value.substr(value.size() - 2) == "kB") value = Trim(value.substr(0, value.size() - 2));
      // Adding half a GiB before the shift rounds to the nearest: 16315752 kB is about 15.56 GiB
      // and gives 16, where plain truncation would give 15.
      if (auto kib = ParseNumber(value, 10)) s.memory_gb = (*kib * 1024 + (1ull << 29)) >> 30;
    });
  }
  const std::string drm = root + "/sys/class/drm";
  const auto cards = NumberedEntries(drm, "card");
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string device = drm + "/" + cards[i].second + "/device/";
    auto vendor = ReadNumber(device + "vendor", 16);
    auto product = ReadNumber(device + "device", 16);
    if (!vendor || !product) continue;  // not a PCI device: a software or virtual display
    GpuAdapter gpu;
    // The position among the sorted card entries, counting those skipped above. If the first card
    // is skipped, the second gets index 1 although it comes first in `gpus`.
    gpu.index = static_cast<std::uint32_t>(i);
    gpu.vendor_id = static_cast<std::uint32_t>(*vendor);
    gpu.name = AdapterName(root, gpu.vendor_id, static_cast<std::uint32_t>(*product));
    const std::uint64_t vram = ReadNumber(device + "mem_info_vram_total", 10).value_or(0);
    // Bytes to whole MiB: 8589934592 gives 8192. An adapter without the memory file shows 0.
    gpu.dedicated_memory_mb = vram >> 20;
    gpu.discrete = DiscreteVendor(gpu.vendor_id) && vram >= kDiscreteMemoryBytes;
    // Adapters with the same name and vendor are listed once, under the index of the first.
    const bool seen = std::any_of(s.gpus.begin(), s.gpus.end(), [&](const GpuAdapter& g) {
      return g.name == gpu.name && g.vendor_id == gpu.vendor_id;
    });
    if (!seen) s.gpus.push_back(std::move(gpu));
  }
  const GpuAdapter* best = nullptr;
  for (const GpuAdapter& gpu : s.gpus) {
    // `>=` makes the later adapter win when the memory is equal. The pointer stays valid because
    // `gpus` no longer grows at this point.
    if (gpu.discrete && (!best || gpu.dedicated_memory_mb >= best->dedicated_memory_mb)) best = &gpu;
  }
  if (best) s.best_gpu_index = best->index;
  return s;
}

base::Json HardwareJson(const HardwareSnapshot& s) {
  base::Json gpus = base::Json::array();
  for (const GpuAdapter& g : s.gpus) {
    base::Json gpu = base::Json::object();
    gpu["index"] = g.index;
    gpu["name"] = base::JsonText(g.name);
    gpu["vendorId"] = g.vendor_id;
    gpu["dedicatedMemoryMb"] = g.dedicated_memory_mb;
    gpu["discrete"] = g.discrete;
    gpus.push_back(std::move(gpu));
  }
  base::Json out = base::Json::object();
  out["cpuName"] = base::JsonText(s.cpu_name);
  out["cpuCores"] = s.cpu_cores;
  out["memoryGb"] = s.memory_gb;
  out["gpus"] = std::move(gpus);
  // Matches the "index" field of an adapter, not its place in the "gpus" array; null when no
  // adapter counts as discrete.
  out["bestGpuIndex"] = s.best_gpu_index ? base::Json(*s.best_gpu_index) : base::Json(nullptr);
  return out;
}

const HardwareSnapshot& HardwareProbe::Snapshot() {
  // Concurrent first callers wait here until the one probe is done. The returned reference points
  // into this object and lives as long as it does.
  std::call_once(once_, [this] { snapshot_ = ProbeHardware(root_); });
  return snapshot_;
}

HardwareProbe& SystemHardware() {
  // Never deleted, so references to it stay valid while other static objects are destroyed at
  // exit.
  static HardwareProbe* probe = new HardwareProbe("");
  return *probe;
}

}  // namespace qm::shell::ai_catalog
