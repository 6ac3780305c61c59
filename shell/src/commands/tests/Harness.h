// Invokes commands by name as the bridge does and waits for their answers,
// noting whether each came before Invoke returned and on which thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Json.h"
#include "shell/base/Panic.h"
#include "shell/commands/Dispatcher.h"
#include "shell/commands/EventStream.h"
#include "shell/commands/Table.h"
#include "shell/testing/Doubles.h"

namespace qm::shell::commands::testing {

struct Outcome {
  bool taken = false;          // Invoke returned true
  bool answered = false;       // within the wait
  bool ok = false;             // a success value
  std::string json;            // the answer's JSON text
  bool before_return = false;  // answered while Invoke ran
  bool on_caller_thread = false;
  // The answer's JSON value (the sentence's text for a failure).
  base::Json value() const;
  std::string error() const;  // the sentence of a failure, else ""
};

// One call in flight.
class Pending {
 public:
  Outcome Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  friend class Harness;
  struct State;
  std::shared_ptr<State> state_;
};

class Harness {
 public:
  Harness();
  ~Harness();

  // Replaces an entry's body (before the first call that needs it).
  void Bind(std::string_view name, services::CommandBody body);

  Outcome Call(std::string_view name, base::Json args = base::Json::object());
  Pending Start(std::string_view name, base::Json args = base::Json::object());

  qm::shell::testing::RecordingServices doubles;
  qm::shell::testing::GatedEventReader reader;
  EventStream events{reader};
  std::shared_ptr<qm::shell::testing::RecordingPage> page = std::make_shared<qm::shell::testing::RecordingPage>();
  services::CommandTable table;

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
};

// Collects the panics reported while it lives (instead of printing them).
class PanicLog {
 public:
  PanicLog();
  ~PanicLog();
  PanicLog(const PanicLog&) = delete;
  PanicLog& operator=(const PanicLog&) = delete;
  std::vector<std::string> Panics() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  base::PanicHook previous_;
};

// A body answering its decoded arguments as a list: strings, flags and
// numbers as themselves (floats in their shortest form), a choice as its
// index, an absent optional as "absent", a channel as "channel" after
// sending {"hello": true} on it.
services::CommandBody EchoBody();

}  // namespace qm::shell::commands::testing
