#include "shell/commands/Reply.h"

#include <utility>

namespace qm::shell::commands {

ReplyHandle::ReplyHandle(std::string command, AnswerSink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

ReplyHandle::ReplyHandle(ReplyHandle&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    ReplyHandle dropped(std::move(*this));
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (pending()) Reject("Command " + command_ + " ended without an answer.");
}

bool ReplyHandle::Send(commands::Answer answer) {
  if (!sink_) return false;
  AnswerSink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
  return true;
}

bool ReplyHandle::Resolve(const base::Json& value) { return Send({true, base::CompactJson(value)}); }

bool ReplyHandle::Reject(std::string_view sentence) {
  return Send({false, base::CompactJson(base::JsonText(sentence))});
}

bool ReplyHandle::Answer(const base::Result<base::Json>& outcome) {
  return outcome.ok() ? Resolve(outcome.value()) : Reject(outcome.error());
}

void ReplyHandle::Release() { sink_ = nullptr; }

std::string NotFoundSentence(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace qm::shell::commands
