/*
 * Formats into a stack buffer first and falls back to a heap string of the exact size when the
 * message needs 1024 bytes or more.
 */
#include "VstLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace qm::vstproxy {

void VstPrint(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  std::string text;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    text.assign(buf, static_cast<std::size_t>(n));
  } else {
    text.resize(static_cast<std::size_t>(n) + 1);
    // The first vsnprintf used up the argument list, so it is started afresh.
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(n));
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qm::vstproxy
