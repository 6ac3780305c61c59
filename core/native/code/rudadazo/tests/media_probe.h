// What ffprobe reads from a media file the engine wrote.
#pragma once

#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace rudadazo_tests {

// The duration ffprobe reads from `file` in seconds, or -1.
inline double ProbeSeconds(const std::string& file) {
  std::string out;
  if (qmtest::RunCapture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", file},
                         &out) != 0)
    return -1.0;
  return std::atof(out.c_str());
}

}  // namespace rudadazo_tests
