// The command router: takes a call by its command name, answers it through
// its reply handle. A synchronous entry runs and answers before Invoke
// returns; an asynchronous one runs as a detached task on the command pool
// (base/TaskPool.h), which grows while every worker is busy, so a command
// blocked on the engine never holds up the others. Either way the arguments
// are decoded in declared order first (the first failure answers), then the
// body runs; a body that throws is a panic and its call answers
// "Command N ended without an answer.".
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>

#include "shell/base/Json.h"
#include "shell/commands/Reply.h"
#include "shell/services/Commands.h"

namespace qm::shell::commands {

class Dispatcher {
 public:
  Dispatcher(services::CommandTable table, services::AppHandle& app, services::Account& account);

  // True when `name` (compared exactly) is in the table: the call is
  // answered through `reply`. False otherwise: `reply` is released without
  // an answer and the bridge answers NotFoundSentence(name). A null page is
  // a page without channels.
  bool Invoke(std::string_view name, base::Json args, std::shared_ptr<services::Page> page, ReplyHandle reply);

  const services::CommandTable& table() const { return shared_->table; }

 private:
  struct Shared {
    services::CommandTable table;
    std::unordered_map<std::string, std::size_t> index;
    services::AppHandle& app;
    services::Account& account;
  };
  static void Run(const Shared& shared, const services::CommandEntry& entry, const base::Json& args,
                  const std::shared_ptr<services::Page>& page, ReplyHandle& reply);

  std::shared_ptr<const Shared> shared_;
};

// The process's dispatcher, as the bridge registers it: the one installed at
// start-up, else the shell table over the do-nothing neighbours.
void InstallDispatcher(std::shared_ptr<Dispatcher> dispatcher);
bool Invoke(std::string_view name, base::Json args, std::shared_ptr<services::Page> page, ReplyHandle reply);

}  // namespace qm::shell::commands
