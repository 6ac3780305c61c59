// One entry of the command table the dispatcher routes front-end invokes to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::services {

// Takes the invoke's JSON arguments; answers a JSON value or an error text.
using CommandBody = std::function<base::Result<base::Json>(const base::Json& args)>;

struct CommandEntry {
  std::string name;
  // Answered on the caller's thread instead of as a task on the command pool.
  bool synchronous = false;
  CommandBody body;
};

using CommandTable = std::vector<CommandEntry>;

}  // namespace qm::shell::services
