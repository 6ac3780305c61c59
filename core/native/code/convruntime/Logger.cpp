/*
 * Keeps the process-wide log callback in an atomic pointer and sends text to it, starting with
 * standard output.
 */
#include "Logger.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace SvcVoiceChanger {

namespace {
std::atomic<SvcLoggerFn> g_logger{&DefaultLogger};
}

void DefaultLogger(const char* text) {
  std::fputc('\n', stdout);
  std::fputs(text ? text : "", stdout);
}

void SetLogger(SvcLoggerFn fn) noexcept { g_logger.store(fn, std::memory_order_release); }

SvcLoggerFn CurrentLogger() noexcept { return g_logger.load(std::memory_order_acquire); }

void Log(std::string_view text) noexcept {
  // Loaded once, so a concurrent SetLogger(nullptr) cannot slip in between the test and the call.
  const SvcLoggerFn fn = CurrentLogger();
  if (!fn) return;
  try {
    const std::string copy(text);  // zero-terminated for the C callback
    fn(copy.c_str());
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

}  // namespace SvcVoiceChanger
