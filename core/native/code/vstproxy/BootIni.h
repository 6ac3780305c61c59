// A small INI writer in the manner of the profile-string functions: sets
// keys of one section in a file, keeping everything else in it. Sections
// and keys match without regard to letter case; a missing key is added at
// the end of its section, a missing section at the end of the file. The
// file is replaced whole (written beside it, then renamed).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::vstproxy {

// The file's new text for `text` with the keys set.
std::string SetIniKeys(std::string_view text, std::string_view section,
                       const std::vector<std::pair<std::string, std::string>>& keys);

// Reads `path` (missing: empty), sets the keys, writes it back. False when
// it cannot be written.
bool WriteIniKeys(const std::string& path, std::string_view section,
                  const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace qm::vstproxy
