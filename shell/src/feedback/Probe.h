// The system facts of a feedback report: the operating system (os-release
// and the kernel), the processor, the graphics adapters and the AI mode of
// the AI catalog's hardware probe, and the memory figures of /proc/meminfo.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/ai_catalog/Hardware.h"
#include "shell/base/Json.h"

namespace qm::shell::feedback {

struct KernelName {
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};

// Where the facts come from; tests give a fake tree and fixed answers.
struct ProbeSources {
  std::string root;                                   // /etc and /proc below it ("" for the running system)
  std::function<std::optional<KernelName>()> kernel;  // none: unreadable
  std::function<std::uint64_t()> logical_cores;
  ai_catalog::HardwareProbe* hardware = nullptr;  // none: the system's
};

// The running system: uname, sysconf(_SC_NPROCESSORS_ONLN), the system's
// hardware probe.
ProbeSources SystemProbeSources();
std::optional<KernelName> UnameKernel();

// The VERSION_ID of <root>/etc/os-release (else <root>/usr/lib/os-release),
// unquoted; "" when there is none.
std::string OsReleaseVersion(const std::string& root);

// {"os":{"name","version","kernel_version","architecture"},
//  "cpu":{"name","physical_cores","logical_cores"}, "gpu":[...],
//  "gpu_source":"sysfs", "memory":{"total_bytes","available_bytes"},
//  "ai_mode":{"preference","effective"}}; every key always present.
base::Json CollectSystemInfo(const std::optional<std::string>& config_dir,
                             const ProbeSources& sources = SystemProbeSources());

}  // namespace qm::shell::feedback
