// The download manager's task registry.
#pragma once

#include <vector>

#include "shell/services/Records.h"

namespace qm::shell::services {

class Downloads {
 public:
  virtual ~Downloads() = default;
  // Sets the cancel flag of every running download whose id begins "ai.".
  virtual std::vector<DownloadCancelResult> CancelAiDownloads() = 0;
};

}  // namespace qm::shell::services
