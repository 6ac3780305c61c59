// Panics: an exception that escapes the body of a task or a thread. The
// boundary catches it, reports it through the panic hook and turns it into
// the task's error text; a lock the body held is poisoned on the way out.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace qm::shell::base {

// Called with the panic's description. The default hook writes
// "panic: <description>" to standard error.
using PanicHook = std::function<void(std::string_view description)>;

// Installs `hook` and returns the one it replaces (so a new hook can chain to
// it). An empty hook restores the default.
PanicHook SetPanicHook(PanicHook hook);

// Passes `description` to the installed hook. Never throws.
void ReportPanic(std::string_view description) noexcept;

// Description of an exception: what() of a std::exception, the text of a
// thrown string, else "unknown exception".
std::string DescribeException(const std::exception_ptr& error);

}  // namespace qm::shell::base
