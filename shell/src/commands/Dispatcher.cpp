/*
 * Finds a command by name, then decodes its arguments, runs its body and replies, either on the
 * calling thread or in a pool task. The table and its index sit in a shared block that is not
 * changed after construction, so tasks read it without a lock and keep it alive themselves. The
 * free functions at the end hold the process-wide dispatcher behind a mutex and forward calls to
 * it.
 */
#include "shell/commands/Dispatcher.h"

#include <mutex>
#include <utility>

#include "shell/base/Panic.h"
#include "shell/base/TaskPool.h"
#include "shell/commands/Decode.h"
#include "shell/commands/Table.h"

namespace qm::shell::commands {
namespace {

// Takes the place of a null page, so decoding and bodies need no null test; what is sent to its
// channels is dropped.
class NoChannels final : public services::Page {
 public:
  std::shared_ptr<services::ChannelSender> Channel(std::uint32_t) override { return std::make_shared<Dropped>(); }

 private:
  class Dropped final : public services::ChannelSender {
   public:
    void Send(const base::Json&) override {}
  };
};

// One asynchronous call, moved whole into its task.
struct PendingCall {
  std::string name;
  base::Json args;
  std::shared_ptr<services::Page> page;
  ReplyHandle reply;
};

}  // namespace

Dispatcher::Dispatcher(services::CommandTable table, services::AppHandle& app, services::Account& account) {
  auto shared = std::make_shared<Shared>(Shared{std::move(table), {}, app, account});
  // Stores positions in the table. emplace keeps the first entry when a name occurs twice.
  for (std::size_t i = 0; i < shared->table.size(); ++i) shared->index.emplace(shared->table[i].name, i);
  shared_ = std::move(shared);
}

bool Dispatcher::Invoke(std::string_view name, base::Json args, std::shared_ptr<services::Page> page,
                        ReplyHandle reply) {
  const auto found = shared_->index.find(std::string(name));
  if (found == shared_->index.end()) {
    reply.Release();
    return false;
  }
  if (!page) page = std::make_shared<NoChannels>();
  const services::CommandEntry& entry = shared_->table[found->second];
  if (entry.synchronous) {
    Run(*shared_, entry, args, page, reply);
    return true;
  }
  // std::function needs a copyable job: the call travels behind a pointer.
  auto call = std::make_shared<PendingCall>(PendingCall{entry.name, std::move(args), std::move(page), std::move(reply)});
  // `entry` refers into the table, so the task holds `shared` too and may outlast the Dispatcher.
  // The application and account are only references in there and must outlive the task.
  base::CommandPool().Post([shared = shared_, &entry, call] {
    // Moved to a local so that an unanswered handle is dropped when the task ends, not when the
    // last copy of the job goes.
    ReplyHandle reply = std::move(call->reply);
    Run(*shared, entry, call->args, call->page, reply);
  });
  return true;
}

void Dispatcher::Run(const Shared& shared, const services::CommandEntry& entry, const base::Json& args,
                     const std::shared_ptr<services::Page>& page, ReplyHandle& reply) {
  try {
    // The shared objects (application handle, account manager, page) are
    // always present: the bridge gives the page, start-up the other two.
    auto decoded = DecodeArgs(entry, args, *page);
    if (!decoded) {
      reply.Reject(decoded.error());
      return;
    }
    // Comes after decoding, so wrong arguments are reported even for a command without a body.
    if (!entry.body) {
      reply.Reject(entry.name + " is not built yet.");
      return;
    }
    const services::CommandCall call{entry.name, decoded.value(), shared.app, shared.account, page};
    reply.Answer(entry.body(call));
  } catch (...) {
    // The handle, dropped unanswered by the caller, answers the page.
    base::ReportPanic(base::DescribeException(std::current_exception()));
  }
}

namespace {

std::mutex& InstalledMutex() {
  // Never freed, so a call during the destruction of static objects still finds it.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<Dispatcher>& Installed() {
  static auto* installed = new std::shared_ptr<Dispatcher>;
  return *installed;
}

std::shared_ptr<Dispatcher> DefaultDispatcher() {
  // Also kept for the life of the process, because the stream refers to the reader and the table's
  // bodies refer to the stream.
  static auto* events_reader = new services::NullEventReader;
  static auto* events = new EventStream(*events_reader);
  const services::Services neighbours = services::DefaultServices();
  return std::make_shared<Dispatcher>(ShellTable(Neighbours{neighbours, *events}), neighbours.app, neighbours.account);
}

}  // namespace

void InstallDispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard<std::mutex> lock(InstalledMutex());
  Installed() = std::move(dispatcher);
}

bool Invoke(std::string_view name, base::Json args, std::shared_ptr<services::Page> page, ReplyHandle reply) {
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    // Built on the first call with nothing installed; installing a null pointer leads back here on
    // the next call.
    if (!Installed()) Installed() = DefaultDispatcher();
    dispatcher = Installed();
  }
  // Runs after the lock is released: a synchronous command may take long or call Invoke itself,
  // which would deadlock on this mutex. The local copy keeps the dispatcher alive if another is
  // installed meanwhile.
  return dispatcher->Invoke(name, std::move(args), std::move(page), std::move(reply));
}

}  // namespace qm::shell::commands
