// The command table's entry: a command's name, its arguments (key and kind,
// decoded in this order), whether it answers on the caller's thread, the
// shared objects it takes, and its body. What a body receives (CommandCall)
// and the calling page with its channels are declared here too, so a
// subsystem writes its bodies against this header alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Account.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::services {

// What an argument accepts (the value the body gets in brackets):
// Text a string (std::string); Flag true or false (bool); Float any number
// (the nearest float); U32, I32, U64 and Count whole numbers in their range
// (std::uint32_t, std::int32_t, std::uint64_t, std::uint64_t); Choice one of
// the entry's strings (ArgChoice); Object a JSON object (base::Json); Value
// any JSON value (base::Json); Channel the page's channel marker
// (std::shared_ptr<ChannelSender>).
enum class ArgKind { Text, Flag, Float, U32, I32, U64, Count, Choice, Object, Value, Channel };

struct ArgSpec {
  std::string key;  // camelCase, matched exactly
  ArgKind kind = ArgKind::Text;
  // Absent, null, or arguments that are not an object give nothing.
  bool optional = false;
  std::vector<std::string> choices;  // Choice only, in their order
};

// The shared objects a command takes besides its arguments.
enum Takes : unsigned {
  kTakesNothing = 0,
  kTakesAccount = 1,  // the account manager
  kTakesApp = 2,      // the application handle
  kTakesPage = 4,     // the calling page
};

// Messages to a channel the page created; any thread may send.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual void Send(const base::Json& message) = 0;
  // Send, telling whether the page's channel took the message: false once
  // the page's end is gone (closed or reloaded). A sender that cannot tell
  // takes every message.
  virtual bool TrySend(const base::Json& message) {
    Send(message);
    return true;
  }
};

// The page a call came from.
class Page {
 public:
  virtual ~Page() = default;
  // The sender for the page's channel `id` (the number in its marker).
  virtual std::shared_ptr<ChannelSender> Channel(std::uint32_t id) = 0;
};

// The member of a Choice argument: its position in ArgSpec::choices.
struct ArgChoice {
  std::size_t index = 0;
  bool operator==(const ArgChoice&) const = default;
};

// A decoded argument; monostate for an optional one given as absent or null.
using ArgValue = std::variant<std::monostate, std::string, bool, float, std::uint32_t, std::int32_t, std::uint64_t,
                              ArgChoice, base::Json, std::shared_ptr<ChannelSender>>;

// The decoded arguments, in the entry's declared order.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}

  // The value of a required argument (or of a present optional one).
  template <class T>
  const T& Get(std::size_t index) const {
    return std::get<T>(values_.at(index));
  }
  // An optional argument: nothing when it was absent or null.
  template <class T>
  std::optional<T> Optional(std::size_t index) const {
    const ArgValue& v = values_.at(index);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }
  const std::vector<ArgValue>& values() const { return values_; }

 private:
  std::vector<ArgValue> values_;
};

// One call as its body sees it.
struct CommandCall {
  std::string_view name;
  const CommandArgs& args;
  AppHandle& app;
  Account& account;
  // Never null (a page without channels when the bridge gave none).
  std::shared_ptr<Page> page;
};

// Answers a JSON value or an error sentence.
using CommandBody = std::function<base::Result<base::Json>(const CommandCall& call)>;

struct CommandEntry {
  std::string name;  // lower-case ASCII words joined by "_"
  std::vector<ArgSpec> args;
  // Answered on the caller's thread instead of as a task on the command pool.
  bool synchronous = false;
  unsigned takes = kTakesNothing;
  // Empty until the subsystem that owns the command binds it.
  CommandBody body;
};

using CommandTable = std::vector<CommandEntry>;

}  // namespace qm::shell::services
