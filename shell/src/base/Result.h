// A value or an error sentence: the answer of a shell operation that can fail
// (a command body, a task on a pool, a service call).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qm::shell::base {

struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// Success without a value.
struct Done {
  bool operator==(const Done&) const = default;
};
using Status = Result<Done>;

inline Error Fail(std::string text) { return Error{std::move(text)}; }

}  // namespace qm::shell::base
