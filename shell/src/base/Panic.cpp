/*
 * Keeps one process-wide panic hook behind a mutex, and turns caught exceptions into text that can
 * be passed to it.
 */
#include "shell/base/Panic.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace qm::shell::base {
namespace {

void DefaultHook(std::string_view description) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(description.size()), description.data());
}

std::mutex g_hook_mutex;
PanicHook g_hook = DefaultHook;

}  // namespace

PanicHook SetPanicHook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  PanicHook old = std::move(g_hook);
  // g_hook is never left empty, so ReportPanic can call its copy unchecked.
  g_hook = hook ? std::move(hook) : PanicHook(DefaultHook);
  return old;
}

void ReportPanic(std::string_view description) noexcept {
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    // Copied so that the hook runs with the mutex released and may itself call SetPanicHook.
    hook = g_hook;
  }
  try {
    hook(description);
  } catch (...) {
    DefaultHook(description);
  }
}

std::string DescribeException(const std::exception_ptr& error) {
  // std::rethrow_exception requires a non-null pointer.
  if (!error) return "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qm::shell::base
