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

}  // namespace qm::shell::engine
