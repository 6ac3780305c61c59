/*
 * Gathers the operating system, processor, graphics, memory and AI mode facts into one JSON
 * object. CollectSystemInfo takes the processor name, physical cores, adapters and AI mode from
 * the hardware probe's settings, and reads os-release and meminfo itself below sources.root. A
 * fact that cannot be read becomes null, 0, "unknown" or an empty text, so the object keeps its
 * shape.
 */
#include "shell/feedback/Probe.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "shell/ai_catalog/Mode.h"
#include "shell/base/Files.h"

namespace qm::shell::feedback {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Passes views into text, valid as long as text is. A last line without a newline is still passed,
// and a final newline does not produce an extra empty line.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// MemTotal and MemAvailable in bytes (0 when missing).
std::pair<std::uint64_t, std::uint64_t> MemoryFigures(const std::string& root) {
  std::uint64_t total = 0, available = 0;
  auto text = base::ReadFileBytes(root + "/proc/meminfo");
  if (!text) return {0, 0};
  ForEachLine(text.value(), [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    // from_chars does not skip leading blanks, so the padding after the colon has to go first.
    std::string_view value = Trim(line.substr(colon + 1));
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // Lines without the kB unit, such as plain counters, are skipped. What follows the digits is
    // trimmed because from_chars stops at the blank before the unit.
    if (ec != std::errc() || Trim(std::string_view(end, value.data() + value.size() - end)) != "kB") return;
    // The kernel's kB is 1024 bytes: 16303676 kB gives 16694964224.
    if (key == "MemTotal") total = kib * 1024;
    if (key == "MemAvailable") available = kib * 1024;
  });
  return {total, available};
}

}  // namespace

std::optional<KernelName> UnameKernel() {
  struct utsname name {};
  if (::uname(&name) != 0) return std::nullopt;
  return KernelName{name.release, name.machine};
}

ProbeSources SystemProbeSources() {
  return ProbeSources{"", UnameKernel,
                      [] {
                        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
                        // sysconf returns -1 on failure, which would turn into a huge count if
                        // cast directly.
                        return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0};
                      },
                      nullptr};
}

std::string OsReleaseVersion(const std::string& root) {
  auto text = base::ReadFileBytes(root + "/etc/os-release");
  // The fallback depends on the first file being unreadable; an /etc/os-release that lacks
  // VERSION_ID gives "" without looking further.
  if (!text) text = base::ReadFileBytes(root + "/usr/lib/os-release");
  if (!text) return "";
  std::string version;
  ForEachLine(text.value(), [&](std::string_view line) {
    line = Trim(line);
    if (!line.starts_with("VERSION_ID=")) return;
    // 11 is the length of "VERSION_ID=".
    std::string_view value = line.substr(11);
    // The size check keeps a lone quote from matching itself as both ends, which would make size()
    // - 2 wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // There is no early exit, so the last VERSION_ID line wins.
    version = std::string(value);
  });
  return version;
}

base::Json CollectSystemInfo(const std::optional<std::string>& config_dir, const ProbeSources& sources) {
  // The probe carries its own root; sources.root does not redirect it, so a fake tree needs both
  // set.
  ai_catalog::HardwareProbe& hardware = sources.hardware ? *sources.hardware : ai_catalog::SystemHardware();
  const ai_catalog::AiModeSettings settings = ai_catalog::LoadAiModeSettings(config_dir, hardware);
  const std::optional<KernelName> kernel = sources.kernel ? sources.kernel() : std::nullopt;
  const auto [total, available] = MemoryFigures(sources.root);

  base::Json os = base::Json::object();
  os["name"] = "Linux";
  // The parentheses stay when a part is missing: without a version or a kernel the text is " ()".
  os["version"] = OsReleaseVersion(sources.root) + " (" + (kernel ? kernel->release : std::string()) + ")";
  os["kernel_version"] = kernel ? base::JsonText(kernel->release) : base::Json(nullptr);
  os["architecture"] = kernel ? base::JsonText(kernel->machine) : base::Json("unknown");

  base::Json cpu = base::Json::object();
  cpu["name"] = base::JsonText(settings.hardware.cpu_name);
  // A count of 0 means unknown here and becomes null, whereas logical_cores below keeps its 0.
  cpu["physical_cores"] =
      settings.hardware.cpu_cores != 0 ? base::Json(settings.hardware.cpu_cores) : base::Json(nullptr);
  cpu["logical_cores"] = sources.logical_cores ? sources.logical_cores() : std::uint64_t{0};

  base::Json gpu = base::Json::array();
  for (const ai_catalog::GpuAdapter& a : settings.hardware.gpus) {
    base::Json entry = base::Json::object();
    entry["index"] = a.index;
    entry["name"] = base::JsonText(a.name);
    entry["vendorId"] = a.vendor_id;
    entry["dedicatedMemoryMb"] = a.dedicated_memory_mb;
    entry["discrete"] = a.discrete;
    gpu.push_back(std::move(entry));
  }

  base::Json out = base::Json::object();
  out["os"] = std::move(os);
  out["cpu"] = std::move(cpu);
  out["gpu"] = std::move(gpu);
  out["gpu_source"] = "sysfs";
  out["memory"] = base::Json{{"total_bytes", total}, {"available_bytes", available}};
  out["ai_mode"] = base::Json{{"preference", std::string(ai_catalog::AiModePreferenceText(settings.preference))},
                              {"effective", settings.effective_quality ? "quality" : "performance"}};
  return out;
}

}  // namespace qm::shell::feedback
