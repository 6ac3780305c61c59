// The reply handle of one call: settles the page's pending call exactly once,
// with a JSON value or an error sentence. Move-only; any thread may answer.
// A handle dropped without an answer (a body that threw, a task that never
// ran) answers "Command N ended without an answer.".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::commands {

struct Answer {
  bool ok = false;   // a success value, or a failure
  std::string json;  // the value's JSON text, or the sentence as a JSON string
};

// Delivers the answer to the page; called once, from whichever thread
// answers.
using AnswerSink = std::function<void(Answer)>;

class ReplyHandle {
 public:
  ReplyHandle() = default;
  ReplyHandle(std::string command, AnswerSink sink);
  ReplyHandle(ReplyHandle&& other) noexcept;
  // Drops the handle this one held (answering it, when it was unanswered).
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  // Each answers once; later calls, and calls on an empty or released
  // handle, do nothing and return false.
  bool Resolve(const base::Json& value);
  bool Reject(std::string_view sentence);
  bool Answer(const base::Result<base::Json>& outcome);
  // Gives the call up without answering it (the bridge answers for a name
  // not in the table).
  void Release();

  // Holds an unanswered call.
  bool pending() const { return static_cast<bool>(sink_); }
  const std::string& command() const { return command_; }

 private:
  bool Send(commands::Answer answer);

  std::string command_;
  AnswerSink sink_;
};

// The JSON text of a reply: compact, members in insertion order, 64-bit
// integers in full, every floating-point number in its shortest round-trip
// form (so a float stored by services::F32Json reads 37.5, 100.0, 0.1),
// non-finite numbers as null, invalid UTF-8 in texts as U+FFFD.
std::string ReplyJson(const base::Json& value);

// "Command N not found": the bridge's answer when the dispatcher did not take
// the call.
std::string NotFoundSentence(std::string_view command);

}  // namespace qm::shell::commands
