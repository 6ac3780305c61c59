// The machine facts the AI mode is resolved from: processor name, physical
// cores, memory and the graphics adapters, read from /proc and /sys below a
// root folder ("" for the running system; tests give fake trees).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/Json.h"

namespace qm::shell::ai_catalog {

struct GpuAdapter {
  std::string name;  // from pci.ids when installed, else "vvvv:dddd" (hex)
  std::uint64_t dedicated_memory_mb = 0;  // mem_info_vram_total >> 20; 0 when the driver has none
  std::uint32_t index = 0;  // position among the DRM cards, skipped ones counted
  std::uint32_t vendor_id = 0;
  bool discrete = false;  // AMD, NVIDIA or Intel with at least 3 GiB
  bool operator==(const GpuAdapter&) const = default;
};

struct HardwareSnapshot {
  std::string cpu_name;  // the first processor's model name, trimmed
  std::vector<GpuAdapter> gpus;
  std::optional<std::uint32_t> best_gpu_index;  // the discrete adapter with the most memory, the later on a tie
  std::uint64_t cpu_cores = 0;  // distinct (package, core) pairs, else logical processors
  std::uint64_t memory_gb = 0;  // MemTotal in GiB, rounded half up
  bool operator==(const HardwareSnapshot&) const = default;
};

inline constexpr std::uint64_t kDiscreteMemoryBytes = 3ull << 30;

// Reads the facts below `root` now.
HardwareSnapshot ProbeHardware(const std::string& root);

// {"cpuName","cpuCores","memoryGb","gpus":[{"index","name","vendorId",
// "dedicatedMemoryMb","discrete"}],"bestGpuIndex"}.
base::Json HardwareJson(const HardwareSnapshot& snapshot);

// The snapshot of one tree, probed once on first use (callers arriving
// meanwhile wait) and kept.
class HardwareProbe {
 public:
  explicit HardwareProbe(std::string root) : root_(std::move(root)) {}
  const HardwareSnapshot& Snapshot();

 private:
  std::string root_;
  std::once_flag once_;
  HardwareSnapshot snapshot_;
};

// The running system's probe, one per process.
HardwareProbe& SystemHardware();

}  // namespace qm::shell::ai_catalog
