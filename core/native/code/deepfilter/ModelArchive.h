// Reading the model archive: one member of a (gzip-compressed) tar file and
// the [df] section of its config.ini. Not for the audio thread (file I/O).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::deepfilter {

// The content of the first regular file whose base name is `name`; nothing
// when the file cannot be read, is not a well-formed tar, or the member is
// missing or larger than max_size.
std::optional<std::string> ReadArchiveMember(const std::string& path, std::string_view name,
                                             size_t max_size);

// "key = value" lines of one "[section]" of an INI text; '#' and ';' start
// comments.
std::map<std::string, std::string> IniSection(std::string_view text, std::string_view section);

}  // namespace qm::deepfilter
