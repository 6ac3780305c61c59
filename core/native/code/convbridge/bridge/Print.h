// The bridge's diagnostic lines: printf-style to standard output, flushed at
// once (the engine pipes standard output to the shell's log). Control code
// and the conversion worker only.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace qm::convbridge {

__attribute__((format(printf, 1, 2))) inline void Print(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace qm::convbridge
