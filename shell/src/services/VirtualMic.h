// The virtual microphone's status and repair.
#pragma once

#include <optional>
#include <string>

#include "shell/base/Result.h"

namespace qm::shell::services {

struct VirtualMicState {
  bool device_present = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> shipped_version;
};

struct VirtualMicRepair {
  bool endpoint_detected = false;
};

class VirtualMic {
 public:
  virtual ~VirtualMic() = default;
  virtual VirtualMicState Inspect() = 0;
  virtual base::Result<VirtualMicRepair> Repair() = 0;
};

}  // namespace qm::shell::services
