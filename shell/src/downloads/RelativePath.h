// The one rule for relative paths below a download folder (internal).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qm::shell::downloads {

// The normal components of `relative` ("/" and "\" separate; empty and "."
// components dropped); nothing when it is unsafe (see JoinRelativePath).
std::optional<std::vector<std::string_view>> SplitRelativePath(std::string_view relative);

}  // namespace qm::shell::downloads
