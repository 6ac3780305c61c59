/*
 * Gives each pending reason its fixed text; a value outside the enumerators falls past the switch
 * to "missing".
 */
#include "shell/services/VirtualMic.h"

namespace qm::shell::services {

std::string_view PendingReasonText(PendingReason reason) {
  switch (reason) {
    case PendingReason::Missing:
      return "missing";
    case PendingReason::Outdated:
      return "outdated";
    case PendingReason::Reboot:
      return "reboot";
  }
  return "missing";
}

}  // namespace qm::shell::services
