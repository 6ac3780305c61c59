/*
 * Each Set saves the variable's previous value before changing it, and the destructor replays the
 * saves backwards, so the oldest value wins when a name was set twice.
 */
#include "shell/testing/Env.h"

#include <cstdlib>

namespace qm::shell::testing {

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

void EnvGuard::Set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

}  // namespace qm::shell::testing
