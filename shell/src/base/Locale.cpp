/*
 * Turns the locale set in the environment into a hyphenated name, or nothing when the deciding
 * variable names no language.
 */
#include "shell/base/Locale.h"

#include <cstdlib>

#include "shell/base/Utf8.h"

namespace qm::shell::base {

std::optional<std::string> LocaleNameToString(std::string_view posix_name) {
  // Cutting first lets "C.UTF-8" match "C" below.
  const std::string_view name = posix_name.substr(0, posix_name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  if (!IsValidUtf8(name)) return std::nullopt;
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::optional<std::string> UserLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first non-empty variable decides even if it converts to nothing: LC_ALL=C hides
    // LANG=de_DE.UTF-8.
    if (value != nullptr && *value != '\0') return LocaleNameToString(value);
  }
  return std::nullopt;
}

}  // namespace qm::shell::base
