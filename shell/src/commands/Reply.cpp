/*
 * Carries one call's answer to its sink and writes the answer's JSON text. A non-empty sink_ is
 * the sign that an answer is still owed: the answering methods pass through Send, which empties
 * it, and the destructor answers a call that is still pending. ReplyJson walks objects and arrays
 * itself so that nested floats reach WriteNumber.
 */
#include "shell/commands/Reply.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace qm::shell::commands {

ReplyHandle::ReplyHandle(std::string command, AnswerSink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

// A moved-from std::function may still hold a target, so the exchange empties it; otherwise both
// handles could answer.
ReplyHandle::ReplyHandle(ReplyHandle&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    // Takes over the old call, name included; its destructor answers that call, if pending, once
    // the new one is in place.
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
  // Emptied before the sink runs, so a call back into this handle from the sink gets false.
  AnswerSink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
  return true;
}

bool ReplyHandle::Resolve(const base::Json& value) { return Send({true, ReplyJson(value)}); }

bool ReplyHandle::Reject(std::string_view sentence) {
  return Send({false, base::CompactJson(base::JsonText(sentence))});
}

bool ReplyHandle::Answer(const base::Result<base::Json>& outcome) {
  return outcome.ok() ? Resolve(outcome.value()) : Reject(outcome.error());
}

void ReplyHandle::Release() { sink_ = nullptr; }

namespace {

// The JSON writer's own float form is not always the shortest one; the
// standard library's is.
void WriteNumber(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The longest shortest-form double takes 24 characters, so the conversion cannot run out of
  // room.
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, value).ptr;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  // 100 is written as "100" and becomes "100.0"; 1e+21 already reads as a float.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Write(const base::Json& value, std::string& out) {
  switch (value.type()) {
    case base::Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += base::CompactJson(base::Json(key));
        out += ':';
        Write(member, out);
      }
      out += '}';
      return;
    }
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        Write(element, out);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::number_float:
      WriteNumber(value.get<double>(), out);
      return;
    default:
      out += base::CompactJson(value);
  }
}

}  // namespace

std::string ReplyJson(const base::Json& value) {
  std::string out;
  Write(value, out);
  return out;
}

std::string NotFoundSentence(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace qm::shell::commands
