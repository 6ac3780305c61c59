// File helpers of the engine module (internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::engine {

// The folder part of `path`: none when it holds no "/", "/" for "/name".
std::optional<std::string> ParentFolder(const std::string& path);

// Creates `folder` with its missing parents; an existing folder is success.
// The error is the system's text.
base::Status MakeFolders(const std::string& folder);

base::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `text` whole: written to "<path>.tmp" in the same
// folder, synced, then renamed over it, so a crash or a failed write leaves
// the old file as it was. The error is the system's text.
base::Status WriteFileReplacing(const std::string& path, std::string_view text);

}  // namespace qm::shell::engine
