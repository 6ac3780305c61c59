// Whole-file replacement for the catalog's cache and config files.
#pragma once

#include <string>
#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::ai_catalog {

// `bytes` as the whole file: written to a new file beside it, then renamed
// over it, so a reader sees the old file or the new one, never a part. The
// error is the system's text; no temporary file is left behind.
base::Status ReplaceFile(const std::string& path, std::string_view bytes);

}  // namespace qm::shell::ai_catalog
