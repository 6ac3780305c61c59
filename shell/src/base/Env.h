// Environment variables as the shell reads them: a variable counts as absent
// when it is unset or its value is not valid UTF-8; an empty value is
// present and used as it is.
#pragma once

#include <optional>
#include <string>

namespace qm::shell::base {

std::optional<std::string> EnvText(const char* name);

}  // namespace qm::shell::base
