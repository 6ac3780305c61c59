/*
 * Sends calls through a real Dispatcher and records how each was answered. Start gives the
 * dispatcher a ReplyHandle whose sink fills a state shared with the returned Pending, and Wait
 * blocks on that state; Call does both. The sharing keeps the state alive for an answer that comes
 * after the test has stopped waiting.
 */
#include "Harness.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include "shell/services/Records.h"

namespace qm::shell::commands::testing {

// The mutex guards outcome, which the answering thread and the calling thread both write.
struct Pending::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::atomic<bool> returned{false};
  std::thread::id caller;
  Outcome outcome;
};

base::Json Outcome::value() const { return base::Json::parse(json); }

// An empty json means no answer yet, and parsing it would throw.
std::string Outcome::error() const { return ok || json.empty() ? std::string() : value().get<std::string>(); }

Outcome Pending::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate covers an answer that came before the wait began. After a timeout the outcome is
  // returned with answered still false.
  state_->arrived.wait_for(lock, timeout, [&] { return state_->outcome.answered; });
  return state_->outcome;
}

// Relies on member order: doubles, reader and events are declared before table, so they exist when
// it is built.
Harness::Harness() : table(ShellTable(Neighbours{doubles.Bundle(), events})) {}

Harness::~Harness() {
  // A reader still running holds references into this harness.
  reader.End();
  // Polls for about five seconds at most (1000 times 5 ms), then gives up.
  for (int i = 0; i < 1000 && events.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Harness::Bind(std::string_view name, services::CommandBody body) {
  BindCommand(table, name, std::move(body));
  // Dropped so that the next Start builds a dispatcher from the changed table.
  dispatcher_.reset();
}

Pending Harness::Start(std::string_view name, base::Json args) {
  if (!dispatcher_) dispatcher_ = std::make_shared<Dispatcher>(table, doubles.app, doubles.account);
  Pending pending;
  pending.state_ = std::make_shared<Pending::State>();
  auto state = pending.state_;
  state->caller = std::this_thread::get_id();
  ReplyHandle reply(std::string(name), [state](Answer answer) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->outcome.answered = true;
    state->outcome.ok = answer.ok;
    state->outcome.json = std::move(answer.json);
    // The flag is set just after Invoke returns, so finding it unset marks an early answer.
    state->outcome.before_return = !state->returned.load();
    state->outcome.on_caller_thread = std::this_thread::get_id() == state->caller;
    state->arrived.notify_all();
  });
  const bool taken = dispatcher_->Invoke(name, std::move(args), page, std::move(reply));
  state->returned.store(true);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->outcome.taken = taken;
  // An answer the sink has already recorded is kept.
  if (!taken && !state->outcome.answered) {
    // The bridge's answer for a call the dispatcher did not take.
    state->outcome.answered = true;
    state->outcome.json = base::CompactJson(base::JsonText(NotFoundSentence(name)));
    state->outcome.on_caller_thread = true;
  }
  return pending;
}

Outcome Harness::Call(std::string_view name, base::Json args) { return Start(name, std::move(args)).Wait(); }

struct PanicLog::State {
  std::mutex mutex;
  std::vector<std::string> panics;
};

PanicLog::PanicLog() : state_(std::make_shared<State>()) {
  // Captures the shared state, not this, so the hook does not depend on the object's lifetime.
  previous_ = base::SetPanicHook([state = state_](std::string_view description) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->panics.emplace_back(description);
  });
}

// Restores the hook found at construction, so nested logs must end in reverse order.
PanicLog::~PanicLog() { base::SetPanicHook(previous_); }

std::vector<std::string> PanicLog::Panics() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->panics;
}

services::CommandBody EchoBody() {
  return [](const services::CommandCall& call) -> base::Result<base::Json> {
    base::Json out = base::Json::array();
    for (const auto& value : call.args.values()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              out.push_back("absent");
            } else if constexpr (std::is_same_v<T, float>) {
              out.push_back(services::F32Json(v));
            } else if constexpr (std::is_same_v<T, services::ArgChoice>) {
              out.push_back(v.index);
            } else if constexpr (std::is_same_v<T, std::shared_ptr<services::ChannelSender>>) {
              v->Send(base::Json{{"hello", true}});
              out.push_back("channel");
            } else {
              out.push_back(v);
            }
          },
          value);
    }
    return out;
  };
}

}  // namespace qm::shell::commands::testing
