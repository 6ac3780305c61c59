/*
 * Copies the value out of getenv's storage, so the result survives later changes to the
 * environment.
 */
#include "shell/base/Env.h"

#include <cstdlib>

#include "shell/base/Utf8.h"

namespace qm::shell::base {

std::optional<std::string> EnvText(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !IsValidUtf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace qm::shell::base
