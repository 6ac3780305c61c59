// Named threads with a panic boundary.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/base/Result.h"

namespace qm::shell::base {

// The name as the system keeps it: at most 15 bytes, cut at a UTF-8
// character boundary.
std::string ThreadNameFor(std::string_view name);

// Names the calling thread (ThreadNameFor). A failure is ignored: the thread
// runs on unnamed. Returns whether the name was set.
bool NameCurrentThread(std::string_view name);

// Runs `body` behind a panic boundary: an exception that escapes it is
// reported through the panic hook (Panic.h) and swallowed.
void RunGuarded(const std::function<void()>& body) noexcept;

// Starts a thread named `name` running `body` behind the panic boundary. The
// error is the system's text when the thread cannot be started.
Result<std::thread> SpawnThread(std::string name, std::function<void()> body);

}  // namespace qm::shell::base
