// Locale names as the shell reports them: BCP 47 style ("en-US") from the
// POSIX locale of the process's environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::shell::base {

// "en_US.UTF-8" -> "en-US", "de_DE@euro" -> "de-DE", "pt" -> "pt"; nothing
// for "C", "POSIX", an empty name or one that is not valid UTF-8.
std::optional<std::string> LocaleNameToString(std::string_view posix_name);

// The user's locale: the first non-empty of LC_ALL, LC_MESSAGES and LANG,
// converted as above.
std::optional<std::string> UserLocaleName();

}  // namespace qm::shell::base
